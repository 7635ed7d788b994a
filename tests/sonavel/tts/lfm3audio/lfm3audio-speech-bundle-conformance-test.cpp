// LFM3-Audio speech on ML Program bundles: the staged backbone and head of the recogniser's
// conformance test, the depth decoder (depth_in once a frame, depth_pass three times over
// its slot tables), the codebook embedding fed back and the codec in three call sizes, with
// random weights and tables from fixed seeds, loaded through LFM3AudioModels::load with
// speech and spoken by the manager, against numpy running the same networks, the seeded
// draw and the loop with its switches between audio frames and text, with explicit caches.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../asr/lfm3audio/lfm3audio-program-bundle.hpp"
#include "lfm3audio-speech-program-bundle.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-manager.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

constexpr std::uint64_t lsxSeed = 4;
constexpr int lsxMaxFrames = 12;

// After a frame of end-of-audio codes the letters a and b, then back to audio; the
// placeholders above them all.
testing::LFM3AudioProgramHead lsxHead(const std::filesystem::path& folder) {
    LFM3AudioFrame ended;
    ended.fill(LFM3AudioCodebook::endOfAudio);
    const LFM3AudioCodebookEmbedding codebook{LFM3AudioTables::mapped(folder / ModelNames::LFM3Audio::codebookFile, LFM3AudioSpeechModels::codebookBytes)};
    return {.favoured = {97, 98, 99, 100, 125012, 124900},
            .chain = {{97, 98}, {98, 125012}, {99, 100}, {100, 124900}},
            .rowChain = {{codebook.embed(ended), 97}},
            .pushed = {125031, 125032}};
}

// The speech runtime's loop over the oracle's networks.
constexpr const char* lsxOracle = R"(
w = inputs
prompt = [int(i) for i in inputs['prompt']]
seed, max_frames = int(inputs['seed'][0]), int(inputs['max_frames'][0])
placeholders, eos = {125031, 125032}, {124900, 125014}
counts = np.zeros(24204, dtype=np.int64)
depth_margins, hidden_rows, pass_logits = [], [], []
def embed_codes(codes):
    total = np.zeros(2048, dtype=np.float32)
    for c in range(12):
        total += codebook_rows([c * 2017 + codes[c]])[0].astype(np.float32)
    return half(total)
def pick(c, logits, noise):
    v = logits[c * 2017:(c + 1) * 2017].astype(np.float32)
    seen = counts[c * 2017:(c + 1) * 2017] >= 1
    v = np.where(seen, np.where(v >= 0, v / np.float32(1.1), v * np.float32(1.1)), v).astype(np.float32)
    threshold = np.sort(v)[::-1][127]
    score = np.where(v >= threshold, v + noise[c * 2017:(c + 1) * 2017].astype(np.float32), np.float32(-np.inf))
    top = np.sort(score)[::-1]
    depth_margins.append(top[0] - top[1])
    return int(np.argmax(score))
def depth(h, order, noise):
    hidden_rows.append(h)
    din = depth_in(w, h)
    codes, decided = [0] * 12, [False] * 12
    for p in range(3):
        rows = [c * 2017 + codes[c] if decided[c] else 24204 for c in range(12)]
        slots = half(din.astype(np.float32) + slot_rows(rows).astype(np.float32))
        logits = depth_pass(w, slots)
        pass_logits.append(logits)
        for k in order[4 * p:4 * p + 4]:
            codes[k] = pick(k, logits, noise)
            decided[k] = True
    return codes
def next_token(h):
    return choose(w, h, placeholders)
b = Backbone(w)
h = b.feed(embed(prompt))
spoken, frames, text, audio, finished, drawn, switches = [], 0, 0, True, False, 0, 0
while True:
    if audio:
        order, noise = draw(seed, drawn)
        drawn += 1
        codes = depth(h, order, noise)
        if 2016 in codes:
            rows, audio, switches = embed_codes([2016] * 12), False, switches + 1
        else:
            for c in range(12):
                counts[c * 2017 + codes[c]] += 1
            frames += 1
            spoken.append(codes)
            rows = embed_codes(codes)
        if frames >= max_frames or text > 256: break
        h = b.feed(rows[None])
        if not audio: token = next_token(h)
    else:
        if token in eos:
            finished = True
            break
        text += 1
        audio = token == 125012
        switches += int(audio)
        if frames >= max_frames or text > 256: break
        h = b.feed(embed([token]))
        if not audio: token = next_token(h)
outputs['samples'] = (codec(w, spoken) if spoken else np.zeros(0)).astype(np.float32)
outputs['frames'] = np.array([frames], dtype=np.float32)
outputs['finished'] = np.array([float(finished)], dtype=np.float32)
outputs['switches'] = np.array([switches], dtype=np.float32)
outputs['depth_margin'] = np.array([min(depth_margins)], dtype=np.float32)
outputs['hidden'] = np.array(hidden_rows, dtype=np.float32)
outputs['din'] = np.array([depth_in(w, h) for h in hidden_rows], dtype=np.float32).reshape(len(hidden_rows), -1)
outputs['logits'] = np.array(pass_logits, dtype=np.float32)
record_choices(outputs)
)";

