/*
 * Drives CanaryManager with scripted models: a script puts token ids on frames of 0.1 s,
 * canaryScriptedAudio turns it into samples, and the transcript must equal canaryScriptText of the
 * same ids. The fixture builds a new manager from a set of options, and a run counter in those
 * options shows how often the decoder was called. On top of single windows come long audio in
 * overlapping windows, speech segments, voice activity and files. The static helpers for merging,
 * packing and detokenizing are tested without a model, the last against Python.
 */
#include "sonavel/asr/canary/canary-manager.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../vad/vad-test-model.hpp"
#include "canary-test-models.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/vad/vad-manager.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testing::canaryScriptedAudio;
using testing::canaryScriptText;
using testing::CanaryScriptOptions;
using Range = CanarySampleRange;

constexpr int frame = testing::canaryFrameSamples;

std::vector<std::int32_t> defaultPrompt() {
    const auto& prompt = CanaryConfig::promptEnTranscribePnc;
    return {prompt.begin(), prompt.end()};
}

// Tokens first, first + 1, ... on every second frame from startFrame, over frameCount frames.
struct Script {
    // One entry for each 0.1 s of audio, or 1,600 samples; an empty entry is a frame without a
    // token. ids lists the same tokens in order, ready for canaryScriptText.
    std::vector<std::optional<int>> frames;
    std::vector<int> ids;
};
// everySecondFrame(10, 200) puts 200 to 204 on frames 0, 2, 4, 6 and 8. No id comes twice, so
// overlapping windows can be merged in one way only.
Script everySecondFrame(int frameCount, int first, int startFrame = 0) {
    Script script;
    script.frames.resize(std::size_t(frameCount));
    for (int f = startFrame, id = first; f < frameCount; f += 2, ++id) {
        script.frames[std::size_t(f)] = id;
        script.ids.push_back(id);
    }
    return script;
}

class CanaryManagerTest : public ::testing::Test {
protected:
    CanaryManager manager(CanaryScriptOptions options = {}, std::vector<std::int32_t> prompt = defaultPrompt()) {
        // Each manager gets a numbered folder of its own, so a test can make several without one
        // writing over the models of another.
        const auto where = folder / std::to_string(++made_);
        return CanaryManager(testing::scriptedCanaryModels(where, options), std::move(prompt));
    }
    testsupport::TemporaryFolder folder;

private:
    int made_ = 0;
};

TEST_F(CanaryManagerTest, AWindowDecodesItsScriptUntilTheEndTokenOrTheSequenceLength) {
    const auto five = everySecondFrame(10, 200);
    const auto many = everySecondFrame(150, 300);  // 75 tokens
    // Tokens on every second frame give at most 75 in a window, too few to reach the 118 that a
    // length of 128 allows. With 130 tokens it is the length that stops the decode and not the end
    // of the script.
    const std::vector<std::optional<int>> dense = [] {
        std::vector<std::optional<int>> frames(150);
        for (int f = 0; f < 130; ++f) frames[std::size_t(f)] = 1000 + f;
        return frames;
    }();
    struct Case {
        const char* name;
        CanaryScriptOptions options;
        std::vector<std::optional<int>> frames;
        std::string expected;
        int decoderRuns;
    };
    // Copies of an options value share one run counter, since the manager gets a copy and the test
    // still reads the count. Each case therefore needs its own value: reusing plain for the fourth
    // case would add its run to the 6 already counted.
    CanaryScriptOptions plain, plain2;
    CanaryScriptOptions float16;
    float16.float16Logits = float16.float16Encoder = true;
    CanaryScriptOptions undeclared;
    undeclared.sequenceLength = std::nullopt;
    CanaryScriptOptions short14;
    short14.sequenceLength = 14;
    CanaryScriptOptions noLength;
    noLength.withEncoderLength = false;
    std::vector<int> first118(118);
    for (int i = 0; i < 118; ++i) first118[std::size_t(i)] = 1000 + i;
    // The run that picks the end token counts as well, so five tokens take 6 runs. When the
    // sequence fills up there is no such run: the prompt takes 10 places, so a length of 14 gives
    // 4 tokens in 4 runs.
    const Case cases[] = {
        {"five tokens, then the end token", plain, five.frames, canaryScriptText(five.ids), 6},
        {"float16 encoder and logits", float16, five.frames, canaryScriptText(five.ids), 6},
        {"no encoder length: every frame counts", noLength, five.frames, canaryScriptText(five.ids), 6},
        {"the end token first", plain2, std::vector<std::optional<int>>(20), "", 1},
        {"stops at the declared length 14", short14, many.frames, canaryScriptText({300, 301, 302, 303}), 4},
        {"undeclared length: 128, so 118 tokens", undeclared, dense, canaryScriptText(first118), 118},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto canary = manager(c.options);
        EXPECT_EQ(canary.transcribe(canaryScriptedAudio(c.frames)), c.expected);
        EXPECT_EQ(*c.options.decoderRuns, c.decoderRuns);
    }
    // A prompt as long as the sequence never runs the decoder.
    CanaryScriptOptions ten;
    ten.sequenceLength = 10;
    EXPECT_EQ(manager(ten).decoderSequenceLength(), 10);
    EXPECT_EQ(manager(ten).transcribe(canaryScriptedAudio(five.frames)), "");
    EXPECT_EQ(*ten.decoderRuns, 0);
}

