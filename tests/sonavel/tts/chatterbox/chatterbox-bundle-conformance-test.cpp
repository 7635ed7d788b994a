// Chatterbox's token decoder on ML Program bundles: a tiny two-layer language model as the
// prefill (both guidance rows of the 32-row window, causal) and the stateful decode (one
// row each a step over fp16 key/value caches of both rows in "kv_k_<l>" / "kv_v_<l>"), with
// the real feature names and shapes and random weights from fixed seeds, loaded through
// ChatterboxModels and generated greedily by ChatterboxSynthesizer, against numpy running
// the same layers with an explicit cache and the generation loop's rules. The alignment
// outputs are silent, so the alignment analyser bars the stop token throughout and stops
// only on a repeated token.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chatterbox-test-models.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/chatterbox/chatterbox-alignment-analyzer.hpp"
#include "sonavel/tts/chatterbox/chatterbox-audio-stage.hpp"
#include "sonavel/tts/chatterbox/chatterbox-manager.hpp"
#include "sonavel/tts/chatterbox/chatterbox-models.hpp"
#include "sonavel/tts/chatterbox/chatterbox-synthesizer.hpp"
#include "sonavel/tts/chatterbox/chatterbox-tokenizer.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testing::ChatterboxTestModels;

ChatterboxDimensions cbxDimensions() {
    auto dims = testing::smallChatterboxDimensions();
    dims.maxNewTokens = 10;  // within the flow's bucket whatever is drawn
    return dims;
}

// Both bundles take this one shape, so the cache that the prefill pads to maxContext rows matches
// the decode's states in rows, heads and head size. The batch of 2 is the conditional and the
// unconditional row.
miltest::TransformerShape cbxShape(const ChatterboxDimensions& dims) {
    return {.model = int(dims.hiddenSize), .heads = int(dims.kvHeads), .headSize = int(dims.headDim), .hidden = 16, .cache = int(dims.maxContext), .batch = 2};
}

// The tables' rows lie near 100, 1,000 and 10,000, exact in fp32: their sines are what the
// layers see, so that no rounding of a large sum separates the backend from numpy.
void cbxInput(miltest::FamilyBundle& bundle, int length, int hidden) {
    // The result is named x, the name from which both writers start their chain of layers.
    bundle.program.op(fmt::format("tensor<fp32, [2, {}, {}]> x = sin(x = inputs_embeds)", length, hidden));
}

// The final norm and the scores of both rows as "logits" [2, vocabulary]; silent alignment rows.
void cbxOutputs(miltest::FamilyBundle& bundle, miltest::NamedWeights& weights, const ChatterboxDimensions& dims, int length, const std::string& in,
                const std::vector<int>& alignShape) {
    const int hidden = int(dims.hiddenSize), vocabulary = int(dims.outputVocabSize);
    // The prefill's writer creates the bias and the decode's writer finds it here. Without the
    // check the decode would raise the speech ids again, and its scores would no longer match
    // those of the prefill or of numpy, which reads a single outBias.
    if (!weights.arrays.count("outBias")) {
        // Speech tokens ahead of the rest, so the decode speaks.
        auto& bias = weights.add("outBias", {vocabulary}, 0.5f);
        for (std::int64_t id = 0; id < dims.speechVocabSize; ++id) bias.values[std::size_t(id)] += 1.0f;
    }
    // The matrix is asked for by name, so both bundles and the oracle work from one "out". It is
    // stored as [vocabulary, hidden], the layout linear expects, which is why the oracle
    // multiplies by its transpose.
    bundle.program.op(fmt::format("tensor<fp32, [2, {}, {}]> n = layer_norm(x = {}, axes = {}, epsilon = fp32(1e-05))", length, hidden, in, miltest::intsLiteral({-1})))
        .op(fmt::format("tensor<fp32, [2, {}, {}]> scores = linear(x = n, weight = {}, bias = {})", length, vocabulary,
                        bundle.weight(weights.shared("out", {vocabulary, hidden}, 1.0f)), bundle.weight(weights.arrays["outBias"])));
    // The shape is needed twice, as text in the result's type and as a literal for fill. The
    // caller passes it because the ranks differ: [3, 2, context] from the prefill and [3, context]
    // from a decode step.
    std::string sizes;
    for (const int size : alignShape) sizes += (sizes.empty() ? "" : ", ") + std::to_string(size);
    bundle.program.op(fmt::format("tensor<fp32, [{}]> align_attn = fill(shape = {}, value = fp32(0))", sizes, miltest::intsLiteral(alignShape)));
}

