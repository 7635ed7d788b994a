// Pocket TTS's stateful flow model on an ML Program bundle: "prefill" (blocks of 256
// conditioning rows written at the position) and "generate" (one latent a step, the flow
// head fused: latent_init plus a projection of the hidden state, and the end-of-speech
// logit) sharing the fp16 key and value caches k_cache<l> / v_cache<l> [1, 512, 2, 4] of a
// two-layer transformer, with random weights from fixed seeds, run by a stateful session
// (voice prefill, a reset to the voice's snapshot for every text, the frame loop with its
// noise, end of speech and tail) against numpy running the same layers with explicit caches.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-session.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-models.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-tokenizer.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-text-chunking.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// The oracle script below repeats these sizes as plain numbers: 2 layers, 512 positions, blocks of
// 256, latents of 32, and 2 heads of 4 values. A change to one of them here needs the same change
// there.
constexpr int pkxLayers = 2, pkxPositions = 512, pkxBlock = int(PocketTtsConstants::condPrefillMaxTokens), pkxWidth = 1024;
// Token ids index the rows of the embedding table, so the ids of the test's texts must stay below
// 600.
constexpr int pkxLatent = int(PocketTtsConstants::latentDim), pkxVocabulary = 600;
constexpr miltest::TransformerShape pkxShape{.model = 32, .heads = 2, .headSize = 4, .hidden = 64, .cache = pkxPositions};
// Seeds both the session and the copy of its noise handed to the oracle. The two sides compare
// only while they share this seed and the temperature below.
constexpr std::uint64_t pkxSeed = 21;
constexpr float pkxTemperature = 0.7f;

// Has to describe the state tensors that writePkxStateModel declares, as the session gets its
// cache sizes from here.
PocketTtsCacheGeometry pkxGeometry() {
    return {.positions = pkxPositions, .heads = pkxShape.heads, .headDim = pkxShape.headSize, .embeddingDim = pkxWidth, .layers = pkxLayers};
}