TEST_F(CanaryManagerTest, OutputsTooSmallToReadAreProcessingFailures) {
    CanaryScriptOptions rank2;
    rank2.encoderRank = 2;
    CanaryScriptOptions fewFrames;
    fewFrames.encoderFrames = 100;
    for (const auto& options : {rank2, fewFrames}) {
        try {
            // Either shape has to be refused with an error that quotes it, rather than read past
            // its end.
            manager(options).transcribe(canaryScriptedAudio(everySecondFrame(10, 5).frames));
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            EXPECT_NE(error.description().find("Canary encoder output ["), std::string::npos) << error.description();
        }
    }
}

TEST_F(CanaryManagerTest, LongAudioIsDecodedInOverlappingWindowsAndMerged) {
    // 60 s: windows at 0, 12, 24, 36 and 48 s, each overlapping the last by 3 s.
    const auto script = everySecondFrame(600, 2000);
    const auto audio = canaryScriptedAudio(script.frames);
    {
        CanaryScriptOptions options;
        // The capture ends with this block, so the one for the translation prompt below starts
        // empty.
        testsupport::LogCapture log;
        EXPECT_EQ(manager(options).transcribe(audio), canaryScriptText(script.ids));
        EXPECT_FALSE(log.contains("Translating"));
    }
    // A translation prompt warns once and still merges.
    const auto german = CanaryConfig::makePrompt(CanaryLanguage::english, CanaryLanguage::german, true);
    testsupport::LogCapture log;
    // The warning depends on the prompt and the length, not on the windows: five windows are
    // decoded, yet one message is expected.
    EXPECT_EQ(manager({}, {german.begin(), german.end()}).transcribe(audio), canaryScriptText(script.ids));
    EXPECT_EQ(log.messages("CanaryManager"),
              (std::vector<std::string>{"Translating 960000 samples (> 15 s) via overlap chunking; seam merges are unreliable for "
                                        "translation output. Use transcribe(audio:vad:) to split at pauses."}));

    // Exactly one window; one sample more takes a second window from 12 s.
    const auto full = everySecondFrame(150, 100);
    auto exact = canaryScriptedAudio(full.frames);
    CanaryScriptOptions one;
    EXPECT_EQ(manager(one).transcribe(exact), canaryScriptText(full.ids));
    EXPECT_EQ(*one.decoderRuns, 76);
    exact.push_back(0.0f);
    CanaryScriptOptions two;
    // The second window starts at frame 120 and holds 160 to 174, which takes 15 runs and one more
    // for the end token. All 15 are already in the first window's tokens, so the merge adds
    // nothing and the text stays the same.
    EXPECT_EQ(manager(two).transcribe(exact), canaryScriptText(full.ids));
    EXPECT_EQ(*two.decoderRuns, 76 + 16);  // the second window holds the last 15 tokens
}

