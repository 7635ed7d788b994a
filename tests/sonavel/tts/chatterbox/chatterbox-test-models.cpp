/*
 * Registers four small in-process models whose outputs follow simple formulas and a script, and
 * writes the data files that go with them. The constructor registers prefill, decode, flow and
 * vocoder under fixed names, and the destructor unregisters them. Their functions share one State:
 * each call reads the script and stores its inputs in the record. Prefill has to run before
 * decode, because decode works out its step from the recorded input length. The tables, voice and
 * tokenizer files come from the Python fixture script and are copied from a per-process cache.
 */
#include "chatterbox-test-models.hpp"

#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "chatterbox-test-fixtures.hpp"
#include "support/support.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/float16.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel::testing {
namespace {

namespace fs = std::filesystem;
using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::ModelState;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

// The same name registers a model, goes into its bundle and unregisters it, so all three uses must
// go through these constants.
constexpr const char* prefillName = "chatterbox-test-prefill";
constexpr const char* decodeName = "chatterbox-test-decode";
constexpr const char* flowName = "chatterbox-test-flow";
constexpr const char* vocoderName = "chatterbox-test-vocoder";

// There is no range check: a negative value would wrap to a huge size, so callers pass counts and
// indexes of zero or more.
std::size_t sized(std::int64_t value) { return static_cast<std::size_t>(value); }

std::shared_ptr<MultiArray> floatArray(MultiArray::Shape shape, const std::vector<float>& values) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float32);
    platform::writeFloats(*array, values);
    return array;
}

std::int32_t intInput(const FeatureProvider& inputs, std::string_view name) { return platform::readInt32s(*inputs.requiredFeature(name))[0]; }

// One output unless the script drops it, one value short when the script says so.
void addOutput(BuiltInModel::Outputs& outputs, const ChatterboxTestScript& script, const std::string& model, const std::string& name,
               MultiArray::Shape shape, std::vector<float> values) {
    // The script names an output as model and output joined by a colon, such as decode:logits.
    const std::string key = model + ":" + name;
    if (script.droppedOutputs.contains(key)) return;
    // The shape has to follow the shortened data, so it becomes one flat dimension: logits of {2,
    // 48} hold 96 values and come out as {95}. The parameter is a copy, so a vector of the record
    // passed in here keeps its full length.
    if (script.shortOutputs.contains(key)) {
        values.pop_back();
        shape = {values.size()};
    }
    outputs[name] = floatArray(std::move(shape), values);
}

}  // namespace

// Fields not set here keep what ChatterboxDimensions gives them. The sizes have to agree with each
// other and with the fixture files: a text vocabulary of 60 covers the tokenizer's highest id, 37,
// and the start token 50, and a full prefill of 32 positions plus 20 new tokens makes 52, which
// fits the 64 positions of the context.
ChatterboxDimensions smallChatterboxDimensions() {
    ChatterboxDimensions dims;
    dims.layerCount = 2;
    dims.kvHeads = 2;
    dims.headDim = 4;
    dims.maxContext = 64;
    dims.prefillLength = 32;
    dims.hiddenSize = 8;
    dims.textVocabSize = 60;
    dims.startTextToken = 50;
    dims.stopTextToken = 0;
    dims.speechVocabSize = 40;
    dims.outputVocabSize = 48;
    dims.maxNewTokens = 20;
    dims.flowTokenBucket = 15;
    dims.melFrameBucket = 30;
    return dims;
}