// One layer over rows of in [1, length, model] at the position "start" (int32 [1]): their keys
// and values written into the layer's state caches [1, 512, heads, headSize] (extended by the
// rows first, so a block running past the end keeps what fits), then attended as read back,
// each row up to its own position ("mask", [length, 512]).
void pkxLayer(miltest::FamilyBundle& bundle, miltest::TransformerWriter& writer, int layer, const std::string& in, const std::string& out, int length) {
    const auto& s = pkxShape;
    // Keeps the value names of the layers apart within a function. The oracle builds the same
    // "l0_" and "l1_" prefixes to find the layer's weights.
    const auto p = fmt::format("l{}_", layer);
    writer.projections(p, in, length);
    // The type in the cache's layout, with positions on axis 1 and heads after them. The
    // projections come with heads first, hence the transposes on the way in and out.
    const auto rows = [&](const char* type, int count) { return fmt::format("tensor<{}, [1, {}, {}, {}]>", type, count, s.heads, s.headSize); };
    for (const char* name : {"k", "v"}) {
        const auto state = fmt::format("{}_cache{}", name, layer);
        // The new rows are appended just to make room: the tensor grows to 512 + length, is
        // updated at row_begin, then cut back to 512. A block of 256 at position 400 thus writes
        // rows 400 to 655 of 768, and rows 400 to 511 survive. The state is read again after the
        // write so that attention sees this call's own rows, already rounded to fp16; the oracle
        // rounds its caches in the same way.
        bundle.program.op(fmt::format("{} {}{}p = transpose(x = {}{}t, perm = {})", rows("fp32", length), p, name, p, name, miltest::intsLiteral({0, 2, 1, 3})))
            .op(fmt::format("{} {}{}16 = cast(x = {}{}p, dtype = string(\"fp16\"))", rows("fp16", length), p, name, p, name))
            .op(fmt::format("{} {}{}r = read_state(input = {})", rows("fp16", pkxPositions), p, name, state))
            .op(fmt::format("{} {}{}x = concat(values = ({}{}r, {}{}16), axis = int32(1), interleave = bool(false))", rows("fp16", pkxPositions + length), p,
                            name, p, name, p, name))
            .op(fmt::format("{} {}{}u = slice_update(x = {}{}x, update = {}{}16, begin = row_begin, end = row_end)", rows("fp16", pkxPositions + length), p,
                            name, p, name, p, name))
            .op(fmt::format("{} {}{}w = slice_by_index(x = {}{}u, begin = {}, end = {})", rows("fp16", pkxPositions), p, name, p, name,
                            miltest::intsLiteral({0, 0, 0, 0}), miltest::intsLiteral({1, pkxPositions, s.heads, s.headSize})))
            .op(fmt::format("write_state(data = {}{}w, input = {})", p, name, state))
            .op(fmt::format("{} {}{}a16 = read_state(input = {})", rows("fp16", pkxPositions), p, name, state))
            .op(fmt::format("{} {}{}a32 = cast(x = {}{}a16, dtype = string(\"fp32\"))", rows("fp32", pkxPositions), p, name, p, name))
            .op(fmt::format("tensor<fp32, [1, {}, {}, {}]> {}{}all = transpose(x = {}{}a32, perm = {})", s.heads, pkxPositions, s.headSize, p, name, p, name,
                            miltest::intsLiteral({0, 2, 1, 3})));
    }
    // Keys and values span all 512 positions whatever has been filled. The mask alone keeps out
    // rows that are still zero or left over from an earlier padded block.
    bundle.program.op(fmt::format("tensor<fp32, [1, {}, {}, {}]> {}a = scaled_dot_product_attention(query = {}qt, key = {}kall, value = {}vall, attn_mask = mask)",
                                  s.heads, length, s.headSize, p, p, p, p));
    writer.attentionOutput(p, p + "a", in, p + "r1", length);
    writer.feedForward(p, p + "r1", out, length);
}

// The begin and end of the rows at "start", and the mask of rows from there.
void pkxRows(miltest::FamilyBundle& bundle, int length) {
    // Defines row_begin, row_end and mask, the names pkxLayer refers to, so it must run before the
    // first layer of each function. With length 1 at position 6, row_begin is {0, 6, 0, 0},
    // row_end is {1, 7, 2, 4}, and the mask row is true for keys 0 to 6.
    const auto& s = pkxShape;
    // The position arrives as a float tensor, while the slice bounds and the comparison work on
    // int32.
    bundle.program.op("tensor<int32, [1]> start = cast(x = position, dtype = string(\"int32\"))")
        .op(fmt::format("tensor<int32, [1]> stop = add(x = start, y = int32({}))", length))
        .op(fmt::format("tensor<int32, [4]> row_begin = concat(values = ({}, start, {}), axis = int32(0), interleave = bool(false))", miltest::intsLiteral({0}),
                        miltest::intsLiteral({0, 0})))
        .op(fmt::format("tensor<int32, [4]> row_end = concat(values = ({}, stop, {}), axis = int32(0), interleave = bool(false))", miltest::intsLiteral({1}),
                        miltest::intsLiteral({s.heads, s.headSize})))
        .op(fmt::format("tensor<int32, [{0}]> offsets = range_1d(end = int32({0}), start = int32(0), step = int32(1))", length))
        .op(fmt::format("tensor<int32, [{}]> row_positions = add(x = offsets, y = start)", length))
        .op(fmt::format("tensor<int32, [{}, 1]> query_positions = expand_dims(x = row_positions, axes = {})", length, miltest::intsLiteral({1})))
        .op(fmt::format("tensor<int32, [{0}]> key_positions = range_1d(end = int32({0}), start = int32(0), step = int32(1))", pkxPositions))
        .op(fmt::format("tensor<bool, [{}, {}]> mask = less_equal(x = key_positions, y = query_positions)", length, pkxPositions));
}

