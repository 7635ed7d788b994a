/*
 * Builds a fake model repository whose four models are C++ lambdas kept in the built-in registry.
 * The NanoTestModels constructor registers them under the caller's prefix, and the write methods
 * then put bundles naming those registrations, embedding tables, a voice and tokenizer files into
 * a folder. During a synthesis the lambdas read what to answer from the shared script and store
 * their inputs in the shared record under its lock. Prefill and decode are tied by one cache
 * formula, nanoCacheValue, which the first writes and the second compares with.
 */
#include "chatterbox-nano-test-models.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/json/json-value.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-constants.hpp"
#include "sonavel/tts/shared/byte-level-bpe-oracle.hpp"
#include "support/support.hpp"

namespace sonavel::nano_testing {
namespace {

using platform::BuiltInModel;
using platform::MultiArray;
using platform::MultiArrayDataType;
namespace Names = ModelNames::ChatterboxNano;

constexpr int nanoHidden = 4;

// The sign touches the index term alone: layer 1, index 9 gives 0.5 + 2 * 0.125 = 0.75 as a key
// and 0.25 as a value. With two layers the results are small multiples of 0.125, which float16
// holds exactly, so the decode model can compare its float16 state with ==.
float nanoCacheValue(int layer, std::size_t index, bool isValue) {
    return float(layer + 1) * 0.25f + float(index % 7) * 0.125f * (isValue ? -1.0f : 1.0f);
}

// The product of the shape's extents has to equal the number of values, as it does for the callers
// here.
std::shared_ptr<MultiArray> nanoArray(const std::vector<float>& values, MultiArray::Shape shape) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float32);
    platform::writeFloats(*array, values);
    return array;
}

// One entry is 0 and the rest are -1e30, so a softmax leaves practically all the probability on
// the peak. With width 6563 and token 5, entry 5 is the 0.
std::vector<float> peakedLogits(int token, int width) {
    std::vector<float> logits(std::size_t(width), -1e30f);
    const int peak = token < 0 ? ChatterboxNanoConstants::stopSpeechToken : token;
    // A script may set a logitsWidth too narrow for the token; the row then stays flat at -1e30
    // instead of being written out of bounds.
    if (peak < width) logits[std::size_t(peak)] = 0.0f;
    return logits;
}

}  // namespace

ChatterboxNanoDimensions smallNanoDimensions() {
    ChatterboxNanoDimensions dimensions;
    // Fields not set here keep their defaults; maxContext, which shapes the decode state below, is
    // one of them.
    dimensions.hiddenSize = nanoHidden;
    dimensions.layerCount = 2;
    dimensions.kvHeads = 1;
    dimensions.headDim = 16;
    return dimensions;
}

// These row counts are the ones writeAuxFiles writes, so the two places have to change together.
ChatterboxNanoTableLimits smallNanoLimits() { return {.hiddenSize = nanoHidden, .leastTextRows = nanoTestTextRows, .leastSpeechRows = 6563}; }

std::vector<std::int32_t> nanoTestPromptTokens(int count) {
    std::vector<std::int32_t> tokens;
    // The tokens stay in 0..6560 and start 11, 48, 85; i = 177 gives 6560 and i = 178 wraps to 36.
    // As 37 shares no factor with 6561, the first 6561 tokens are all different, so a shifted or
    // swapped prompt shows in a comparison.
    for (int i = 0; i < count; ++i) tokens.push_back((i * 37 + 11) % 6561);
    return tokens;
}