ChatterboxTestModels::ChatterboxTestModels(ChatterboxDimensions dimensions)
    : dimensions_(dimensions), state_(std::make_shared<State>()) {
    const ChatterboxDimensions dims = dimensions_;
    // The model functions capture this shared pointer and copies of the sizes, not the object
    // itself, so the state lives as long as a registered function does. They read the script on
    // each call, so a change to it takes effect on the next one.
    const std::shared_ptr<State> state = state_;
    const std::size_t vocabulary = sized(dims.outputVocabSize);
    const std::size_t context = sized(dims.maxContext);
    const std::size_t layerElements = sized(dims.layerElements());

    // Logits of one step: row 0 peaks at the script's token for it, extras added.
    const auto stepLogits = [state, dims, vocabulary](std::int64_t step) {
        // Once the scripted tokens run out, later steps peak at the stop token: tokens {5, 7} give
        // 5, 7, then stop. Row 1 stays at zero unless an extra names it, and an extra is added to
        // what is already there. Tokens index the row directly, so they must lie below
        // outputVocabSize.
        const auto& script = state->script;
        std::vector<float> logits(2 * vocabulary, 0.0f);
        const std::int64_t token = step < static_cast<std::int64_t>(script.tokens.size()) ? script.tokens[sized(step)] : dims.stopSpeechToken();
        logits[sized(token)] += script.peak;
        for (const auto& extra : script.extras)
            if (extra.step == step) logits[sized(extra.row) * vocabulary + sized(extra.token)] += extra.value;
        return logits;
    };
    // The key position a step's alignment row peaks at: the text, one position per step.
    const auto alignedKey = [state](std::int64_t step) {
        // The input length counts the conditioning, the text and two more positions. With 5 text
        // positions, steps 0 to 4 peak at the conditioning length plus 0 to 4, and later steps
        // stay at plus 4. The length is read from the record, so it must be stored there before
        // this is called.
        const std::int64_t textLength = state->record.inputLen - chatterboxTestConditioning - 2;
        return chatterboxTestConditioning + std::min(step, textLength - 1);
    };

    BuiltInModel prefill;
    prefill.functions["main"] = {
        .inputs = {{"inputs_embeds", {.multiArrayConstraint = MultiArrayConstraint::fixed({2, sized(dims.prefillLength), sized(dims.hiddenSize)})}},
                   {"input_len", {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)}}},
        .run =
            [state, dims, stepLogits, alignedKey, context, layerElements](const FeatureProvider& inputs, ModelState*) {
                auto& record = state->record;
                ++record.prefillCalls;
                record.prefillEmbeds = platform::readFloats(*inputs.requiredFeature("inputs_embeds"));
                // alignedKey reads this length, so it has to be stored before the alignment below
                // is built. Decode relies on it too.
                record.inputLen = intInput(inputs, "input_len");
                // Laid out as 3 heads by 2 rows by context, so row r of head h starts at (2h + r)
                // * context. A silent script leaves it all zero.
                std::vector<float> align(3 * 2 * context, 0.0f);
                if (!state->script.silentAlignment) {
                    // Heads 1, 2 and 0, averaging to 1 at the first text position.
                    for (std::size_t r = 0; r < 2; ++r) {
                        align[2 * context + r * context + sized(alignedKey(0))] = 2.0f;
                        align[4 * context + r * context + sized(alignedKey(0))] = 1.0f;
                    }
                }
                // The layers lie one after another: with 1024 elements per layer, index 1030 is
                // element 6 of layer 1. The values are the negated keys, which lets decode's check
                // tell the two apart wherever cacheValue is not zero.
                std::vector<float> keys(sized(dims.layerCount) * layerElements), values(keys.size());
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    keys[i] = cacheValue(static_cast<std::int64_t>(i / layerElements), static_cast<std::int64_t>(i % layerElements));
                    values[i] = -keys[i];
                }
                BuiltInModel::Outputs outputs;
                const auto& script = state->script;
                addOutput(outputs, script, "prefill", "logits", {2, sized(dims.outputVocabSize)}, stepLogits(0));
                addOutput(outputs, script, "prefill", "align_attn", {3, 2, context}, align);
                addOutput(outputs, script, "prefill", "kv_k", {sized(dims.layerCount), layerElements}, keys);
                addOutput(outputs, script, "prefill", "kv_v", {sized(dims.layerCount), layerElements}, values);
                return outputs;
            },
    };
    platform::registerBuiltInModel(prefillName, std::move(prefill));

    BuiltInModel decode;
    // Each layer has one key and one value buffer. The seeding check below walks them with a flat
    // index, which needs the dense layout.
    for (std::int64_t layer = 0; layer < dims.layerCount; ++layer)
        for (const char* prefix : {"kv_k_", "kv_v_"})
            decode.state[fmt::format("{}{}", prefix, layer)] = {.shape = {2, sized(dims.kvHeads), context, sized(dims.headDim)},
                                                                .dataType = MultiArrayDataType::float16,
                                                                .layout = platform::MultiArrayLayout::dense};
    decode.functions["main"] = {
        .inputs = {{"inputs_embeds", {.multiArrayConstraint = MultiArrayConstraint::fixed({2, 1, sized(dims.hiddenSize)})}},
                   {"cur_len", {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)}}},
        .run =
            [state, dims, stepLogits, alignedKey, context, layerElements](const FeatureProvider& inputs, ModelState* cache) {
                auto& record = state->record;
                // An empty list marks the first decode call, so this check has to come before the
                // push below. Later calls leave stateSeeded as it is, and a second generation is
                // checked only if decodeEmbeds was cleared.
                if (record.decodeEmbeds.empty()) {
                    bool seeded = true;
                    for (std::int64_t layer = 0; layer < dims.layerCount; ++layer) {
                        const auto* keys = cache->buffer(fmt::format("kv_k_{}", layer))->data<std::uint16_t>();
                        const auto* values = cache->buffer(fmt::format("kv_v_{}", layer))->data<std::uint16_t>();
                        for (std::size_t i = 0; i < layerElements; ++i) {
                            // The comparison is exact although the buffers hold half floats, so
                            // cacheValue must return numbers that half precision represents
                            // without rounding. Prefill hands them out as float32, so the
                            // conversion in between is covered as well. One differing element in
                            // any layer makes the result false.
                            const float expected = cacheValue(layer, static_cast<std::int64_t>(i));
                            seeded = seeded && platform::floatFromFloat16(keys[i]) == expected && platform::floatFromFloat16(values[i]) == -expected;
                        }
                    }
                    record.stateSeeded = seeded;
                }
                record.decodeEmbeds.push_back(platform::readFloats(*inputs.requiredFeature("inputs_embeds")));
                const std::int32_t curLen = intInput(inputs, "cur_len");
                record.curLens.push_back(curLen);
                // With an input length of 12, cur_len 12 gives step 0, whose token came from
                // prefill's logits, so this call answers with the logits and alignment of step 1.
                const std::int64_t step = curLen - record.inputLen;  // the token fed was sampled on this step
                std::vector<float> align(3 * context, 0.0f);
                // Decode has one row per head and no second axis. Head 0 alone carries 3, so the
                // mean over the three heads is 1, the same as in prefill.
                if (!state->script.silentAlignment) align[sized(alignedKey(step + 1))] = 3.0f;
                BuiltInModel::Outputs outputs;
                addOutput(outputs, state->script, "decode", "logits", {2, sized(dims.outputVocabSize)}, stepLogits(step + 1));
                addOutput(outputs, state->script, "decode", "align_attn", {3, context}, align);
                // Half-precision logits, as the published decoder gives them.
                if (outputs.contains("logits")) outputs["logits"] = platform::convertedCopy(*outputs["logits"], MultiArrayDataType::float16);
                return outputs;
            },
    };
    platform::registerBuiltInModel(decodeName, std::move(decode));

    const std::size_t frames = sized(dims.melFrameBucket);
    const std::size_t channels = sized(dims.melChannels);
    BuiltInModel flow;
    flow.functions["main"] = {
        .run =
            [state, channels, frames](const FeatureProvider& inputs, ModelState*) {
                auto& record = state->record;
                ++record.flowCalls;
                record.flowTokens = platform::readInt32s(*inputs.requiredFeature("tokens"));
                record.tokenLen = intInput(inputs, "token_len");
                record.promptLen = intInput(inputs, "prompt_len");
                record.promptFeat = platform::readFloats(*inputs.requiredFeature("prompt_feat"));
                record.embedding = platform::readFloats(*inputs.requiredFeature("embedding"));
                record.z = platform::readFloats(*inputs.requiredFeature("z"));
                BuiltInModel::Outputs outputs;
                // The mel is the z input unchanged, so the vocoder's input can be predicted from
                // what the flow was given. z has to hold channels * frames values to fill this
                // shape.
                addOutput(outputs, state->script, "flow", "mel", {1, channels, frames}, record.z);
                return outputs;
            },
    };
    platform::registerBuiltInModel(flowName, std::move(flow));

    const std::size_t frameSamples = sized(dims.samplesPerMelFrame);
    const std::size_t harmonics = sized(dims.hiftHarmonics);
    BuiltInModel vocoder;
    vocoder.functions["main"] = {
        .run =
            [state, channels, frames, frameSamples, harmonics](const FeatureProvider& inputs, ModelState*) {
                auto& record = state->record;
                ++record.vocoderCalls;
                record.vocoderMel = platform::readFloats(*inputs.requiredFeature("mel"));
                record.phases = platform::readFloats(*inputs.requiredFeature("phase_vec"));
                record.noise = platform::readFloats(*inputs.requiredFeature("noise"));
                const std::size_t length = frames * frameSamples;
                // A negative audioLength means the full frames * frameSamples; any other value is
                // the exact sample count, which allows audio that is shorter or longer than the
                // mel calls for.
                const auto wanted = state->script.audioLength;
                std::vector<float> audio(wanted < 0 ? length : sized(wanted));
                // A sample adds up all channels of its mel frame, the phases and its own column of
                // the noise, so an input that is changed or laid out differently can show in the
                // audio. Samples 0 to frameSamples - 1 read frame 0 and the next one reads frame
                // 1. The remainders matter only when more than length samples are asked for: the
                // sample at index length wraps to frame 0 and noise column 0, which keeps the
                // reads inside the inputs.
                for (std::size_t s = 0; s < audio.size(); ++s) {
                    float sum = 0.0f;
                    for (std::size_t c = 0; c < channels; ++c) sum += record.vocoderMel[c * frames + (s / frameSamples) % frames];
                    for (std::size_t h = 0; h < harmonics; ++h) sum += record.phases[h];
                    for (std::size_t h = 0; h < harmonics; ++h) sum += record.noise[h * length + s % length];
                    audio[s] = sum;
                }
                BuiltInModel::Outputs outputs;
                addOutput(outputs, state->script, "vocoder", "audio", {1, audio.size()}, audio);
                return outputs;
            },
    };
    platform::registerBuiltInModel(vocoderName, std::move(vocoder));
}