// Writes both functions into one bundle. They are built from the same layers and weight names, so
// what prefill leaves in the caches is what generate expects to read; a change to a layer must
// reach both, and the oracle too.
void writePkxStateModel(const std::filesystem::path& bundlePath, miltest::NamedWeights& weights) {
    const auto& s = pkxShape;
    miltest::FamilyBundle bundle;
    bundle.program = miltest::ProgramBuilder("ios18", "prefill");
    const std::string state = fmt::format("state<tensor<fp16, [1, {}, {}, {}]>>", pkxPositions, s.heads, s.headSize);
    // Called once per function, because each one declares its own inputs. Names and types must
    // agree between the two for one set of caches to serve both.
    const auto states = [&] {
        for (int layer = 0; layer < pkxLayers; ++layer) bundle.program.input(state, fmt::format("k_cache{}", layer)).input(state, fmt::format("v_cache{}", layer));
    };
    miltest::TransformerWriter writer(bundle, weights, s);
    states();
    bundle.program.input(fmt::format("tensor<fp32, [1, {}, {}]>", pkxBlock, pkxWidth), "conditioning")
        .input("tensor<fp32, [1]>", "valid_len")
        .input("tensor<fp32, [1]>", "position");
    pkxRows(bundle, pkxBlock);
    // Narrows a conditioning row from 1024 values to the model's 32. It has no bias, unlike the
    // projection of the latent in generate.
    bundle.program.op(fmt::format("tensor<fp32, [1, {}, {}]> x = linear(x = conditioning, weight = {})", pkxBlock, s.model,
                                  bundle.weight(weights.add("condIn", {s.model, pkxWidth}, 0.05f))));
    // Names the current layer's input: the chain runs from x through y0 to y1. In prefill y1 leads
    // nowhere, since the block's lasting effect is what the layers write to the caches.
    std::string in = "x";
    for (int layer = 0; layer < pkxLayers; ++layer) {
        pkxLayer(bundle, writer, layer, in, fmt::format("y{}", layer), pkxBlock);
        in = fmt::format("y{}", layer);
    }
    // Moves on by the valid rows, not by 256. With 6 valid rows the block still writes rows 6 to
    // 255, but a next call at position 6 overwrites them from there, and until then the mask hides
    // them from earlier positions.
    bundle.program.op("tensor<fp32, [1]> new_position = add(x = position, y = valid_len)").output("new_position");

    // Starts the second function, to which the following inputs, operations and outputs belong.
    // Names such as start, x and y0 can be used again because each function has its own scope.
    bundle.program.function("ios18", "generate");
    states();
    bundle.program.input(fmt::format("tensor<fp32, [1, 1, {}]>", pkxLatent), "sequence")
        .input(fmt::format("tensor<fp32, [1, {}]>", pkxLatent), "latent_init")
        .input("tensor<fp32, [1]>", "position");
    // One row per call, so the mask is a single line that reaches back over the voice, the text
    // and the latents so far.
    pkxRows(bundle, 1);
    bundle.program.op(fmt::format("tensor<fp32, [1, 1, {}]> x = linear(x = sequence, weight = {}, bias = {})", s.model,
                                  bundle.weight(weights.add("seqIn", {s.model, pkxLatent}, 0.5f)), bundle.weight(weights.add("seqBias", {s.model}, 0.5f))));
    in = "x";
    for (int layer = 0; layer < pkxLayers; ++layer) {
        pkxLayer(bundle, writer, layer, in, fmt::format("y{}", layer), 1);
        in = fmt::format("y{}", layer);
    }
    // Lowers each end-of-speech logit by 7. This has to happen before the bias is written to the
    // bundle and before the test copies the weights for the oracle, or the two sides would stop at
    // different frames.
    auto& eosBias = weights.add("eosBias", {1}, 0.1f);
    eosBias.values[0] -= 7.0f;
    // The normalised last row feeds two heads: a projection added to latent_init, which gives the
    // latent, and a single logit for the end of speech. The oracle computes the same from h as z +
    // h · flow and h · eos + eosBias.
    bundle.program.op(fmt::format("tensor<fp32, [1, 1, {}]> n = layer_norm(x = {}, axes = {}, epsilon = fp32(1e-05))", s.model, in, miltest::intsLiteral({-1})))
        .op(fmt::format("tensor<fp32, [1, {}]> hidden = reshape(x = n, shape = {})", s.model, miltest::intsLiteral({1, s.model})))
        .op(fmt::format("tensor<fp32, [1, {}]> flow = linear(x = hidden, weight = {})", pkxLatent, bundle.weight(weights.add("flow", {pkxLatent, s.model}, 0.3f))))
        .op(fmt::format("tensor<fp32, [1, {}]> latent_final = add(x = latent_init, y = flow)", pkxLatent))
        .op(fmt::format("tensor<fp32, [1, 1]> is_eos = linear(x = hidden, weight = {}, bias = {})", bundle.weight(weights.add("eos", {1, s.model}, 0.6f)),
                        bundle.weight(eosBias)))
        .output("latent_final")
        .output("is_eos");
    bundle.write(bundlePath);
}