// Runs the whole window through the layers at once, then returns the scores of the last real row
// and each layer's keys and values, flattened, from which the decode's states are filled.
void writeCbxPrefill(const std::filesystem::path& bundlePath, miltest::NamedWeights& weights, const ChatterboxDimensions& dims) {
    const int window = int(dims.prefillLength), hidden = int(dims.hiddenSize), context = int(dims.maxContext);
    const auto shape = cbxShape(dims);
    miltest::FamilyBundle bundle;
    bundle.program = miltest::ProgramBuilder("ios18");
    bundle.program.input(fmt::format("tensor<fp32, [2, {}, {}]>", window, hidden), "inputs_embeds").input("tensor<int32, [1]>", "input_len");
    cbxInput(bundle, window, hidden);
    miltest::TransformerWriter writer(bundle, weights, shape);
    // With a causal mask the rows after input_len cannot change the ones before them. The window's
    // unused tail therefore does not matter, and the oracle can run on the filled rows alone.
    writer.causalMask(window);
    std::string in = "x";
    const std::string kept = fmt::format("tensor<fp32, [2, {}, {}, {}]>", shape.heads, context, shape.headSize);
    for (int layer = 0; layer < int(dims.layerCount); ++layer) {
        const auto p = fmt::format("l{}_", layer);
        // Each layer reads the previous one's result: layer 0 turns x into l0_y, and layer 1 turns
        // l0_y into l1_y. The keys and values are left under the same prefix, as l0_keys and
        // l0_values, where the padding below picks them up.
        writer.sequence(p, in, p + "y", window);
        in = p + "y";
        // The cache holds the window's rows and room after them.
        for (const char* part : {"keys", "values"}) {
            // The pad list holds a start and an end for each axis, so its sixth number lengthens
            // the end of the third axis, the positions. A window of 32 rows gains context - 32
            // rows of zeros, and the filled rows keep their positions.
            bundle.program.op(fmt::format("{} {}{}_kept = pad(x = {}{}, pad = {})", kept, p, part, p, part, miltest::intsLiteral({0, 0, 0, 0, 0, context - window, 0, 0})));
        }
    }
    // The reshape below must keep the number of values, so layerElements has to equal 2 * heads *
    // context * headSize, one layer's block for both guidance rows.
    const auto elements = dims.layerCount * dims.layerElements();
    for (const auto& [name, part] : {std::pair{"kv_k", "keys"}, std::pair{"kv_v", "values"}}) {
        // The stack names layers 0 and 1 outright, so the dimensions must have exactly two layers.
        // Stacking on axis 0 before flattening puts the layers one after another: layer l starts
        // at l * layerElements, the offset the test reads from.
        bundle.program
            .op(fmt::format("tensor<fp32, [{}, 2, {}, {}, {}]> {}_layers = stack(values = (l0_{}_kept, l1_{}_kept), axis = int32(0))", dims.layerCount, shape.heads,
                            context, shape.headSize, name, part, part))
            .op(fmt::format("tensor<fp32, [{0}]> {1} = reshape(x = {1}_layers, shape = tensor<int32, [1]>([{0}]))", elements, name));
    }
    cbxOutputs(bundle, weights, dims, window, in, {3, 2, context});
    // Scores exist for every row of the window, but only the last filled one predicts the next
    // token. An input_len of 25 selects row 24, giving [2, 1, vocabulary], and the reshape then
    // drops the middle axis.
    bundle.program.op("tensor<int32, [1]> last = sub(x = input_len, y = int32(1))")
        .op(fmt::format("tensor<fp32, [2, 1, {}]> last_scores = gather(x = scores, indices = last, axis = int32(1), batch_dims = int32(0), validate_indices = bool(false))",
                        dims.outputVocabSize))
        .op(fmt::format("tensor<fp32, [2, {0}]> logits = reshape(x = last_scores, shape = {1})", dims.outputVocabSize, miltest::intsLiteral({2, int(dims.outputVocabSize)})))
        .output("logits")
        .output("align_attn")
        .output("kv_k")
        .output("kv_v");
    bundle.write(bundlePath);
}