// Unregistering goes by name alone and all instances use the same four names, so keep only one
// instance alive at a time.
ChatterboxTestModels::~ChatterboxTestModels() {
    for (const char* name : {prefillName, decodeName, flowName, vocoderName}) platform::unregisterBuiltInModel(name);
}

void ChatterboxTestModels::writeBundles(const fs::path& repoDir) const {
    namespace names = ModelNames::Chatterbox;
    // File and registration are linked only by these pairs, so each file name must stand beside
    // the model of the same role.
    platform::writeBuiltInModelBundle(repoDir / names::prefillFile, prefillName);
    platform::writeBuiltInModelBundle(repoDir / names::decodeFile, decodeName);
    platform::writeBuiltInModelBundle(repoDir / names::flowFile, flowName);
    platform::writeBuiltInModelBundle(repoDir / names::vocoderFile, vocoderName);
}

void ChatterboxTestModels::writeRepository(const fs::path& repoDir) const {
    writeBundles(repoDir);
    writeChatterboxAuxFiles(repoDir, dimensions_);
}

namespace {

void writeAuxFilesWithPython(const fs::path& repoDir, const ChatterboxDimensions& dims) {
    namespace names = ModelNames::Chatterbox;
    // Values come out row by row, as a tensor of shape {rows, cols} stores them. A leading 1 in a
    // shape, as in text_pos_emb, leaves the count unchanged.
    const auto table = [](std::int64_t rows, std::int64_t cols, float (*value)(std::int64_t, std::int64_t)) {
        std::vector<double> values;
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t c = 0; c < cols; ++c) values.push_back(value(r, c));
        return values;
    };
    const auto series = [](std::int64_t count, float (*value)(std::int64_t)) {
        std::vector<double> values;
        for (std::int64_t k = 0; k < count; ++k) values.push_back(value(k));
        return values;
    };
    const std::int64_t hidden = dims.hiddenSize;
    // prompt_feat has two rows per prompt token, so 3 tokens would give 6 rows of melChannels
    // values. The tokens pass through double because FixtureTensor holds doubles, which represent
    // 32-bit integers exactly.
    const auto prompt = static_cast<std::int64_t>(chatterboxTestPromptTokens.size());
    const std::vector<double> promptTokens(chatterboxTestPromptTokens.begin(), chatterboxTestPromptTokens.end());
    std::vector<std::string> requests{
        safetensorsFixtureRequest(repoDir / names::tablesFile,
                                  {{"text_emb", "F16", {dims.textVocabSize, hidden}, table(dims.textVocabSize, hidden, ChatterboxTestModels::textEmb)},
                                   {"speech_emb", "F32", {dims.outputVocabSize, hidden}, table(dims.outputVocabSize, hidden, ChatterboxTestModels::speechEmb)},
                                   {"text_pos_emb", "F32", {1, dims.prefillLength, hidden}, table(dims.prefillLength, hidden, ChatterboxTestModels::textPos)},
                                   {"speech_pos_emb", "F32", {dims.maxContext, hidden}, table(dims.maxContext, hidden, ChatterboxTestModels::speechPos)}}),
        safetensorsFixtureRequest(
            repoDir / names::defaultVoiceFile,
            {{"t3_cond_emb", "F32", {1, chatterboxTestConditioning, hidden}, table(chatterboxTestConditioning, hidden, ChatterboxTestModels::condEmb)},
             {"prompt_feat", "F32", {1, 2 * prompt, dims.melChannels}, series(2 * prompt * dims.melChannels, ChatterboxTestModels::promptFeat)},
             {"prompt_token", "I32", {1, prompt}, promptTokens},
             {"embedding", "F32", {1, dims.speakerEmbeddingSize}, series(dims.speakerEmbeddingSize, ChatterboxTestModels::speakerEmbedding)}}),
    };
    // Letters take the ids 10 to 35, so c is 12, and the full stop and comma follow at 36 and 37.
    // An added entry needs an unused id below textVocabSize, the row count of text_emb.
    std::vector<std::string> vocab{R"("[UNK]": 1)", R"("[SPACE]": 2)", R"("[en]": 3)", R"("[fr]": 4)", R"(".": 36)", R"(",": 37)"};
    for (char letter = 'a'; letter <= 'z'; ++letter) vocab.push_back(fmt::format(R"("{}": {})", letter, 10 + (letter - 'a')));
    // With no merges, a BPE tokenizer cannot join letters, so cab becomes 12, 10, 11. The ids in
    // added_tokens repeat those in the vocabulary and must stay equal to them. Doubled braces are
    // fmt's way of writing a single one.
    requests.push_back(fmt::format(R"({{"kind": "json", "path": "{}", "value": {{"model": {{"vocab": {{{}}}, "merges": []}},
        "added_tokens": [{{"content": "[SPACE]", "id": 2}}, {{"content": "[en]", "id": 3}}, {{"content": "[fr]", "id": 4}}]}}}})",
                                   (repoDir / names::tokenizerFile).string(), fmt::join(vocab, ", ")));
    writeChatterboxFixture(fmt::format("[{}]", fmt::join(requests, ", ")));
}

}  // namespace