// The session's loop over the same layers: the voice (the bos row and the prompt) prefilled
// from 0; for every text the caches as the voice left them, its rows prefilled, then one
// latent a step from the bos embedding, each fed back, until the frame budget, or the tail's
// end after the first end-of-speech logit above the threshold.
constexpr const char* pkxOracle = R"(
w = inputs
H, P, threshold = 2, 512, float(inputs['threshold'][0])
noise = inputs['noise'].reshape(-1, 32).astype(np.float64)
kc = np.zeros((2, P, H, 4)); vc = np.zeros_like(kc)
def rows(x, start):
    T = x.shape[0]
    mask = np.arange(P)[None, :] <= (start + np.arange(T))[:, None]
    for l in range(2):
        p = 'l%d_' % l
        h = _ln(x)
        q, k, v = (_heads(w, p + n, h, H) for n in 'qkv')
        kc[l, start:start + T] = k.transpose(1, 0, 2).astype(np.float16)
        vc[l, start:start + T] = v.transpose(1, 0, 2).astype(np.float16)
        a = _attend(q, kc[l].transpose(1, 0, 2), vc[l].transpose(1, 0, 2), mask)
        x = feed_forward(w, p, _output(w, p, x, a))
    return x
def prefill(conditioning, start):
    for b in range(0, conditioning.shape[0], 256):
        rows(conditioning[b:b + 256].astype(np.float64) @ w['condIn'].astype(np.float64).T, start + b)
    return start + conditioning.shape[0]
voice = np.concatenate([inputs['bos_before_voice'][None], inputs['prompt']])
voice_end = prefill(voice, 0)
voice_k, voice_v = kc.copy(), vc.copy()
latents, eos_steps, margins, drawn = [], [], [], 0
for c in range(int(inputs['texts'][0])):
    kc[:], vc[:] = voice_k, voice_v
    ids = inputs['ids%d' % c].astype(np.int64)
    pos = prefill(inputs['table'][ids], voice_end)
    budget, tail = min(P - pos, int(inputs['budget%d' % c][0])), int(inputs['tail%d' % c][0])
    sequence, eos = inputs['bos'].astype(np.float64), -1
    for step in range(budget):
        z = noise[drawn]; drawn += 1
        x = rows((sequence @ w['seqIn'].astype(np.float64).T + w['seqBias'])[None], pos)[0]
        pos += 1
        h = _ln(x[None])[0]
        latent = z + h @ w['flow'].astype(np.float64).T
        logit = float(h @ w['eos'].astype(np.float64)[0] + w['eosBias'][0])
        margins.append(abs(logit - threshold))
        if eos < 0 and logit > threshold: eos = step
        elif eos >= 0 and step >= eos + tail: break
        latents.append(latent)
        sequence = latent
    eos_steps.append(eos)
