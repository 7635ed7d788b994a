/*
 * Turns text into samples in one pass. Token ids become embedding rows, the prefill model turns
 * those into first logits and key/value caches, and the caches seed the state of the decode model.
 * A loop then samples a speech token, feeds it back and reads new logits until a stop or a limit.
 * The collected tokens go through the flow model to mel frames and through the vocoder to audio.
 * One random generator serves sampling, flow and vocoder in that order, so changing the order of
 * draws changes the output for a given seed.
 */
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-synthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/chatterbox/chatterbox-audio-stage.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "sonavel/tts/chatterbox/chatterbox-ml-support.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
namespace Nano = ChatterboxNanoConstants;

// The dense layout lets callers fill the array through a plain pointer, row after row, without
// strides.
std::shared_ptr<MultiArray> denseArray(MultiArray::Shape shape, MultiArrayDataType type) {
    return MultiArray::make(std::move(shape), type, true, platform::MultiArrayLayout::dense);
}

std::shared_ptr<MultiArray> int32Scalar(std::int64_t value) {
    auto array = denseArray({1}, MultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

// One logit per output token, exactly: an id past the speech table could not be fed back.
std::vector<float> logitsOf(const MultiArray& array, std::string_view stage) {
    std::vector<float> logits = ChatterboxMLSupport::floatBuffer(array);
    if (logits.size() != std::size_t(Nano::outputVocabSize))
        throw ChatterboxError::processingFailed(
            fmt::format("{} logits hold {} values, {} expected", stage, logits.size(), Nano::outputVocabSize));
    return logits;
}

}  // namespace

// Seconds from an arbitrary start, so only differences between two readings mean anything. A
// steady clock never runs backwards, which keeps the stage times from going negative.
ChatterboxNanoSynthesizer::Clock ChatterboxNanoSynthesizer::steadyClock() {
    return [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
}

ChatterboxNanoSynthesizer::ChatterboxNanoSynthesizer(ChatterboxNanoModels models, ChatterboxNanoDimensions dimensions, Clock clock)
    : models_(std::move(models)), dimensions_(dimensions), clock_(std::move(clock)) {}

// Sizes not set here keep the defaults of ChatterboxDimensions.
ChatterboxDimensions ChatterboxNanoSynthesizer::audioStageSizes(ChatterboxNanoOutputCapacity capacity) {
    ChatterboxDimensions sizes;
    sizes.flowTokenBucket = flowTokenBucket(capacity);
    sizes.melFrameBucket = melFrameBucket(capacity);
    sizes.speechVocabSize = Nano::speechVocabSize;
    sizes.outputVocabSize = Nano::outputVocabSize;
    sizes.hiddenSize = Nano::hiddenSize;
    return sizes;
}

// Writes the conditioning rows, one row per text id, then the start-of-speech row. With 10
// conditioning rows and 20 ids, the start row is at index 30 and 31 rows are used. The total is
// not checked here: the caller must have made sure it fits the prefill window.
std::shared_ptr<MultiArray> ChatterboxNanoSynthesizer::buildPrefillEmbeds(const std::vector<std::int32_t>& textIds) const {
    const auto hidden = std::size_t(dimensions_.hiddenSize);
    auto embeds = denseArray({1, std::size_t(dimensions_.prefillLength), hidden}, MultiArrayDataType::float32);
    float* out = embeds->data<float>();
    const auto& condEmb = models_.voice->condEmb;
    const auto& textEmb = models_.tables->textEmb;
    const auto& speechEmb = models_.tables->speechEmb;
    // Must precede the copies, which take each row to be exactly this wide.
    if (condEmb.cols != std::int64_t(hidden) || textEmb.cols != std::int64_t(hidden) || speechEmb.cols != std::int64_t(hidden))
        throw ChatterboxError::processingFailed(fmt::format("embedding rows are not {} wide", hidden));
    out = std::copy(condEmb.values.begin(), condEmb.values.end(), out);
    for (std::int32_t id : textIds) {
        if (id < 0 || id >= textEmb.rows) throw ChatterboxError::processingFailed(fmt::format("text id {} outside the table", id));
        out = std::copy_n(textEmb.row(id), hidden, out);
    }
    std::copy_n(speechEmb.row(Nano::startSpeechToken), hidden, out);
    return embeds;
}

void ChatterboxNanoSynthesizer::fillStepEmbeds(MultiArray& embeds, int token) const {
    std::copy_n(models_.tables->speechEmb.row(token), std::size_t(dimensions_.hiddenSize), embeds.data<float>());
}

ChatterboxNanoSynthesizer::Result ChatterboxNanoSynthesizer::synthesize(std::string_view text, float temperature, int topK, float topP,
                                                                        float repetitionPenalty, std::uint64_t seed) const {
    const std::vector<std::int32_t> ids = models_.tokenizer->encode(ChatterboxNanoTokenizer::puncNorm(text));
    const std::int64_t conditioning = models_.voice->condEmb.rows;
    // The 1 is the start-of-speech row. With 100 conditioning rows and a window of 512, 411 ids
    // just fit and 412 throw; the error reports that same 411 as the limit.
    const std::int64_t promptLength = conditioning + std::int64_t(ids.size()) + 1;
    if (promptLength > dimensions_.prefillLength)
        throw ChatterboxError::textTooLong(std::int64_t(ids.size()), dimensions_.prefillLength - 1 - conditioning);
    Result result;

    const auto embeds = buildPrefillEmbeds(ids);
    double started = clock_();
    // The window has a fixed size, so input_len tells the model how many of its positions are
    // filled.
    const auto prefilled =
        models_.prefill.prediction(platform::DictionaryFeatureProvider({{"inputs_embeds", embeds}, {"input_len", int32Scalar(promptLength)}}));
    const auto prefillLogits = prefilled.featureValue("logits");
    const auto kvK = prefilled.featureValue("kv_k");
    const auto kvV = prefilled.featureValue("kv_v");
    if (!prefillLogits || !kvK || !kvV) throw ChatterboxError::processingFailed("prefill outputs missing");
    result.prefillSeconds = clock_() - started;

    // A new state for each synthesis, so nothing carries over from an earlier text. It must hold
    // the prefill caches before the first decode step, which continues from them.
    const auto state = models_.decode.makeState();
    ChatterboxMLSupport::seedState(*state, *kvK, *kvV, dimensions_.layerCount, dimensions_.layerElements());

    // Started after seeding, so the time spent seeding counts in neither prefill nor decode.
    started = clock_();
    std::vector<float> logits = logitsOf(*prefillLogits, "prefill");
    auto stepEmbeds = denseArray({1, 1, std::size_t(dimensions_.hiddenSize)}, MultiArrayDataType::float32);
    auto position = denseArray({1}, MultiArrayDataType::int32);
    // Keeps positions inside the cache and caps the tokens. With a cache of 1536, a prompt of 100
    // and a cap of 1000, it is min(1435, 1000) = 1000.
    const std::int64_t maxSteps = std::min<std::int64_t>(dimensions_.maxContext - 1 - promptLength, dimensions_.maxNewTokens);
    const int budget = generationBudget(models_.capacity, int(models_.voice->promptTokens.size()));
    SplitMix64 rng(seed);
    std::vector<int> generated;
    std::vector<std::int64_t> speechTokens;
    for (std::int64_t step = 0;; ++step) {
        const int token = sampleTopKTopP(logits, generated, temperature, topK, topP, repetitionPenalty, rng);
        // Recorded before the stop check, so the stop token is part of the generated count.
        generated.push_back(token);
        if (token == Nano::stopSpeechToken) break;
        // A token past the speech range, such as the start token, is left out of the audio but
        // still fed back to the decoder.
        if (token < Nano::speechVocabSize) speechTokens.push_back(token);
        // Fails instead of cutting the speech short. Exactly budget tokens are allowed; one more
        // throws before another decode step is spent.
        if (std::int64_t(speechTokens.size()) > budget) throw ChatterboxError::generationTooLong(std::int64_t(speechTokens.size()), budget);
        fillStepEmbeds(*stepEmbeds, token);
        // The prompt fills positions 0 to promptLength - 1, so the first sampled token goes to
        // promptLength: after a prompt of 31, step 0 writes 31.
        position->data<std::int32_t>()[0] = static_cast<std::int32_t>(promptLength + step);
        const auto outputs =
            models_.decode.prediction(platform::DictionaryFeatureProvider({{"inputs_embeds", stepEmbeds}, {"cur_len", position}}), *state);
        const auto stepLogits = outputs.featureValue("logits");
        if (!stepLogits) throw ChatterboxError::processingFailed("decode outputs missing");
        logits = logitsOf(*stepLogits, "decode");
        if (step + 1 >= maxSteps) break;  // these logits are not sampled
    }
    result.decodeSeconds = clock_() - started;
    result.generatedTokenCount = int(generated.size());
    // Must be tested before the silence is appended, after which the list is never empty.
    if (speechTokens.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    // The budget already set these slots aside: 150 prompt, 347 speech and 3 silence tokens fill a
    // bucket of 500 exactly.
    speechTokens.insert(speechTokens.end(), Nano::silenceTokenCount, Nano::silenceToken);

    const ChatterboxDimensions sizes = audioStageSizes(models_.capacity);
    started = clock_();
    const auto mel = ChatterboxAudioStage::runFlow(models_.flow, *models_.voice, speechTokens, rng, sizes);
    result.flowSeconds = clock_() - started;
    started = clock_();
    // Two mel frames per token, silence included: 350 tokens make 700 frames. The prompt's token
    // count is passed separately.
    result.samples = ChatterboxAudioStage::runVocoder(models_.vocoder, *mel, std::int64_t(models_.voice->promptTokens.size()),
                                                      2 * std::int64_t(speechTokens.size()), rng, sizes);
    result.vocoderSeconds = clock_() - started;
    result.speechTokenCount = int(speechTokens.size());
    return result;
}

}  // namespace sonavel
