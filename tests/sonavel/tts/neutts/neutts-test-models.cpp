#include "neutts-test-models.hpp"

#include <fmt/format.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/shared/byte-level-bpe-oracle.hpp"
#include "support/support.hpp"

namespace sonavel::neutts_testing {
namespace {

using platform::BuiltInModel;
using platform::MultiArray;
using platform::MultiArrayDataType;

// Takes floats whatever the element type is, so a script can switch an output to another type
// without other values.
std::shared_ptr<MultiArray> arrayOf(const std::vector<float>& values, MultiArray::Shape shape, MultiArrayDataType type) {
    auto array = MultiArray::make(std::move(shape), type);
    platform::writeFloats(*array, values);
    return array;
}

// Quarter steps below 32 are exact in half precision, so the decode model can compare its state
// with ==. Layer 1, index 66, as a value: 1 + (66 % 64) / 4 + 0.5 = 2.
float cacheValue(int layer, std::size_t index, bool isValue) { return float(layer) + float(index % 64) / 4.0f + (isValue ? 0.5f : 0.0f); }

// Layers lie one after the other, each of layerElements() numbers, so i / elements is the layer
// and i % elements the place in it. The count need not fill whole layers, which lets a script ask
// for a short cache.
std::vector<float> cacheOf(const NeuTtsDimensions& dimensions, bool isValue, std::size_t count) {
    const auto elements = std::size_t(dimensions.layerElements());
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = cacheValue(int(i / elements), i % elements, isValue);
    return values;
}

}  // namespace

// Fields not named here keep their defaults, so only the size of the caches shrinks and the limits
// on positions stay as they are.
NeuTtsDimensions smallDimensions() { return {.layerCount = 2, .kvHeads = 1, .headDim = 2}; }

NeuTtsTestModels::NeuTtsTestModels(std::string namePrefix) : prefix(std::move(namePrefix)) {
    // Equal logits for every token, for tests that load the models without caring what they say.
    script->logits = [](int, int) { return std::vector<float>(vocabularySize, 0.0f); };
    const NeuTtsDimensions dimensions = smallDimensions();
    const auto elements = std::size_t(dimensions.layerElements());

    BuiltInModel prefill;
    prefill.functions["main"] = {
        .inputs = {{"input_ids", {.multiArrayConstraint = platform::MultiArrayConstraint::fixed({1, 768}, MultiArrayDataType::int32)}},
                   {"input_len", {.multiArrayConstraint = platform::MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)}}},
        .outputs = {},
        .run = [script = script, record = record, dimensions, elements](const platform::FeatureProvider& inputs, platform::ModelState*) {
            // Prefill counts as step 0, and -1 says that no token has been fed yet.
            const auto logits = script->logits(0, -1);
            {
                // The lock covers only the record; the script's function runs outside it.
                const std::lock_guard lock(record->lock);
                record->prefillIds.push_back(platform::readInt32s(*inputs.requiredFeature("input_ids")));
                record->prefillLengths.push_back(platform::readInt32s(*inputs.requiredFeature("input_len")).at(0));
                record->servedLogits.push_back(logits);
            }
            // Zero in the script means the full size, all layers together; any other number is
            // used as it is.
            const std::size_t count = script->cacheValues ? script->cacheValues : elements * std::size_t(dimensions.layerCount);
            BuiltInModel::Outputs outputs{
                {"logits_last", arrayOf(logits, {1, logits.size()}, script->logitsType)},
                {"kv_k", arrayOf(cacheOf(dimensions, false, count), {count}, script->cacheType)},
            };
            // Leaving the entry out, rather than giving an empty array, is what makes the output
            // missing.
            if (!script->omitValues) outputs["kv_v"] = arrayOf(cacheOf(dimensions, true, count), {count}, script->cacheType);
            return outputs;
        },
    };
    platform::registerBuiltInModel(prefix + "prefill", std::move(prefill));