TEST(LFM3AudioSpeechBundleConformance, SpeechEqualsTheNumpyNetworksAndLoopWithExplicitCaches) {
    namespace names = ModelNames::LFM3Audio;
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto program = folder / "program";
    miltest::NamedWeights weights;
    testing::writeLFM3AudioSpeechProgramBundle(program, weights);
    testing::writeLFM3AudioProgramBundle(program, weights, lsxHead(program));
    // The manager loads a copy whose head and depth decoder record what they are given.
    const std::filesystem::path head = names::compiledModelFile(names::head), depth = names::compiledModelFile(names::depthDecoder);
    miltest::FolderRecording recording(program, folder / "recorded", {{head, {}}, {depth, {"depth_in", "depth_pass"}}});
    LFM3AudioManager manager(LFM3AudioModels::load(folder / "recorded", LFM3AudioBackend::coreML, std::nullopt, true, {}, [] { return std::nullopt; }));

    const std::string text = "Hello there.", language = "English";
    LFM3AudioTokenizer tokenizer(program / names::tokenizerFile);
    const auto prompt = tokenizer.encode(LFM3AudioConfig::ttsPrompt(text, language, rawValue(LFM3AudioVoice::female)));
    auto inputs = weights.arrays;
    inputs["prompt"] = {.shape = {std::int64_t(prompt.size())}, .values = std::vector<float>(prompt.begin(), prompt.end())};
    inputs["seed"] = {.shape = {1}, .values = {float(lsxSeed)}};
    inputs["max_frames"] = {.shape = {1}, .values = {float(lsxMaxFrames)}};
    const auto expected = miltest::runPython(
        std::string(miltest::transformerOracle) + testing::lfm3AudioOracle(program) + testing::lfm3AudioSpeechOracle(program) + lsxOracle, inputs);
    ASSERT_GT(expected.at("depth_margin").values[0], 1e-3f) << "two codes' scores nearly tie: choose another seed";
    ASSERT_GT(expected.at("margin").values[0], 1e-3f) << "two top scores nearly tie: choose other weights";
    ASSERT_GT(expected.at("ruled").values[0], 0.0f) << "no placeholder ever leads: the suppression is not shown";
    ASSERT_GE(expected.at("switches").values[0], 2.0f) << "the speech never turns to text and back: choose another seed";
    ASSERT_GE(expected.at("frames").values[0], 3.0f) << "too few frames to show the codec's calls";

    std::vector<float> heard;
    const auto speak = [&] {
        heard.clear();
        return manager.synthesize(text, LFM3AudioVoice::female, language, lsxSeed, lsxMaxFrames,
                                  [&](const std::vector<float>& piece) { heard.insert(heard.end(), piece.begin(), piece.end()); });
    };
    const auto synthesis = speak();
    EXPECT_EQ(synthesis.frames, int(expected.at("frames").values[0]));
    EXPECT_EQ(synthesis.finished, expected.at("finished").values[0] == 1.0f);
    miltest::expectSamplesNear(synthesis.samples, expected.at("samples").values, 1e-4);
    EXPECT_EQ(heard, synthesis.samples) << "the pieces handed out make the whole waveform";

    // What the loop gave the depth decoder and the head: each hidden row (after the rounding
    // of both stages' rows) and the slots it made of it, each pass's scores (to 1e-4), and
    // the head's choices.
    const auto projected = recording[depth].predictions("depth_in");
    ASSERT_EQ(projected.size(), std::size_t(expected.at("hidden").shape[0]));
    for (std::size_t frame = 0; frame < projected.size(); ++frame) {
        SCOPED_TRACE(fmt::format("frame {}", frame));
        testing::expectHalvesNear(projected[frame].inputs.at("h").values, miltest::rowOf(expected.at("hidden"), frame), "hidden row", 2);
        testing::expectHalvesNear(projected[frame].outputs.at("din").values, miltest::rowOf(expected.at("din"), frame), "slot row", 3);
    }
    const auto passes = recording[depth].predictions("depth_pass");
    ASSERT_EQ(passes.size(), 3 * projected.size());
    for (std::size_t pass = 0; pass < passes.size(); ++pass) {
        EXPECT_LT(miltest::maxDifference(passes[pass].outputs.at("logits").values, miltest::rowOf(expected.at("logits"), pass)), 1e-4) << "pass " << pass;
    }
    testing::expectChoicesAsTheOracle(recording[head].predictions(), expected);

    // The codec task decodes the frames pending when it wakes, so the sizes of its calls, and
    // with them which rows a call reads back from its fp16 caches, may differ between runs.
    const auto again = speak();
    EXPECT_EQ(again.frames, synthesis.frames);
    EXPECT_LT(miltest::maxDifference(again.samples, synthesis.samples), 1e-5) << "a second synthesis with the seed, from reset states, is the same";
}

}  // namespace
}  // namespace sonavel