// Writes the program for a single step: one embedding for each guidance row goes in, and the
// layers work on the key and value states. It takes the same named weights as the prefill, since
// the two must act as one model.
void writeCbxDecode(const std::filesystem::path& bundlePath, miltest::NamedWeights& weights, const ChatterboxDimensions& dims) {
    const auto shape = cbxShape(dims);
    miltest::FamilyBundle bundle;
    // State inputs need the iOS 18 operation set.
    bundle.program = miltest::ProgramBuilder("ios18");
    // The states hold fp16 while the embeddings and scores are fp32. The oracle rounds the
    // prefill's keys and values to float16 for the same reason.
    const std::string state = fmt::format("state<tensor<fp16, [2, {}, {}, {}]>>", shape.heads, shape.cache, shape.headSize);
    for (int layer = 0; layer < int(dims.layerCount); ++layer) bundle.program.input(state, fmt::format("kv_k_{}", layer)).input(state, fmt::format("kv_v_{}", layer));
    bundle.program.input(fmt::format("tensor<fp32, [2, 1, {}]>", dims.hiddenSize), "inputs_embeds").input("tensor<int32, [1]>", "cur_len");
    cbxInput(bundle, 1, int(dims.hiddenSize));
    miltest::TransformerWriter writer(bundle, weights, shape);
    // cur_len is the number of cache rows already filled, and so also the position of the new
    // token: h at the first step, h + 1 at the second.
    writer.stepMask("cur_len");
    std::string in = "x";
    for (int layer = 0; layer < int(dims.layerCount); ++layer) {
        const auto p = fmt::format("l{}_", layer);
        writer.step(p, in, p + "y", fmt::format("kv_k_{}", layer), fmt::format("kv_v_{}", layer));
        in = p + "y";
    }
    cbxOutputs(bundle, weights, dims, 1, in, {3, int(dims.maxContext)});
    // The scores still carry a length axis of 1 here; removing it gives the decode's logits the
    // same [2, vocabulary] shape as the prefill's.
    bundle.program.op(fmt::format("tensor<fp32, [2, {0}]> logits = reshape(x = scores, shape = {1})", dims.outputVocabSize, miltest::intsLiteral({2, int(dims.outputVocabSize)})))
        .output("logits")
        .output("align_attn");
    bundle.write(bundlePath);
}

// The generation loop over the same layers: the guided scores of the conditional row, the
// stop barred (the text is longer than five ids and the alignment silent) and forced
// once the last two tokens fed repeat, the best id drawn.
constexpr const char* cbxOracle = R"(
w = inputs
L, H, C, h = (int(inputs[k][0]) for k in ('layers', 'heads', 'cache', 'h'))
cfg, stop, speech, start, steps = float(inputs['cfg'][0]), int(inputs['stop'][0]), int(inputs['speech'][0]), int(inputs['start'][0]), int(inputs['steps'][0])
history_size, suppressed = int(inputs['history'][0]), float(inputs['suppressed'][0])
def scores(x):
    return _ln(x) @ w['out'].astype(np.float64).T + w['outBias']
E = w['out'].shape[1] // H
caches = [[np.zeros((H, C, E)) for _ in range(2)] for _ in range(2 * L)]  # layer l's keys at 2l, values at 2l + 1; one per row
logits = []
for row in range(2):
    x = np.sin(inputs['prefill'][row][:h].astype(np.float64))
    for l in range(L):
        x, k, v = layer_sequence(w, 'l%d_' % l, x, H)
        caches[2 * l][row][:, :h] = k.astype(np.float16)
        caches[2 * l + 1][row][:, :h] = v.astype(np.float16)
    logits.append(scores(x[h - 1]))
served, generated, history, speech_tokens, gaps = [np.array(logits)], [start], [], [], []
for k in range(10000):
    cond, uncond = logits
    mixed = cond + cfg * (cond - uncond)
    history = (history + [generated[-1]])[-history_size:]
    mixed[stop] = suppressed
    if len(history) >= 3 and history[-1] == history[-2]:
        token = stop
    else:
        top = np.sort(mixed)[-2:]
        gaps.append(top[1] - top[0])
        token = int(mixed.argmax())
    generated.append(token)
    if token == stop: break
    if token < speech: speech_tokens.append(token)
    if k + 1 >= steps: break
    row_in = (w['speechEmb'][token] + w['speechPos'][k + 1]).astype(np.float64)
    logits = []
    for row in range(2):
        x = np.sin(row_in)
        for l in range(L):
            x = layer_step(w, 'l%d_' % l, x, caches[2 * l][row], caches[2 * l + 1][row], h + k)
        logits.append(scores(x))
    served.append(np.array(logits))
outputs['speech'] = np.array(speech_tokens, dtype=np.float32)
outputs['drawn'] = np.array(generated[1:], dtype=np.float32)
outputs['logits'] = np.array(served, dtype=np.float32)
outputs['gap'] = np.array([min(gaps)], dtype=np.float32)
)";

// A table of the kit's value pattern, as the tables file holds it.
miltest::Array cbxTable(std::int64_t rows, std::int64_t cols, float (*value)(std::int64_t, std::int64_t)) {
    // Values are laid out row by row, so that indexing the table with a token or a position in
    // numpy yields the vector the kit's function gives for it.
    miltest::Array table{.shape = {rows, cols}};
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) table.values.push_back(value(r, c));
    return table;
}