outputs['latents'] = np.array(latents, dtype=np.float32)
outputs['eos'] = np.array(eos_steps, dtype=np.float32)
outputs['margin'] = np.array([min(margins)], dtype=np.float32)
)";

// Builds the bundle, computes the expected latents in numpy from the same weights, ids and noise,
// then runs a real session and compares frame by frame. The audio decoder passes the latents
// through to its samples, which makes them visible in the session's output.
TEST(PocketTtsBundleConformance, AStatefulSessionSpeaksTheNumpyFlowModelsLatentsWithExplicitCaches) {
    // Has to come before the loads below, which need a backend for the ML Program bundle.
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    const auto bundle = folder / std::string(ModelNames::PocketTTS::pocketStateFile);
    writePkxStateModel(bundle, weights);
    // Loads the same bundle twice, each time bound to one of its functions.
    const PocketTtsStateModels models{platform::Model::load(bundle, {.functionName = std::string(ModelNames::PocketTTS::StateFunction::prefill)}),
                                      platform::Model::load(bundle, {.functionName = std::string(ModelNames::PocketTTS::StateFunction::generate)})};

    // These arrays are added to the weights so that the oracle finds them by name. Each add
    // therefore has to come before the copy into inputs further down.
    const auto& bos = weights.add("bos", {pkxLatent}, 1.0f).values;
    const auto& table = weights.add("table", {pkxVocabulary, pkxWidth}, 1.0f).values;
    const auto& bosBeforeVoice = weights.add("bos_before_voice", {pkxWidth}, 1.0f).values;
    const auto constants = std::make_shared<PocketTtsConstantsBundle>(
        PocketTtsConstantsBundle{bos, table, SentencePieceTokenizer(testing::englishSentencePieceModel(folder.path())), bosBeforeVoice});
    PocketTtsVoiceData voice;
    // Five rows of 1024 values. The session puts the bos_before_voice row in front, so the voice
    // fills positions 0 to 5.
    voice.promptLength = 5;
    voice.audioPrompt = weights.add("prompt", {voice.promptLength, pkxWidth}, 1.0f).values;
    const auto mimi = testing::loadedModel(folder.path(), "mimi_decoder", testing::countingMimiDecoder());
    const auto mimiKeys = PocketTtsMimiKeys::discover(mimi);

    const std::vector<std::string> texts = {"Yes, we walked home along the river.", "It was late."};
    // A copy, taken after the last add; the entries per text and the scalars go into it and leave
    // the weights alone.
    auto inputs = weights.arrays;
    const auto scalar = [](float value) { return miltest::Array{.shape = {1}, .values = {value}}; };
    for (std::size_t c = 0; c < texts.size(); ++c) {
        // The ids come from the synthesizer's own normalising and tokenizer, so this test compares
        // the model and the frame loop, not the text handling.
        const auto normalized = PocketTtsSynthesizer::normalizeText(texts[c], false, PocketTtsLanguage::english);
        const auto ids = constants->tokenizer.encode(normalized.text);
        inputs[fmt::format("ids{}", c)] = {.shape = {std::int64_t(ids.size())}, .values = std::vector<float>(ids.begin(), ids.end())};
        // Estimated from the text as given, not from the normalised one. The oracle also caps it
        // at the positions left in the cache.
        inputs[fmt::format("budget{}", c)] = scalar(float(PocketTtsSynthesizer::estimateMaxFrames(texts[c])));
        // Counts from the step whose logit first passes the threshold, that step included: with a
        // tail of 3 and an end at step 10, the latents of steps 10, 11 and 12 are kept and step 13
        // stops.
        inputs[fmt::format("tail{}", c)] = scalar(float(normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection));
    }
    inputs["texts"] = scalar(float(texts.size()));
    inputs["threshold"] = scalar(PocketTtsConstants::eosThreshold);
    // The session's noise stream, drawn as it draws it.
    SeededRNG rng(pkxSeed);
    // Room for 400 steps over all the texts, as the stream runs on from one text to the next. The
    // step that ends a tail also uses up a row without giving a latent. More than 400 steps would
    // make the oracle index past its noise.
    std::vector<float> noise(400 * pkxLatent);
    fillFlowNoise(rng, pkxTemperature, noise);
    inputs["noise"] = {.shape = {std::int64_t(noise.size())}, .values = noise};
    // The shared script goes first because pkxOracle calls its helpers, such as _ln, _heads and
    // _attend.
    const auto expected = miltest::runPython(std::string(miltest::transformerOracle) + pkxOracle, inputs);
    // The margin is the smallest distance of a logit from the threshold over all steps. If it were
    // tiny, rounding in fp16 and fp32 against numpy's float64 could end the speech at another
    // frame.
    ASSERT_GT(expected.at("margin").values[0], 1e-3f) << "an end-of-speech logit lies at the threshold: choose other seeds";
    // The oracle reports -1 for a text that used up its budget. At least one real end is needed,
    // or the tail would go untested.
    ASSERT_TRUE(std::any_of(expected.at("eos").values.begin(), expected.at("eos").values.end(), [](float step) { return step >= 0; }))
        << "no text ends its speech: choose other seeds";
    const auto& latents = expected.at("latents");

    // Makes a new session on the same loaded models at each call, with the same voice and seed.
    // Both texts are queued before finish, and drain gathers their frames into one list.
    const auto speak = [&] {
        PocketTtsSession session(PocketTtsSession::StateModels{models, voice, PocketTtsSynthesizer::loadMimiInitialState(folder / "none", mimiKeys), constants,
                                                               mimi, mimiKeys, pkxTemperature, pkxGeometry()},
                                 pkxSeed, PocketTtsLanguage::english, PocketTtsConstants::maxTokensPerChunk);
        // The five prompt rows plus the bos row: the first text starts at position 6.
        EXPECT_EQ(session.voiceCachePosition(), voice.promptLength + 1);
        session.start();
        for (const auto& text : texts) session.enqueue(text);
        session.finish();
        return session.frames().drain();
    };
    const auto frames = speak();
    // Stops the test on a mismatch, because the loop indexes the latents by frame. An equal count
    // also shows that both sides ended each text alike or made up for it, so the values below
    // still matter.
    ASSERT_EQ(std::int64_t(frames.size()), latents.shape[0]);
    // The counting decoder's samples are the latent plus the frame's number in the session.
    for (std::size_t f = 0; f < frames.size(); ++f) {
        // Both texts are short enough to stay in one chunk, as the oracle assumes when it prefills
        // each text's ids in a single pass.
        EXPECT_EQ(frames[f].chunkCount, 1);
        // The first 32 samples of a frame carry its latent; the rest are not compared.
        const std::vector<float> heard(frames[f].samples.begin(), frames[f].samples.begin() + pkxLatent);
        std::vector<float> latent(latents.values.begin() + std::ptrdiff_t(f * pkxLatent), latents.values.begin() + std::ptrdiff_t((f + 1) * pkxLatent));
        // f counts from 0 and runs on across the two texts, so the decoder's count must not
        // restart with the second text.
        for (auto& value : latent) value += float(f);
        // A tolerance, since the model works in fp32 with fp16 caches and the oracle mostly in
        // float64.
        EXPECT_LT(miltest::maxDifference(heard, latent), 1e-4) << "frame " << f;
    }
    // Exact equality this time: the arithmetic is the same, so a difference would mean that
    // caches, noise or decoder state leaked from one session into the next.
    EXPECT_EQ(speak(), frames) << "a second session on the same models speaks alike";
}

}  // namespace
}  // namespace sonavel