// The file is an 8-byte header length, the JSON header, then the raw values of the tensors end to
// end. Offsets count from the start of the values, not of the file: tensors of 3 and 2 values get
// [0, 12] and [12, 20]. The shape is written as given and not compared with the number of values,
// so the caller keeps the two in step.
void writeNanoSafetensors(const std::filesystem::path& file, const std::vector<NanoTensor>& tensors) {
    using platform::JsonValue;
    JsonValue::Object header;
    std::string data;
    for (const auto& tensor : tensors) {
        const std::size_t begin = data.size();
        for (double value : tensor.values) {
            char bytes[4];
            // A double holds any int32 exactly, so integer tensors pass through the shared value
            // type without loss. Any dtype other than "I32" is stored as a 4-byte float under the
            // name it was given.
            if (tensor.dtype == "I32") {
                const auto integer = static_cast<std::int32_t>(value);
                std::memcpy(bytes, &integer, 4);
            } else {
                const auto single = static_cast<float>(value);
                std::memcpy(bytes, &single, 4);
            }
            data.append(bytes, 4);
        }
        JsonValue::Array shape;
        for (auto extent : tensor.shape) shape.push_back(JsonValue::integer(extent));
        // By now the tensor's values have been appended, so data.size() is its end offset, one
        // past the last byte.
        header.emplace_back(tensor.name, JsonValue::object({{"dtype", JsonValue::string(tensor.dtype)},
                                                           {"shape", JsonValue::array(std::move(shape))},
                                                           {"data_offsets", JsonValue::array({JsonValue::integer(std::int64_t(begin)),
                                                                                              JsonValue::integer(std::int64_t(data.size()))})}}));
    }
    // The header has to be complete and dumped first, because its byte length is what opens the
    // file.
    const std::string json = JsonValue::object(std::move(header)).dump();
    std::string bytes(8, '\0');
    const std::uint64_t length = json.size();
    std::memcpy(bytes.data(), &length, 8);
    std::filesystem::create_directories(file.parent_path());
    testsupport::writeFile(file, bytes + json + data);
}