// The kit's repository is written first and its two language model bundles are replaced with the
// ones built here. The same weights and tables then go to numpy. The synthesiser's tokens are
// compared first, and afterwards the two models are driven directly to compare logits, which would
// show a drift too small to change a token.
TEST(ChatterboxBundleConformance, GreedyTokensEqualTheNumpyDecoderWithAnExplicitCache) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto dims = cbxDimensions();
    const ChatterboxTestModels kit(dims);  // the flow and vocoder, and the tables, voice and tokenizer
    const auto repoDir = folder / "chatterbox-multilingual";
    kit.writeRepository(repoDir);
    miltest::NamedWeights weights;
    // A bundle is a folder, so the kit's version is removed whole; otherwise its files could
    // remain beside the new ones.
    for (const auto file : {ModelNames::Chatterbox::prefillFile, ModelNames::Chatterbox::decodeFile}) std::filesystem::remove_all(repoDir / std::string(file));
    writeCbxPrefill(repoDir / std::string(ModelNames::Chatterbox::prefillFile), weights, dims);
    writeCbxDecode(repoDir / std::string(ModelNames::Chatterbox::decodeFile), weights, dims);
    const auto models = std::make_shared<const ChatterboxModels>(ChatterboxModels::load(folder.path(), {}, dims));

    // The prefill rows as the synthesiser builds them: the voice's conditioning, the text ids
    // (the unconditional row without their embeddings), the start of speech twice.
    const std::string text = "hello there";
    // These steps have to match the synthesiser's own preparation of the text, since numpy is
    // given the rows built from them and not the text itself.
    auto ids = models->tokenizer->encode(ChatterboxTokenizer::puncNorm(text), "en");
    ids.insert(ids.begin(), dims.startTextToken);
    ids.push_back(dims.stopTextToken);
    ASSERT_GT(ids.size(), 5u) << "a text this short lets the analyser end the decode";
    // The 2 stands for the two start-of-speech rows. With 10 conditioning rows and 13 ids, for
    // example, h would be 25. It must not exceed the prefill window, or the writes below would run
    // past a row's share of the array.
    const std::int64_t conditioning = testing::chatterboxTestConditioning, h = conditioning + std::int64_t(ids.size()) + 2;
    const std::int64_t hidden = dims.hiddenSize;
    // The array starts as zeros, and the rows from h to the end of the window stay that way.
    miltest::Array prefill{.shape = {2, dims.prefillLength, hidden}, .values = std::vector<float>(std::size_t(2 * dims.prefillLength * hidden))};
    for (std::int64_t row = 0; row < 2; ++row) {
        // The pointer is set afresh for each guidance row because the writes stop after h rows,
        // short of the window's end. Carrying on from there would put the unconditional row inside
        // the conditional one.
        float* out = prefill.values.data() + row * dims.prefillLength * hidden;
        for (std::int64_t r = 0; r < conditioning; ++r)
            for (std::int64_t c = 0; c < hidden; ++c) *out++ = ChatterboxTestModels::condEmb(r, c);
        // Only the text embedding is dropped from the unconditional row; the position vectors are
        // added to both. Positions count from 0 at the start token that was inserted before the
        // text.
        for (std::size_t k = 0; k < ids.size(); ++k)
            for (std::int64_t c = 0; c < hidden; ++c)
                *out++ = (row == 0 ? ChatterboxTestModels::textEmb(ids[k], c) : 0.0f) + ChatterboxTestModels::textPos(std::int64_t(k), c);
        // Both rows use speech position 0, so the first drawn token is fed at position 1. The
        // oracle and the step loop below follow this with their k + 1.
        for (int twice = 0; twice < 2; ++twice)
            for (std::int64_t c = 0; c < hidden; ++c) *out++ = ChatterboxTestModels::speechEmb(dims.startSpeechToken(), c) + ChatterboxTestModels::speechPos(0, c);
    }
    // The low temperature makes sampling greedy: a lead of 0.001 between two logits becomes 1,000
    // after division by 1e-6, so the runner-up has practically no chance. The other values switch
    // off the penalty and both filters. The guidance weight keeps its default, which is passed on
    // to numpy below.
    const ChatterboxSamplingSettings settings{.temperature = 1e-6f, .repetitionPenalty = 1.0f, .minP = 0.0f, .topP = 1.0f};
    // Copied only after both bundles are written, because writing them is what fills the named
    // weights. The entries added below stay out of the original set.
    auto inputs = weights.arrays;
    inputs["prefill"] = prefill;
    inputs["speechEmb"] = cbxTable(dims.outputVocabSize, hidden, ChatterboxTestModels::speechEmb);
    inputs["speechPos"] = cbxTable(dims.maxContext, hidden, ChatterboxTestModels::speechPos);
    const auto scalar = [](double value) { return miltest::Array{.shape = {1}, .values = {float(value)}}; };
    inputs["layers"] = scalar(double(dims.layerCount));
    inputs["heads"] = scalar(double(dims.kvHeads));
    inputs["cache"] = scalar(double(dims.maxContext));
    inputs["h"] = scalar(double(h));
    inputs["cfg"] = scalar(settings.cfgWeight);
    inputs["stop"] = scalar(double(dims.stopSpeechToken()));
    inputs["speech"] = scalar(double(dims.speechVocabSize));
    inputs["start"] = scalar(double(dims.startSpeechToken()));
    // The most tokens that may be drawn, limited by the room left in the cache and by
    // maxNewTokens. With a limit of 10 the oracle draws at most ten tokens and runs nine decode
    // steps, as the last token is not fed back.
    inputs["steps"] = scalar(double(std::min(dims.maxContext - 1 - h, dims.maxNewTokens)));
    // The history length and the value given to a barred stop token are read from the analyser, so
    // the oracle follows it if they change.
    inputs["history"] = scalar(double(ChatterboxAlignmentAnalyzer::tokenHistory));
    inputs["suppressed"] = scalar(ChatterboxAlignmentAnalyzer::suppressed);
    // The shared script goes first because the loop calls its layer functions.
    const auto expected = miltest::runPython(std::string(miltest::transformerOracle) + cbxOracle, inputs);
    // The greedy choice is only comparable when rounding cannot swap the two best ids. The
    // smallest lead over all free draws must therefore be well above the 1e-4 allowed for the
    // logits further down.
    ASSERT_GT(expected.at("gap").values[0], 1e-3f) << "two top logits nearly tie: choose other seeds";
    const auto& speech = expected.at("speech").values;
    ASSERT_GE(speech.size(), 3u) << "the decode stops too soon to show anything";

    const ChatterboxSynthesizer synthesizer(models);
    // The seed has no bearing on the result, since at this temperature each draw lands on the best
    // id.
    SplitMix64 rng(5);
    const auto tokens = synthesizer.generateTokens(text, "en", settings, rng);
    // Ids this small are exact as floats, so the comparison needs no tolerance.
    EXPECT_EQ(std::vector<float>(tokens.speechTokens.begin(), tokens.speechTokens.end()), speech);
    const auto& drawn = expected.at("drawn").values;
    // The drawn list leaves out the start token but includes the stop token and any id outside the
    // speech range. It can therefore be longer than the speech tokens compared above.
    EXPECT_EQ(tokens.generatedTokenCount, std::int64_t(drawn.size()));

    // The prefill's and every step's logits of both rows, the steps fed the oracle's draws;
    // then again on a reset state.
    const auto& served = expected.at("logits");
    const auto rowValues = std::size_t(2 * dims.outputVocabSize);
    auto inputLen = platform::MultiArray::make({1}, platform::MultiArrayDataType::int32);
    inputLen->setValue(0, double(h));
    const auto prefilled = models->prefill.prediction(platform::DictionaryFeatureProvider({{"inputs_embeds", miltest::multiArray(prefill)}, {"input_len", inputLen}}));
    // Finds the largest difference from one block of the oracle's logits. Block 0 belongs to the
    // prefill and block k + 1 to decode step k, each holding the conditional row's scores and then
    // the unconditional row's.
    const auto worst = [&](const std::vector<float>& actual, std::size_t step) {
        const auto from = served.values.begin() + std::ptrdiff_t(step * rowValues);
        return miltest::maxDifference(actual, {from, from + std::ptrdiff_t(rowValues)});
    };
    EXPECT_LT(worst(platform::readFloats(*prefilled.requiredFeature("logits")), 0), 1e-4);
    const auto state = models->decode.makeState();
    // Fills the states from the prefill's outputs and then feeds the oracle's draws, not the
    // model's own, so that one differing step cannot send the later ones down another path.
    const auto decodeAll = [&] {
        const auto elements = std::size_t(dims.layerElements());
        for (std::int64_t layer = 0; layer < dims.layerCount; ++layer) {
            for (const auto& [prefix, name] : {std::pair{"kv_k_", "kv_k"}, std::pair{"kv_v_", "kv_v"}}) {
                std::vector<float> block(elements);
                // Reads one layer's block out of the flat output: layer 0 from offset 0, layer 1
                // from layerElements. The block has the state's own order of axes, so it can be
                // written to the buffer unchanged.
                platform::readFloats(*prefilled.requiredFeature(name), block, std::size_t(layer) * elements);
                platform::writeFloats(*state->buffer(fmt::format("{}{}", prefix, layer)), block);
            }
        }
        std::vector<std::vector<float>> steps;
        auto embeds = platform::MultiArray::make({2, 1, std::size_t(hidden)}, platform::MultiArrayDataType::float32);
        auto curLen = platform::MultiArray::make({1}, platform::MultiArrayDataType::int32);
        // The first block of logits came from the prefill, so ten blocks mean nine steps. The two
        // input arrays are reused, and each pass overwrites them before predicting.
        for (std::size_t k = 0; k + 1 < std::size_t(served.shape[0]); ++k) {
            std::vector<float> row(std::size_t(2 * hidden));
            for (std::int64_t c = 0; c < hidden; ++c) {
                // Both guidance rows are fed the same token; from here on they differ only through
                // their caches.
                row[std::size_t(c)] = row[std::size_t(hidden + c)] =
                    ChatterboxTestModels::speechEmb(std::int64_t(drawn[k]), c) + ChatterboxTestModels::speechPos(std::int64_t(k) + 1, c);
            }
            platform::writeFloats(*embeds, row);
            curLen->setValue(0, double(h + std::int64_t(k)));
            const auto outputs = models->decode.prediction(platform::DictionaryFeatureProvider({{"inputs_embeds", embeds}, {"cur_len", curLen}}), *state);
            steps.push_back(platform::readFloats(*outputs.requiredFeature("logits")));
        }
        return steps;
    };
    const auto first = decodeAll();
    for (std::size_t k = 0; k < first.size(); ++k) EXPECT_LT(worst(first[k], k + 1), 1e-4) << "step " << k;
    state->reset();
    // Compared exactly, without the tolerance used against numpy, because the same program is
    // given the same inputs twice. The second call also refills the caches from the prefill.
    EXPECT_EQ(decodeAll(), first) << "a reset state decodes as a new one";
}

