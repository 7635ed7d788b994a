/*
 * Turns one text into audio samples by running the prefill, decode and codec models in that order.
 * synthesize checks the speaker and builds the prompt before any model runs, copies the prefill's
 * key/value blocks into a fresh decode state, then feeds each drawn id back at the next position
 * until the end token or the context limit. The resulting codes go to decodeCodes. State, random
 * generator and token arrays belong to one call, so calls share just the models, sizes and clock.
 * An absent or unusable model output surfaces as SynthesisError::missingOutput.
 */
#include "sonavel/tts/neutts/neutts-synthesizer.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/neutts/neutts-prompt.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

bool isFloatArray(const MultiArray& array) {
    return array.dataType() == MultiArrayDataType::float16 || array.dataType() == MultiArrayDataType::float32;
}

// Every element in logical order, through the strides; half or single precision only.
std::vector<float> floatBuffer(const MultiArray& array) {
    // The feature's name is not known here, so output() of this error holds the text about the
    // type instead.
    if (!isFloatArray(array))
        throw NeuTtsSynthesizer::SynthesisError::missingOutput(
            fmt::format("unexpected dataType {}", static_cast<std::int32_t>(array.dataType())));
    return platform::readFloats(array);
}

std::shared_ptr<MultiArray> int32Array(MultiArray::Shape shape) { return MultiArray::make(std::move(shape), MultiArrayDataType::int32); }

// The largest id of the vocabulary or the added tokens, plus one.
std::size_t idSpace(const NeuTtsBpeTokenizer& tokenizer) {
    // Starting at -1 makes an empty tokenizer give 0. Ids 0 to 9 plus an added token 12 give 13:
    // gaps count too, since logits are indexed by id.
    std::int64_t largest = -1;
    for (const auto& [token, id] : tokenizer.vocab()) largest = std::max<std::int64_t>(largest, id);
    for (const auto& [token, id] : tokenizer.addedTokens()) largest = std::max<std::int64_t>(largest, id);
    return static_cast<std::size_t>(largest + 1);
}

// Layer l's block of the prefill's keys (values) goes into "kv_k_<l>" ("kv_v_<l>") as half
// floats. Read through the strides, each tensor checked for type and size first.
void seedState(platform::ModelState& state, const MultiArray& kvK, const MultiArray& kvV, const NeuTtsDimensions& dimensions) {
    const auto elements = static_cast<std::size_t>(dimensions.layerElements());
    const std::size_t needed = elements * static_cast<std::size_t>(dimensions.layerCount);
    // Both tensors are checked before the first copy, so a short or wrongly typed prefill output
    // throws while the state is still untouched.
    for (const auto& [name, tensor] : {std::pair{"kv_k", &kvK}, std::pair{"kv_v", &kvV}}) {
        if (!isFloatArray(*tensor) || tensor->count() < needed) throw NeuTtsSynthesizer::SynthesisError::missingOutput(name);
    }
    // One scratch block serves every layer, first for its keys and then for its values, so the
    // whole cache is not held a second time as 32-bit floats.
    std::vector<float> block(elements);
    for (int layer = 0; layer < dimensions.layerCount; ++layer) {
        for (const auto& [prefix, tensor] : {std::pair{"kv_k_", &kvK}, std::pair{"kv_v_", &kvV}}) {
            const std::string name = fmt::format("{}{}", prefix, layer);
            const auto buffer = state.buffer(name);
            if (buffer->dataType() != MultiArrayDataType::float16 || buffer->count() < elements)
                throw NeuTtsSynthesizer::SynthesisError::missingOutput(name);
            // Layers lie one after another in the prefill tensor: with 100 elements per layer,
            // layer 2 starts at logical element 200.
            platform::readFloats(*tensor, block, static_cast<std::size_t>(layer) * elements);
            platform::writeFloats(*buffer, block);
        }
    }
}

}  // namespace

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::missingOutput(std::string output) {
    // The description must be built before output is moved from in the return statement.
    std::string description = "Model output '" + output + "' missing or has unexpected type";
    return {Case::missingOutput, std::move(output), std::move(description)};
}

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::noSpeechGenerated() {
    return {Case::noSpeechGenerated, "", "The language model produced no speech tokens"};
}

NeuTtsSynthesizer::Clock NeuTtsSynthesizer::steadyClock() {
    // The epoch of steady_clock is arbitrary, so only differences between two readings mean
    // anything.
    return [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
}

// The vocabulary size is read from models_, not from the parameter, which has been moved from by
// then. This relies on models_ being declared before vocabularySize_, and the tokenizer must not
// be null.
NeuTtsSynthesizer::NeuTtsSynthesizer(NeuTtsModels models, NeuTtsDimensions dimensions, Clock clock)
    : models_(std::move(models)), dimensions_(dimensions), clock_(std::move(clock)), vocabularySize_(idSpace(*models_.tokenizer)) {}

int NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, int k, float temperature, std::optional<int> excluding,
                                  SplitMix64& rng) {
    // The namespace qualifier is needed: the bare name would find this member again and recurse
    // without end.
    return sonavel::sampleTopK(logits, k, temperature, excluding, rng);
}

std::vector<float> NeuTtsSynthesizer::logitsOf(const platform::FeatureProvider& outputs, const std::string& name) const {
    const auto array = outputs.featureValue(name);
    if (!array) throw SynthesisError::missingOutput(name);
    std::vector<float> logits = floatBuffer(*array);
    // The sampler reads only what is there; fewer logits than ids would quietly never draw the rest.
    if (logits.size() < vocabularySize_) throw SynthesisError::missingOutput(name);
    return logits;
}

NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(std::string_view text, std::string_view speaker, std::string_view emotion,
                                                        float temperature, int topK, std::uint64_t seed) const {
    // The name becomes part of a file path below, so it has to match the fixed speaker list first.
    if (std::find(NeuTtsConstants::speakers.begin(), NeuTtsConstants::speakers.end(), speaker) == NeuTtsConstants::speakers.end())
        throw NeuTtsPrompt::PromptError::unknownSpeaker(std::string(speaker));
    const auto reference = NeuTtsPrompt::SpeakerReference::fromJson(
        platform::readFileContents(models_.repoDir / fmt::format("samples/{}.json", speaker)));
    const auto& tokenizer = *models_.tokenizer;
    const std::vector<std::int32_t> ids = NeuTtsPrompt::buildIds(tokenizer, text, reference, emotion);
    // Looked up before the prefill so that a tokenizer without this token fails before any model
    // has run.
    const std::int32_t endId = NeuTtsPrompt::special(tokenizer, "<|SPEECH_GENERATION_END|>");
    Result result;

    double started = clock_();
    auto inputIds = int32Array({1, std::size_t(NeuTtsConstants::prefillLength)});
    platform::writeInt32s(*inputIds, ids);
    auto inputLength = int32Array({1});
    // The id array has the fixed prefill length, so the model learns from input_len how many
    // entries are prompt.
    inputLength->setValue(0, double(ids.size()));
    const auto prefilled =
        models_.prefill.prediction(platform::DictionaryFeatureProvider({{"input_ids", inputIds}, {"input_len", inputLength}}));
    const auto logitsLast = prefilled.featureValue("logits_last");
    const auto kvK = prefilled.featureValue("kv_k");
    const auto kvV = prefilled.featureValue("kv_v");
    if (!logitsLast || !kvK || !kvV) throw SynthesisError::missingOutput("logits_last/kv_k/kv_v");
    result.prefillSeconds = clock_() - started;

    // Each call needs its own state, because decoding writes to it. Making and seeding it falls
    // between the prefill and decode timings and is counted in neither.
    const auto state = models_.decode.makeState();
    seedState(*state, *kvK, *kvV, dimensions_);

    started = clock_();
    SplitMix64 rng(seed);
    std::vector<float> logits = logitsOf(prefilled, "logits_last");
    auto token = int32Array({1, 1});
    auto position = int32Array({1});
    // The first position after the prompt: 100 prompt ids occupy 0 to 99, so the first drawn token
    // is decoded at 100.
    std::int64_t pos = std::int64_t(ids.size());
    std::vector<std::int32_t> generated;
    // The highest position that is decoded. With maxContext 10 it is 8, so a prompt of 7 ids
    // allows two draws, decoded at 7 and 8.
    const std::int64_t lastPosition = dimensions_.maxContext - 2;
    const auto draw = [&] {
        // With minNewTokens 3 the end token is barred from the first three draws. A negative
        // setting counts as 0, since the cast to size_t would otherwise make it huge.
        const bool barred = generated.size() < std::size_t(std::max(dimensions_.minNewTokens, 0));
        const int drawn = sampleTopK(logits, topK, temperature, barred ? std::optional<int>(endId) : std::nullopt, rng);
        // No candidate at all: feeding -1 to the decoder would only go on decoding garbage.
        if (drawn < 0) throw SynthesisError::missingOutput("logits");
        generated.push_back(drawn);
        return drawn;
    };
    // A prompt that already reaches past lastPosition gets no draws, which ends in
    // noSpeechGenerated below.
    if (pos <= lastPosition) {
        int drawn = draw();
        while (drawn != endId) {
            token->setValue(0, drawn);
            position->setValue(0, double(pos));
            const auto outputs = models_.decode.prediction(
                platform::DictionaryFeatureProvider({{"input_ids", token}, {"cur_len", position}}), *state);
            logits = logitsOf(outputs, "logits");
            // Stops before another draw, because a further token would have no position left to be
            // decoded at.
            if (++pos == lastPosition + 1) break;
            drawn = draw();
        }
    }
    result.decodeSeconds = clock_() - started;
    result.generatedTokenCount = int(generated.size());

    // The end token is among the generated ids, but extractCodes skips ids that are not speech
    // tokens, so it need not be removed first.
    const std::vector<std::int32_t> codes = NeuTtsPrompt::extractCodes(tokenizer, generated);
    if (codes.empty()) throw SynthesisError::noSpeechGenerated();
    result.codeCount = int(codes.size());

    started = clock_();
    result.samples = decodeCodes(codes);
    result.codecSeconds = clock_() - started;
    return result;
}

std::vector<float> NeuTtsSynthesizer::decodeCodes(const std::vector<std::int32_t>& codes) const {
    // Codes past the codec's limit are cut off the end: 300 codes with a limit of 250 give audio
    // for the first 250, while codeCount still reports 300.
    const std::size_t count = std::min(codes.size(), std::size_t(std::max(dimensions_.maxCodecCodes, 0)));
    auto input = int32Array({1, count});
    platform::writeInt32s(*input, std::span(codes).first(count));
    const auto outputs = models_.codec.prediction(platform::DictionaryFeatureProvider({{"codes", input}}));
    const auto audio = outputs.featureValue("audio");
    if (!audio) throw SynthesisError::missingOutput("audio");
    return floatBuffer(*audio);
}

}  // namespace sonavel