// The registered names are the prefix plus a role, such as "decode", so two kits with the same
// prefix use the same four names. Tests may still change the script and promptFeatRows afterwards:
// the lambdas look at the script when called, and the row count is used when the files are
// written.
NanoTestModels::NanoTestModels(std::string namePrefix, int prompt)
    : prefix(std::move(namePrefix)), promptTokens(prompt), promptFeatRows(2 * prompt) {
    const ChatterboxNanoDimensions dimensions = smallNanoDimensions();
    const auto elements = std::size_t(dimensions.layerElements());
    const auto layers = std::size_t(dimensions.layerCount);

    BuiltInModel prefill;
    // The lambdas capture copies of the shared pointers and not "this", so a registered model can
    // still answer after the kit itself is gone.
    prefill.functions["main"] = {
        .inputs = {},
        .outputs = {},
        .run = [script = script, record = record, elements, layers](const platform::FeatureProvider& inputs, platform::ModelState*) {
            {
                const std::lock_guard lock(record->lock);
                record->prefillEmbeds = platform::readFloats(*inputs.requiredFeature("inputs_embeds"));
                record->inputLen = platform::readInt32s(*inputs.requiredFeature("input_len")).at(0);
                ++record->prefillCalls;
            }
            std::vector<float> keys(elements * layers), values(elements * layers);
            // Both caches are flat, one layer after the other: i / elements is the layer and i %
            // elements the place within it, the same pair the decode model uses for its check.
            for (std::size_t i = 0; i < keys.size(); ++i) {
                keys[i] = nanoCacheValue(int(i / elements), i % elements, false);
                values[i] = nanoCacheValue(int(i / elements), i % elements, true);
            }
            // The script is read without a lock, unlike the record, so a test should change it
            // between syntheses and not during one.
            const auto logits = peakedLogits(script->tokenAt(0), script->logitsWidth);
            return BuiltInModel::Outputs{{"logits", nanoArray(logits, {1, 1, logits.size()})},
                                         {"kv_k", nanoArray(keys, {keys.size()})},
                                         {"kv_v", nanoArray(values, {values.size()})}};
        },
    };
    platform::registerBuiltInModel(prefix + "prefill", std::move(prefill));

    BuiltInModel decode;
    for (int layer = 0; layer < dimensions.layerCount; ++layer) {
        for (const char* name : {"kv_k_", "kv_v_"}) {
            // Each layer has its own key and value state, kv_k_0, kv_v_0, kv_k_1 and so on,
            // whereas prefill returns all layers in one array. The caller has to split that array
            // and copy it into these float16 buffers.
            decode.state[fmt::format("{}{}", name, layer)] = {
                .shape = {1, std::size_t(dimensions.kvHeads), std::size_t(dimensions.maxContext), std::size_t(dimensions.headDim)},
                .dataType = MultiArrayDataType::float16};
        }
    }
    decode.functions["main"] = {
        .inputs = {},
        .outputs = {},
        .run = [script = script, record = record, elements, layers](const platform::FeatureProvider& inputs, platform::ModelState* state) {
            const auto embeds = platform::readFloats(*inputs.requiredFeature("inputs_embeds"));
            int step = 0;
            {
                const std::lock_guard lock(record->lock);
                // No fed token yet means the first decode call since the start or since
                // forgetSteps. The state is compared then, over all layers and both kinds; a
                // single differing element makes stateSeeded false.
                if (record->fedTokens.empty()) {
                    bool seeded = true;
                    for (std::size_t layer = 0; layer < layers; ++layer) {
                        for (const bool isValue : {false, true}) {
                            const auto held = platform::readFloats(*state->buffer(fmt::format("{}{}", isValue ? "kv_v_" : "kv_k_", layer)));
                            for (std::size_t i = 0; i < elements; ++i) seeded = seeded && held[i] == nanoCacheValue(int(layer), i, isValue);
                        }
                    }
                    record->stateSeeded = seeded;
                }
                // Column 0 of a speech row is the row number, so the first float of the embedding
                // gives the token back. Floats hold whole numbers up to 6562 exactly.
                record->fedTokens.push_back(std::int32_t(embeds.at(0)));
                record->curLens.push_back(platform::readInt32s(*inputs.requiredFeature("cur_len")).at(0));
                // Counted after the push, so the first decode call is step 1 and step 0 stays the
                // prefill's.
                step = int(record->fedTokens.size());
            }
            // Placed after the recording, so a call that returns no logits still appears in
            // fedTokens and curLens.
            if (script->dropDecodeLogits) return BuiltInModel::Outputs{};
            const auto logits = peakedLogits(script->tokenAt(step), script->logitsWidth);
            return BuiltInModel::Outputs{{"logits", nanoArray(logits, {1, 1, logits.size()})}};
        },
    };
    platform::registerBuiltInModel(prefix + "decode", std::move(decode));

    BuiltInModel flow;
    flow.functions["main"] = {
        .inputs = {},
        .outputs = {},
        .run = [record = record](const platform::FeatureProvider& inputs, platform::ModelState*) {
            const auto z = inputs.requiredFeature("z");
            const auto values = platform::readFloats(*z);
            {
                const std::lock_guard lock(record->lock);
                record->flowTokens = platform::readInt32s(*inputs.requiredFeature("tokens"));
                record->tokenLen = platform::readInt32s(*inputs.requiredFeature("token_len")).at(0);
                record->promptLen = platform::readInt32s(*inputs.requiredFeature("prompt_len")).at(0);
                record->zShape = z->shape();
                // The last axis is time, so the first "frames" floats are channel 0. The loop
                // keeps the last non-zero position plus one, not a count of non-zero values: a
                // zero between filled frames does not shorten the result.
                const std::size_t frames = z->shape().back();
                record->zFramesFilled = 0;
                for (std::size_t f = 0; f < frames; ++f)
                    if (values[f] != 0.0f) record->zFramesFilled = f + 1;
            }
            auto mel = MultiArray::make(z->shape(), MultiArrayDataType::float32);
            platform::writeFloats(*mel, values);
            return BuiltInModel::Outputs{{"mel", mel}};
        },
    };
    platform::registerBuiltInModel(prefix + "flow", std::move(flow));

    BuiltInModel vocoder;
    vocoder.functions["main"] = {
        .inputs = {},
        .outputs = {},
        .run = [record = record](const platform::FeatureProvider& inputs, platform::ModelState*) {
            const auto melArray = inputs.requiredFeature("mel");
            const auto noiseArray = inputs.requiredFeature("noise");
            {
                const std::lock_guard lock(record->lock);
                record->noiseShape = noiseArray->shape();
                record->vocoderMelShape = melArray->shape();
            }
            const std::size_t frames = melArray->shape().back();
            // The mel buffer has room for one channel only, the first; the noise must bring 480
            // samples for each mel frame.
            std::vector<float> mel(frames), noise(frames * 480);
            platform::readFloats(*melArray, mel);
            platform::readFloats(*noiseArray, noise);
            const float phase = platform::readFloats(*inputs.requiredFeature("phase_vec")).at(1);
            std::vector<float> audio(noise.size());
            for (std::size_t i = 0; i < audio.size(); ++i) {
                // The terms are added in a fixed order, noise, mel, phase, because float sums
                // depend on it; an exact comparison has to add the same way. Sample 960 uses mel
                // frame 2: noise 0.2, mel 0.4 and phase 1 give 0.1 + 0.1 + 0.125 = 0.325.
                float value = 0.5f * noise[i];
                value += 0.25f * mel[i / 480];
                value += 0.125f * phase;
                audio[i] = value;
            }
            return BuiltInModel::Outputs{{"audio", nanoArray(audio, {1, audio.size()})}};
        },
    };
    platform::registerBuiltInModel(prefix + "vocoder", std::move(vocoder));
}