// The audio stage: the flow ("tokens" [1, 15], "token_len", "prompt_len", "prompt_feat" [1, 30,
// 80], "embedding" [1, 192], "z" [1, 80, 30] to "mel": two frames a token from an embedding,
// the prompt's frames, the speaker, tanh, plus a share of the noise) and the vocoder ("mel",
// "phase_vec" [1, 9, 1], "noise" [1, 9, 14400] to "audio": 480 samples a frame), run by
// ChatterboxAudioStage::runFlow and runVocoder; numpy recomputes both from what they were
// given, and the stage over models answering numpy's outputs gives the same samples.
void writeCbxAudioStage(const std::filesystem::path& folder, miltest::NamedWeights& w, const ChatterboxDimensions& dims) {
    // The shapes are fixed and have to agree: 15 tokens of 160 values make 30 frames of 80
    // channels. No operation reads token_len or prompt_len, and the oracle leaves them out as
    // well.
    miltest::FamilyBundle flow;
    flow.program.input("tensor<int32, [1, 15]>", "tokens")
        .input("tensor<int32, [1]>", "token_len")
        .input("tensor<int32, [1]>", "prompt_len")
        .input("tensor<fp32, [1, 30, 80]>", "prompt_feat")
        .input("tensor<fp32, [1, 192]>", "embedding")
        .input("tensor<fp32, [1, 80, 30]>", "z")
        .op("tensor<fp32, [1, 15, 8]> e = gather(x = " + flow.weight(w.add("flowTokens", {dims.outputVocabSize, 8}, 1.0f)) +
            ", indices = tokens, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, 15, 160]> up = linear(x = e, weight = " + flow.weight(w.add("flowUp", {160, 8}, 0.5f)) + ")")
        .op("tensor<fp32, [1, 30, 80]> frames = reshape(x = up, shape = tensor<int32, [3]>([1, 30, 80]))")
        .op("tensor<fp32, [1, 30, 80]> prompt = mul(x = prompt_feat, y = fp32(0.5))")
        .op("tensor<fp32, [1, 80]> speaker = linear(x = embedding, weight = " + flow.weight(w.add("flowSpeaker", {80, 192}, 0.1f)) + ")")
        .op("tensor<fp32, [1, 1, 80]> speaker1 = expand_dims(x = speaker, axes = tensor<int32, [1]>([1]))")
        .op("tensor<fp32, [1, 30, 80]> m0 = add(x = frames, y = prompt)")
        .op("tensor<fp32, [1, 30, 80]> m1 = add(x = m0, y = speaker1)")
        .op("tensor<fp32, [1, 30, 80]> m2 = tanh(x = m1)")
        .op("tensor<fp32, [1, 80, 30]> m3 = transpose(x = m2, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 80, 30]> zs = mul(x = z, y = fp32(0.3))")
        .op("tensor<fp32, [1, 80, 30]> mel = add(x = m3, y = zs)")
        .output("mel");
    flow.write(folder / ModelNames::Chatterbox::flowFile);

    // Each frame becomes 480 samples, so 30 frames give the 14,400 that the noise input also
    // spans. The phases are summed to one offset and the noise is averaged over its nine channels,
    // so all three inputs reach the audio.
    miltest::FamilyBundle vocoder;
    vocoder.program.input("tensor<fp32, [1, 80, 30]>", "mel")
        .input("tensor<fp32, [1, 9, 1]>", "phase_vec")
        .input("tensor<fp32, [1, 9, 14400]>", "noise")
        .op("tensor<fp32, [1, 30, 80]> m = transpose(x = mel, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 30, 480]> s0 = linear(x = m, weight = " + vocoder.weight(w.add("voice", {480, 80}, 0.2f)) +
            ", bias = " + vocoder.weight(w.add("voiceBias", {480}, 0.1f)) + ")")
        .op("tensor<fp32, [1, 14400]> s = reshape(x = s0, shape = tensor<int32, [2]>([1, 14400]))")
        .op("tensor<fp32, [1]> phase = reduce_sum(x = phase_vec, axes = tensor<int32, [2]>([1, 2]), keep_dims = bool(false))")
        .op("tensor<fp32, [1]> phase1 = mul(x = phase, y = fp32(0.05))")
        .op("tensor<fp32, [1, 14400]> n = reduce_mean(x = noise, axes = tensor<int32, [1]>([1]), keep_dims = bool(false))")
        .op("tensor<fp32, [1, 14400]> n1 = mul(x = n, y = fp32(0.01))")
        .op("tensor<fp32, [1, 14400]> a0 = add(x = s, y = phase1)")
        .op("tensor<fp32, [1, 14400]> a1 = tanh(x = a0)")
        .op("tensor<fp32, [1, 14400]> a2 = mul(x = a1, y = fp32(0.5))")
        .op("tensor<fp32, [1, 14400]> audio = add(x = a2, y = n1)")
        .output("audio");
    vocoder.write(folder / ModelNames::Chatterbox::vocoderFile);
}

