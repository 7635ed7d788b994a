// The LFM3-Audio recogniser on ML Program bundles: the staged backbone (a global layer over
// its key/value cache state, written one-hot or at write_pos, and a sliding-window layer over
// its state of the last keys, rotated by their own tables and masked by mask_g / mask_s),
// the chunked top-k head over the whole vocabulary and the streaming encoder, with random
// weights from fixed seeds, loaded through LFM3AudioModels::load and transcribed by the
// manager, offline and live, against numpy running the same networks position by position
// with explicit caches.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lfm3audio-program-bundle.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-manager.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// Letters and the end ids: after the prompt's last id ("\n") the letters a, b, c, d, and the
// end; the placeholders lie above them all.
testing::LFM3AudioProgramHead lfxHead() {
    testing::LFM3AudioProgramHead head;
    for (std::int64_t id = 97; id <= 104; ++id) head.favoured.push_back(id);
    head.favoured.insert(head.favoured.end(), {124900, 125014});
    head.chain = {{10, 97}, {97, 98}, {98, 99}, {99, 100}, {100, 125014}, {101, 102}, {102, 103}, {103, 104}, {104, 125014}};
    head.pushed = {125031, 125032};
    return head;
}

// Rows of ids, each placeholder standing for the next audio row; what both loops give back.
constexpr const char* lfxRows = R"(
w = inputs
def ids(values):
    return [int(i) for i in values]
def rows_of(ids, audio):
    taken = iter(audio)
    return np.stack([next(taken) if i == 125031 else embed([i])[0] for i in ids])
)";

constexpr const char* lfxRecorded = R"(
outputs['tokens'] = np.array(tokens, dtype=np.float32)
outputs['audio'] = audio.astype(np.float32)
record_choices(outputs)
)";

// The manager's offline loop: the prompt's rows with the audio rows in place of its
// placeholders, then the greedy id a step, fed back, until an end id.
constexpr const char* lfxOffline = R"(
audio = encode(w, inputs['mel'], int(inputs['tokens_per_call'][0]))
suppress, eos = {125012, 125015, 125031, 125032}, {124900, 125014}
b = Backbone(w)
h = b.feed(np.concatenate([embed(ids(inputs['prefix'])), audio, embed(ids(inputs['suffix']))]))
tokens = []
while len(tokens) < 1024:
    token = choose(w, h, suppress)
    if token in eos: break
    tokens.append(token)
    h = b.feed(embed([token]))
outputs['ended'] = np.array([float(token in eos)], dtype=np.float32)
)";

// The live session: chunks of 12 audio rows from one encoder stream (the last chunk's rows
// what is left), each fed after the ids pending (the live prompt after a reset, else the
// chunk end that closed the chunk before), then the greedy ids until the chunk end or the
// chunk's limit; the last chunk also ends on an end id.
constexpr const char* lfxLive = R"(
audio = encode(w, inputs['mel'], 12)
full = int(inputs['full_chunks'][0])
chunks = [audio[12 * c:12 * c + 12] for c in range(full)] + [audio[12 * full:]]
placeholders = {125031, 125032}
b = Backbone(w)
tokens, pending, ended = [], [], []
for c, rows in enumerate(chunks):
    final = c == len(chunks) - 1
    if c % 31 == 0:
        b.reset()
        pending = ids(inputs['prompt'])
    if len(rows) == 0 and (not final or not pending): continue
    fed, pending = pending + [125031] * len(rows), []
    suppress = placeholders if final else placeholders | {125012, 125015, 124900, 125016, 124895}
    token = choose(w, b.feed(rows_of(fed, rows)), suppress)
    appended = 0
    while token != 125014:
        if final and token in (124900, 124895, 124899): break
        tokens.append(token)
        token = choose(w, b.feed(embed([token])), suppress)
        appended += 1
        if appended == (96 if final else 48): break
    ended.append(token)
    if not final: pending = [125014]
outputs['ended'] = np.array(ended, dtype=np.float32)
)";