void NanoTestModels::writeBundles(const std::filesystem::path& repoDir) const {
    platform::writeBuiltInModelBundle(repoDir / Names::prefillFile, prefix + "prefill");
    platform::writeBuiltInModelBundle(repoDir / Names::decodeFile, prefix + "decode");
    // Both capacities can share one registration, since the flow and the vocoder size their
    // answers by the shapes of their inputs.
    for (auto file : {Names::flowFile, Names::flowFileExtended}) platform::writeBuiltInModelBundle(repoDir / file, prefix + "flow");
    for (auto file : {Names::vocoderFile, Names::vocoderFileExtended}) platform::writeBuiltInModelBundle(repoDir / file, prefix + "vocoder");
}

void NanoTestModels::writeAuxFiles(const std::filesystem::path& repoDir) const {
    std::vector<double> textEmb, speechEmb, condEmb, promptFeat, embedding, prompt;
    for (int row = 0; row < nanoTestTextRows; ++row)
        for (int col = 0; col < nanoHidden; ++col) textEmb.push_back(row * 0.5 + col * 0.0625);
    // Rows differ in column 0 alone; the other columns are -0.25, -0.5 and -0.75 in every row.
    for (int row = 0; row < 6563; ++row)
        for (int col = 0; col < nanoHidden; ++col) speechEmb.push_back(col == 0 ? row : -0.25 * col);
    // From 10000 up, these values lie above those of both tables (text stays below 128, speech
    // ends at 6562), so conditioning rows can be told apart in the recorded prefill embeddings.
    // Row 1, column 2 is 10010.
    for (int row = 0; row < nanoTestConditioning; ++row)
        for (int col = 0; col < nanoHidden; ++col) condEmb.push_back(10000 + row * 8 + col);
    // Uses promptFeatRows and not 2 * promptTokens, so a test that changes the field gets a voice
    // whose features and tokens disagree.
    for (int i = 0; i < promptFeatRows * 80; ++i) promptFeat.push_back(i * 0.001);
    for (int i = 0; i < 192; ++i) embedding.push_back(i * -0.5);
    for (std::int32_t token : nanoTestPromptTokens(promptTokens)) prompt.push_back(token);
    writeNanoSafetensors(repoDir / Names::tablesFile, {{"text_emb", "F32", {nanoTestTextRows, nanoHidden}, textEmb},
                                                       {"speech_emb", "F32", {6563, nanoHidden}, speechEmb}});
    writeNanoSafetensors(repoDir / Names::defaultVoiceFile,
                         {{"t3_cond_emb", "F32", {1, nanoTestConditioning, nanoHidden}, condEmb},
                          {"prompt_feat", "F32", {1, promptFeatRows, 80}, promptFeat},
                          {"prompt_token", "I32", {1, promptTokens}, prompt},
                          {"embedding", "F32", {1, 192}, embedding}});
    std::filesystem::create_directories(repoDir / "tokenizer");
    // With no merged symbols here and no merges below, each byte of a text stays a token of its
    // own, and the 256 text rows are enough.
    testsupport::writeFile(repoDir / Names::vocabFile, "{" + bpe_oracle::byteVocabularyMembers({}) + "}");
    testsupport::writeFile(repoDir / Names::mergesFile, "#version: 0.2\n");
    testsupport::writeFile(repoDir / Names::addedTokensFile, "{}");
}

void NanoTestModels::writeRepository(const std::filesystem::path& repoDir) const {
    writeBundles(repoDir);
    writeAuxFiles(repoDir);
}

}  // namespace sonavel::nano_testing