// The keys join stage, call number, direction and feature, so flow_0_in_z is the noise given to
// the flow's first prediction. The vocoder part starts from the recorded mel and not from the one
// computed above it, which keeps an error in the flow out of the vocoder's comparison. Indexing
// with None restores the batch axis.
constexpr const char* cbxAudioOracle = R"(
w = inputs
p = 'flow_0_in_'
frames = (w['flowTokens'][inputs[p + 'tokens'][0].astype(int)] @ w['flowUp'].T).reshape(30, 80)
mel = np.tanh(frames + 0.5 * inputs[p + 'prompt_feat'][0] + w['flowSpeaker'] @ inputs[p + 'embedding'][0]).T + 0.3 * inputs[p + 'z'][0]
outputs['flow_0_out_mel'] = mel[None]
p = 'vocoder_0_in_'
s = (inputs[p + 'mel'][0].T @ w['voice'].T + w['voiceBias']).reshape(-1)
audio = 0.5 * np.tanh(s + 0.05 * inputs[p + 'phase_vec'].sum()) + 0.01 * inputs[p + 'noise'][0].mean(0)
outputs['vocoder_0_out_audio'] = audio[None]
)";

// The stage runs three times: over the bundles, over models that record their inputs and outputs,
// and over models that answer with numpy's results.
TEST(ChatterboxBundleConformance, TheAudioStageVoicesAsOverNumpysOutputs) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto dims = testing::smallChatterboxDimensions();
    miltest::NamedWeights weights;
    writeCbxAudioStage(folder / "program", weights, dims);
    ChatterboxTables::Voice voice;
    // Three prompt tokens go with six feature rows, two frames for each token. Together with the
    // eight speech tokens below they make 11, within the flow's 15.
    voice.promptTokens = {4, 17, 9};
    voice.promptFeat = {.rows = 6, .cols = dims.melChannels, .values = miltest::randomValues(std::size_t(6 * dims.melChannels), 71)};
    voice.embedding = miltest::randomValues(std::size_t(dims.speakerEmbeddingSize), 72);
    const std::vector<std::int64_t> speech{3, 30, 12, 7, 25, 1, 38, 19};
    // Loads the models from the given folder and starts from the same seed each time. The flow and
    // the vocoder share one generator, so their order decides which random numbers each receives.
    const auto voiced = [&](const std::filesystem::path& models) {
        const auto flow = platform::Model::load(models / ModelNames::Chatterbox::flowFile);
        const auto vocoder = platform::Model::load(models / ModelNames::Chatterbox::vocoderFile);
        SplitMix64 rng(5);
        const auto mel = ChatterboxAudioStage::runFlow(flow, voice, speech, rng, dims);
        return ChatterboxAudioStage::runVocoder(vocoder, *mel, std::int64_t(voice.promptTokens.size()), 2 * std::int64_t(speech.size()), rng, dims);
    };
    const auto samples = voiced(folder / "program");
    // Only the new speech is returned, without the prompt: 8 tokens * 2 frames * 480 samples =
    // 7,680.
    ASSERT_EQ(samples.size(), 2 * speech.size() * 480);

    miltest::StageCheck check("conformance-chatterbox-audio", folder / "program",
                              {{"flow", ModelNames::Chatterbox::flowFile}, {"vocoder", ModelNames::Chatterbox::vocoderFile}});
    // Recording must not change the result, or the recorded inputs would describe a different run.
    EXPECT_EQ(voiced(check.record(folder / "recorded")), samples);
    // The weights are merged with the recorded inputs, because the oracle looks up both in one
    // dictionary.
    const auto expected = miltest::runPython(cbxAudioOracle, check.recordedInputs(weights.arrays));
    check.expectOutputsNear(expected, 1e-4);
    // With numpy's outputs in place of the models' own, this comparison covers what the stage does
    // around the predictions.
    miltest::expectSamplesNear(samples, voiced(check.replay(folder / "replayed", expected)), 1e-4);
}