// seconds of a gliding tone under noise.
std::vector<float> lfxAudio(double seconds) {
    std::vector<float> audio(std::size_t(seconds * 16000));
    const auto noise = miltest::randomValues(audio.size(), 31);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = double(i) / 16000;
        audio[i] = float(0.3 * std::sin(2 * M_PI * (180 + 90 * t) * t) + 0.05 * noise[i]);
    }
    return audio;
}

struct LfxCase {
    const char* name;
    double seconds;
    std::size_t tokensPerCall;  // of the offline function the segment needs
    std::size_t encoderCalls;
};

constexpr const char* lfxLivePrompt = "<|startoftext|><|im_start|>system\nPerform live ASR.<|im_end|>\n<|im_start|>assistant\n";

miltest::Array lfxIds(const std::vector<std::int32_t>& ids) {
    return {.shape = {std::int64_t(ids.size())}, .values = std::vector<float>(ids.begin(), ids.end())};
}

// The bundle written into "program", and loaded by the manager from "recorded", a copy whose
// head and encoder record what the manager's loop gave them and what they answered.
class LFM3AudioBundleConformance : public ::testing::Test {
protected:
    void SetUp() override {
        platform::registerMilProgramBackend();
        testing::writeLFM3AudioProgramBundle(folder / "program", weights, lfxHead());
        recording = std::make_unique<miltest::FolderRecording>(folder / "program", folder / "recorded",
                                                                  std::map<fs::path, std::vector<std::string>>{{head, {}}, {encoder, {"n12", "n96", "n375"}}});
        manager = std::make_unique<LFM3AudioManager>(
            LFM3AudioModels::load(folder / "recorded", LFM3AudioBackend::coreML, std::nullopt, false, {}, [] { return std::nullopt; }));
        tokenizer = std::make_unique<LFM3AudioTokenizer>(folder / "program" / ModelNames::LFM3Audio::tokenizerFile);
    }

    // The loop's script over the weights and these inputs; the choices' margins and the
    // suppression checked.
    std::map<std::string, miltest::Array> oracle(const char* loop, const std::map<std::string, miltest::Array>& with) {
        auto inputs = weights.arrays;
        inputs.insert(with.begin(), with.end());
        auto expected = miltest::runPython(
            std::string(miltest::transformerOracle) + testing::lfm3AudioOracle(folder / "program") + lfxRows + loop + lfxRecorded, inputs);
        EXPECT_GT(expected.at("margin").values[0], 1e-3f) << "two top scores nearly tie: choose other seeds";
        EXPECT_GT(expected.at("ruled").values[0], 0.0f) << "no placeholder ever leads: the suppression is not shown";
        return expected;
    }

    static std::vector<std::int32_t> tokensOf(const std::map<std::string, miltest::Array>& expected) {
        const auto& values = expected.at("tokens").values;
        return {values.begin(), values.end()};
    }

    // What the run gave the encoder and the head, against the oracle: the encoder's rows (the
    // real ones: every call's, the last call's first), and the head's choices.
    void expectRecordedAsTheOracle(const std::map<std::string, miltest::Array>& expected) const {
        std::vector<float> rows;
        for (const auto& call : (*recording)[encoder].predictions()) {
            const auto& emb = call.outputs.at("emb").values;
            rows.insert(rows.end(), emb.begin(), emb.end());
        }
        const auto& audio = expected.at("audio").values;
        ASSERT_GE(rows.size(), audio.size());
        rows.resize(audio.size());
        testing::expectHalvesNear(rows, audio, "audio rows", 1);
        testing::expectChoicesAsTheOracle((*recording)[head].predictions(), expected);
    }

    const fs::path head = ModelNames::LFM3Audio::compiledModelFile(ModelNames::LFM3Audio::head);
    const fs::path encoder = ModelNames::LFM3Audio::compiledModelFile(ModelNames::LFM3Audio::encoder);
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    std::unique_ptr<miltest::FolderRecording> recording;
    std::unique_ptr<LFM3AudioManager> manager;
    std::unique_ptr<LFM3AudioTokenizer> tokenizer;
};