TEST_F(CanaryManagerTest, SpeechSegmentsArePackedIntoWindowsOfWholeSegments) {
    // Speech at 1–3 s, 9–11 s and a 20 s run from 30 s; 60 s of audio.
    std::vector<std::optional<int>> frames(600);
    std::vector<int> firstWindow, secondWindow;
    // Ten frames make a second, so speech from 1 to 3 s is frames 10 to 29. Each id is 3000 plus
    // its frame, which shows where a word in a failed comparison came from.
    for (int f = 10; f < 30; f += 2) frames[std::size_t(f)] = 3000 + f, firstWindow.push_back(3000 + f);
    for (int f = 90; f < 110; f += 2) frames[std::size_t(f)] = 3000 + f, firstWindow.push_back(3000 + f);
    for (int f = 300; f < 500; f += 2) frames[std::size_t(f)] = 3000 + f, secondWindow.push_back(3000 + f);
    const auto audio = canaryScriptedAudio(frames);
    std::vector<int> all = firstWindow;
    all.insert(all.end(), secondWindow.begin(), secondWindow.end());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<VadSegment> segments;
        std::string expected;
    };
    // The first two segments span 1 to 11 s and fit one window; the third is longer than 15 s and
    // is split with overlap. A segment with an infinite end is dropped and not cut at the end of
    // the audio, as the empty text shows.
    const Case cases[] = {
        {"all three", {{1.0, 3.0}, {9.0, 11.0}, {30.0, 50.0}}, canaryScriptText(all)},
        {"only the long one, by overlapping windows", {{30.0, 50.0}}, canaryScriptText(secondWindow)},
        {"outside the audio, reversed, non-finite", {{70.0, 80.0}, {11.0, 9.0}, {nan, 3.0}, {1.0, INFINITY}}, ""},
        {"none", {}, ""},
    };
    const auto canary = manager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canary.transcribe(audio, c.segments), c.expected);
    }
}

TEST_F(CanaryManagerTest, VoiceActivityFindsTheSegmentsItTranscribes) {
    // The synthetic detector hears speech where the chunk's mean is high: scripts of ids
    // above 9000 on every frame.
    std::vector<std::optional<int>> frames(400);
    for (int f = 40; f < 80; ++f) frames[std::size_t(f)] = 9000 + f;
    for (int f = 250; f < 300; ++f) frames[std::size_t(f)] = 9000 + f;
    const auto audio = canaryScriptedAudio(frames);
    // The bundle refers to the model by this name, so the name has to be registered before the
    // bundle is loaded.
    platform::registerBuiltInModel("canary-test-vad", testing::syntheticVadModel());
    platform::writeBuiltInModelBundle(folder / "vad.mlmodelc", "canary-test-vad");
    VadManager vad(VadConfig{}, platform::Model::load(folder / "vad.mlmodelc"));
    const auto segmentation = CanaryConfig::vadSegmentation(0.5);
    // The gap from 8 to 25 s is far longer than the 0.5 s of silence asked for, so two segments
    // are expected. They are computed by hand here to show that the overload taking the detector
    // does the same.
    const auto segments = vad.segmentSpeech(vad.process(audio), std::int64_t(audio.size()), segmentation);
    ASSERT_EQ(segments.size(), 2u);
    const auto canary = manager();
    const auto text = canary.transcribe(audio, vad, segmentation);
    EXPECT_EQ(text, canary.transcribe(audio, segments));
    // Only the start of a word is looked up, so w9060 to w9069 all match. That leaves room for the
    // detector's segment edges, as these ids lie inside the speech and not at its borders.
    EXPECT_NE(text.find("w906"), std::string::npos) << text;
    EXPECT_NE(text.find("w928"), std::string::npos) << text;
}

TEST_F(CanaryManagerTest, AudioFilesAreConvertedFirst) {
    const auto script = everySecondFrame(100, 40);
    testsupport::writeFile(folder / "speech.wav", AudioWAV::data(canaryScriptedAudio(script.frames), 16000, false));
    // The path overload has to read back samples close enough to the scripted ones for all 50
    // tokens to be recognised.
    EXPECT_EQ(manager().transcribe(folder / "speech.wav"), canaryScriptText(script.ids));
}