    BuiltInModel decode;
    // One key and one value buffer for each layer, such as kv_k_0 and kv_v_1. They are half
    // precision even when prefill returns its caches as float32, so seeding includes a conversion.
    for (int layer = 0; layer < dimensions.layerCount; ++layer) {
        for (const char* name : {"kv_k_", "kv_v_"}) {
            decode.state[fmt::format("{}{}", name, layer)] = {
                .shape = {1, std::size_t(dimensions.kvHeads), std::size_t(dimensions.maxContext), std::size_t(dimensions.headDim)},
                .dataType = MultiArrayDataType::float16};
        }
    }
    decode.functions["main"] = {
        .inputs = {},
        .outputs = {},
        .run = [script = script, record = record, dimensions, elements](const platform::FeatureProvider& inputs, platform::ModelState* state) {
            const std::int32_t token = platform::readInt32s(*inputs.requiredFeature("input_ids")).at(0);
            const std::int32_t position = platform::readInt32s(*inputs.requiredFeature("cur_len")).at(0);
            int step = 0;
            {
                const std::lock_guard lock(record->lock);
                // Has to happen on the first decode call, while the state still holds just what
                // prefill returned. Once the comparison has succeeded it is not made again.
                if (!record->stateSeeded) {
                    bool seeded = true;
                    for (int layer = 0; layer < dimensions.layerCount; ++layer) {
                        for (const bool isValue : {false, true}) {
                            const auto values = platform::readFloats(*state->buffer(fmt::format("{}{}", isValue ? "kv_v_" : "kv_k_", layer)));
                            // Only the first layerElements() numbers of each buffer are compared,
                            // the part that prefill fills. One wrong number is enough to make the
                            // result false.
                            for (std::size_t i = 0; i < elements; ++i) seeded = seeded && values[i] == cacheValue(layer, i, isValue);
                        }
                    }
                    record->stateSeeded = seeded;
                }
                record->fedTokens.push_back(token);
                record->positions.push_back(position);
                // Taken after the token was added, so the first decode call is step 1 and follows
                // the prefill's step 0. A test that clears fedTokens starts the count again.
                step = int(record->fedTokens.size());
            }
            const auto logits = script->logits(step, token);
            {
                const std::lock_guard lock(record->lock);
                // Appended after the prefill's entry, so the list is in the order of the draws.
                record->servedLogits.push_back(logits);
            }
            // Decode has one more dimension than prefill, whose logits are {1, n}, and a different
            // output name.
            return BuiltInModel::Outputs{{"logits", arrayOf(logits, {1, 1, logits.size()}, script->logitsType)}};
        },
    };
    platform::registerBuiltInModel(prefix + "decode", std::move(decode));

    BuiltInModel codec;
    codec.functions["main"] = {
        .inputs = {},
        .outputs = {},
        .run = [script = script, record = record](const platform::FeatureProvider& inputs, platform::ModelState*) {
            const auto codes = platform::readInt32s(*inputs.requiredFeature("codes"));
            {
                const std::lock_guard lock(record->lock);
                record->codecCodes.push_back(codes);
            }
            std::vector<float> samples;
            // Each code becomes 480 equal samples of code / 1000: code 5 gives 480 times 0.005.
            // Length and content of the audio thus tell which codes arrived.
            for (std::int32_t code : codes) samples.insert(samples.end(), 480, float(code) / 1000.0f);
            return BuiltInModel::Outputs{{"audio", arrayOf(samples, {1, samples.size()}, script->audioType)}};
        },
    };
    platform::registerBuiltInModel(prefix + "codec", std::move(codec));
}

// May be called again on the same folder, which is how a test brings a changed reference to disk.
// The bundles hold only names, so the constructor must have registered the models in this process.
void NeuTtsTestModels::writeRepository(const std::filesystem::path& repoDir) const {
    platform::writeBuiltInModelBundle(repoDir / ModelNames::NeuTts::prefillFile, prefix + "prefill");
    platform::writeBuiltInModelBundle(repoDir / ModelNames::NeuTts::decodeFile, prefix + "decode");
    platform::writeBuiltInModelBundle(repoDir / ModelNames::NeuTts::codecFile, prefix + "codec");
    writeNeuTtsAssets(repoDir, reference);
}

void writeNeuTtsAssets(const std::filesystem::path& repoDir, const NeuTtsPrompt::SpeakerReference& reference) {
    // The ids of speech tokens have to be consecutive: code 63 belongs at 504 + 63 = 567.
    const std::string added = R"([{"content": "<|TEXT_PROMPT_START|>", "id": 500}, {"content": "<|TEXT_PROMPT_END|>", "id": 501},
        {"content": "<|SPEECH_GENERATION_START|>", "id": 502}, {"content": "<|SPEECH_GENERATION_END|>", "id": 503},
        {"content": "<|speech_0|>", "id": 504}, {"content": "<|speech_63|>", "id": 567}])";
    testsupport::writeFile(repoDir / "tokenizer.json", R"({"model": {"vocab": {)" + bpe_oracle::byteVocabularyMembers({}) +
                                                           R"(}, "merges": []}, "added_tokens": )" + added + "}");
    std::filesystem::create_directories(repoDir / "samples");
    // Every speaker gets the same reference, so the choice of speaker does not change the prompt.
    for (std::string_view speaker : NeuTtsConstants::speakers)
        testsupport::writeFile(repoDir / fmt::format("samples/{}.json", speaker), reference.toJson());
}

// The loader takes the root and finds the repository below it, so repoDir must have the folder
// name that the loader expects, neutts-2e.
NeuTtsModels NeuTtsTestModels::load(const std::filesystem::path& repoDir) const { return NeuTtsModels::load(repoDir.parent_path()); }

}  // namespace sonavel::neutts_testing