TEST_F(LFM3AudioBundleConformance, TranscriptionEqualsTheNumpyNetworksWithExplicitCaches) {
    const auto prompt = LFM3AudioConfig::asrPrompt(std::nullopt);
    const auto prefix = tokenizer->encode(prompt.prefix), suffix = tokenizer->encode(prompt.suffix);
    for (const auto& c : {LfxCase{"one call of the 96-row function", 1.5, 96, 1},
                         LfxCase{"a full and a final call of the 375-row function", 32, 375, 2}}) {
        SCOPED_TRACE(c.name);
        const auto audio = lfxAudio(c.seconds);
        const auto mel = LFM3AudioLogMel()(audio);
        ASSERT_EQ(LFM3AudioEncoderPlanner(c.tokensPerCall).push(mel, true).size(), c.encoderCalls);
        const auto expected = oracle(lfxOffline, {{"mel", {.shape = {128, std::int64_t(mel.frames)}, .values = mel.data}},
                                                  {"tokens_per_call", {.shape = {1}, .values = {float(c.tokensPerCall)}}},
                                                  {"prefix", lfxIds(prefix)},
                                                  {"suffix", lfxIds(suffix)}});
        ASSERT_EQ(expected.at("ended").values[0], 1.0f) << "the transcript runs to the limit: choose other seeds";
        const auto tokens = tokensOf(expected);
        ASSERT_GE(tokens.size(), 4u) << "the transcript ends too soon to show anything";

        recording->clear();
        const auto transcription = manager->transcribe(std::span<const float>(audio));
        EXPECT_EQ(transcription.tokenCount, int(tokens.size()));
        EXPECT_EQ(transcription.text, platform::trimmingWhitespaceAndNewlines(tokenizer->decode(tokens, true)));
        EXPECT_EQ((*recording)[encoder].predictions(fmt::format("n{}", c.tokensPerCall)).size(), c.encoderCalls);
        expectRecordedAsTheOracle(expected);
        const auto again = manager->transcribe(std::span<const float>(audio));
        EXPECT_EQ(again.text, transcription.text) << "a second transcription, from a reset context, is the same";
        EXPECT_EQ(again.tokenCount, transcription.tokenCount);
    }
}

// Live: the 12-row encoder function carrying its caches from chunk to chunk, the 13-row
// prefill function the session prepares (a chunk end and 12 audio rows), and one context
// for all the chunks.
TEST_F(LFM3AudioBundleConformance, ALiveSessionEqualsTheNumpyNetworksChunkByChunk) {
    const auto audio = lfxAudio(2.5);
    const auto mel = LFM3AudioLogMel()(audio);
    ASSERT_NE(mel.frames % 96, 0u) << "a last chunk of no frames is another case";
    const auto expected = oracle(lfxLive, {{"mel", {.shape = {128, std::int64_t(mel.frames)}, .values = mel.data}},
                                           {"full_chunks", {.shape = {1}, .values = {float(mel.frames / 96)}}},
                                           {"prompt", lfxIds(tokenizer->encode(lfxLivePrompt))}});
    const auto& ended = expected.at("ended").values;
    ASSERT_EQ(ended.size(), 3u);
    ASSERT_EQ(std::count(ended.begin(), ended.end(), 125014.0f), 3) << "a chunk ran to its limit: choose other audio";
    const auto tokens = tokensOf(expected);
    ASSERT_GE(tokens.size(), 6u) << "the chunks say too little to show anything";

    const auto session = [&] {
        manager->startLiveTranscription();
        // In pieces that end inside frames and chunks.
        for (std::size_t at = 0; at < audio.size(); at += 7001) {
            manager->appendLiveAudio(std::span<const float>(audio).subspan(at, std::min<std::size_t>(7001, audio.size() - at)));
        }
        return manager->finishLiveTranscription();
    };
    recording->clear();
    const auto text = session();
    EXPECT_EQ(text, platform::trimmingWhitespaceAndNewlines(tokenizer->decode(tokens, true)));
    EXPECT_EQ((*recording)[encoder].predictions("n12").size(), (*recording)[encoder].predictions().size());
    expectRecordedAsTheOracle(expected);
    EXPECT_EQ(session(), text) << "a second session, from reset caches and context, is the same";
}

}  // namespace
}  // namespace sonavel