// The same flow and vocoder as the cached repository's, loaded by ChatterboxManager and run
// after its token decoder (the kit's, scripted): the manager speaks what numpy makes of the
// inputs it gave them.
TEST(ChatterboxBundleConformance, TheManagerVoicesItsTokensThroughTheCachedFlowAndVocoder) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto dims = testing::smallChatterboxDimensions();
    ChatterboxTestModels kit(dims);
    kit.script().tokens = {5, 17, 9, 30};
    kit.script().silentAlignment = true;
    // Kept relative, so that the same path can be joined to the program, recorded and replayed
    // folders.
    const std::filesystem::path repo = "chatterbox-multilingual";
    kit.writeRepository(folder / "program" / repo);
    // Only the flow and the vocoder are replaced; the kit's scripted prefill and decode stay in
    // the repository.
    for (const auto file : {ModelNames::Chatterbox::flowFile, ModelNames::Chatterbox::vocoderFile})
        std::filesystem::remove_all(folder / "program" / repo / std::string(file));
    miltest::NamedWeights weights;
    writeCbxAudioStage(folder / "program" / repo, weights, dims);
    // Each call builds a new manager over the given folder and repeats the same request, so the
    // runs differ only in the flow and vocoder behind them.
    const auto speak = [&](const std::filesystem::path& models) {
        ChatterboxManager manager({.directory = models, .dimensions = dims});
        return manager.synthesize("a", "en", {}, 77).samples;
    };
    const auto samples = speak(folder / "program");
    // Checked straight after the first run, before the later ones add to the count. A single
    // prefill call shows that the scripted decoder supplied the tokens.
    ASSERT_EQ(kit.record().prefillCalls, 1);
    ASSERT_EQ(kit.record().flowCalls, 0) << "the bundles, not the kit's flow, ran";

    miltest::StageCheck check("conformance-chatterbox-manager", folder / "program",
                              {{"flow", repo / ModelNames::Chatterbox::flowFile}, {"vocoder", repo / ModelNames::Chatterbox::vocoderFile}});
    EXPECT_EQ(speak(check.record(folder / "recorded")), samples);
    // The oracle computes only call 0 of each stage, so a second prediction would go unchecked.
    ASSERT_EQ(check.predictions("flow"), 1u);
    ASSERT_EQ(check.predictions("vocoder"), 1u);
    // The flow was given the voice's prompt tokens (7, 8, 9) and the four the decoder made.
    const auto given = check.recordedInputs();
    const auto& tokens = given.at("flow_0_in_tokens").values;
    // Guards the range of seven taken below. The length is checked separately: 3 prompt tokens and
    // 4 decoded ones make a token_len of 7.
    ASSERT_GE(tokens.size(), 7u);
    EXPECT_EQ(std::vector<float>(tokens.begin(), tokens.begin() + 7), (std::vector<float>{7, 8, 9, 5, 17, 9, 30}));
    EXPECT_EQ(given.at("flow_0_in_token_len").values, std::vector<float>{7.0f});
    const auto expected = miltest::runPython(cbxAudioOracle, check.recordedInputs(weights.arrays));
    check.expectOutputsNear(expected, 1e-4);
    miltest::expectSamplesNear(samples, speak(check.replay(folder / "replayed", expected)), 1e-4);
}

}  // namespace
}  // namespace sonavel