TEST(CanaryMergeTest, TheLongestSharedRunJoinsTheStreamsWithoutShorteningThePrefix) {
    using Ids = std::vector<std::int32_t>;
    struct Case {
        Ids prefix, suffix;
        int window, minMatch;
        Ids expected;
    };
    // The second case shares only 4, 5, 6, one short of minMatch, so the streams are simply joined
    // and the run appears twice. In the third the prefix keeps its 9 although it follows the
    // shared run, and only the suffix's 7 is added.
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, 32, 4, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{1, 2, 3, 4, 5, 6}, {4, 5, 6, 7, 8}, 32, 4, {1, 2, 3, 4, 5, 6, 4, 5, 6, 7, 8}},
        {{1, 2, 3, 4, 5, 9}, {2, 3, 4, 5, 7}, 32, 4, {1, 2, 3, 4, 5, 9, 7}},
        {{}, {7, 8}, 32, 4, {7, 8}},
        {{7, 8}, {}, 32, 4, {7, 8}},
        // Two runs of equal length: the first found (earliest in the tail) wins.
        {{1, 2, 9, 3, 4}, {3, 4, 5, 1, 2, 6}, 32, 2, {1, 2, 9, 3, 4, 6}},
        // Only the last two of the prefix and the first two of the suffix are compared.
        {{1, 2, 3, 4}, {1, 2, 3, 4}, 2, 2, {1, 2, 3, 4, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(CanaryManager::mergeTokenStreams(c.prefix, c.suffix, c.window, c.minMatch), c.expected);
}

TEST(CanaryPackTest, RangesJoinUpToTheWindowLength) {
    struct Case {
        const char* name;
        std::vector<Range> ranges;
        std::vector<Range> expected;
    };
    // What counts is the span from the first start to the last end, silence included. 192,000 -
    // 8,000 = 184,000 fits into 240,000 and joins, while 336,000 - 8,000 = 328,000 does not. A
    // range that is too long by itself is passed on whole, not split.
    const Case cases[] = {
        {"0.5–2 s and 10–12 s: one window", {{8000, 32000}, {160000, 192000}}, {{8000, 192000}}},
        {"0.5–2 s and 20–21 s: two", {{8000, 32000}, {320000, 336000}}, {{8000, 32000}, {320000, 336000}}},
        {"exactly 15 s joins", {{0, 1000}, {200000, 240000}}, {{0, 240000}}},
        {"a long range stands alone", {{0, 1000}, {16000, 336000}, {340000, 341000}}, {{0, 1000}, {16000, 336000}, {340000, 341000}}},
        {"empty ranges are skipped", {{5, 5}, {10, 20}, {30, 25}}, {{10, 20}}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CanaryManager::packSegments(c.ranges, 240000), c.expected);
    }
}

// The detokenizer against Python's regular expressions on random piece sequences.
TEST(CanaryDetokenizeTest, MatchesPythonOnRandomPieces) {
    // The pieces are chosen so that a tag can also arise across pieces: "<|", "b" and "|>" join to
    // one. Tags must therefore be removed from the joined text and not piece by piece.
    const std::vector<std::string> alphabet = {"<|", "|>", "|", "<", ">", "\u2581", "\u2581a", "b", "<|en|>", "<|x", " ", "\t",
                                               "\n", "\u00e9", "<|nospeech|>"};
    testsupport::TemporaryFolder folder;
    nlohmann::json vocab = nlohmann::json::object();
    for (std::size_t i = 0; i < alphabet.size(); ++i) vocab[std::to_string(i)] = alphabet[i];
    testsupport::writeFile(folder / "vocab.json", vocab.dump());
    const Tokenizer tokenizer(folder / "vocab.json");
    // A fixed seed gives the same 300 sequences on each run, so a mismatch can be repeated.
    std::mt19937 random(7);
    nlohmann::json sequences = nlohmann::json::array();
    std::vector<std::string> ours;
    for (int n = 0; n < 300; ++n) {
        std::vector<std::int32_t> ids(random() % 12);
        // Ids 15 and 16 have no entry in the vocabulary. The joined text skips them, so the
        // detokenizer is expected to do the same.
        for (auto& id : ids) id = std::int32_t(random() % (alphabet.size() + 2));  // two ids without a piece
        std::string joined;
        for (const auto id : ids) {
            if (std::size_t(id) < alphabet.size()) joined += alphabet[std::size_t(id)];
        }
        sequences.push_back(joined);
        ours.push_back(CanaryManager::detokenize(ids, tokenizer));
    }
    testsupport::writeFile(folder / "in.json", sequences.dump());
    // Trimming takes off spaces and tabs but not newlines, and is done again after the tags are
    // gone, since removing a leading tag can bare a space. Spaces on both sides of an inner tag
    // stay, so "b <|en|> b" keeps two.
    const std::string script = R"(import json, re, sys
out = []
for s in json.load(open(sys.argv[1])):
    s = s.replace('\u2581', ' ').strip(' \t')
    out.append(re.sub(r'<\|[^|]*\|>', '', s).strip(' \t'))
print(json.dumps(out))
)";
    testsupport::writeFile(folder / "oracle.py", script);
    const auto result = testsupport::runCommand({testsupport::systemPython(), (folder / "oracle.py").string(), (folder / "in.json").string()});
    // This has to stop the test, because the output of a failed script could not be parsed as JSON
    // below.
    ASSERT_EQ(result.status, 0) << result.error;
    EXPECT_EQ(nlohmann::json::parse(result.output).get<std::vector<std::string>>(), ours);
}

}  // namespace
}  // namespace sonavel