void writeChatterboxAuxFiles(const fs::path& repoDir, const ChatterboxDimensions& dims) {
    // Python is slow to start: each set of sizes is written once per process and copied.
    static std::map<std::string, std::unique_ptr<testsupport::TemporaryFolder>> written;
    // The key holds the seven sizes that writeAuxFilesWithPython uses. A further size used there
    // must be added here too, or two different sets would share one folder and the second would
    // get the files of the first.
    const std::string key = fmt::format("{} {} {} {} {} {} {}", dims.hiddenSize, dims.textVocabSize, dims.outputVocabSize, dims.prefillLength,
                                        dims.maxContext, dims.melChannels, dims.speakerEmbeddingSize);
    auto& folder = written[key];
    // The lookup above inserts an empty pointer for a new key, so this is true just once per set
    // of sizes.
    if (!folder) {
        folder = std::make_unique<testsupport::TemporaryFolder>();
        fs::create_directories(folder->path() / "tables");
        fs::create_directories(folder->path() / "tokenizer");
        writeAuxFilesWithPython(folder->path(), dims);
    }
    // fs::copy does not create missing parent folders, so the whole path is made first. Existing
    // files of the same name are overwritten, so writing twice to one repository works, and other
    // files there, such as the bundles, are left alone.
    fs::create_directories(repoDir);
    fs::copy(folder->path(), repoDir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace sonavel::testing
