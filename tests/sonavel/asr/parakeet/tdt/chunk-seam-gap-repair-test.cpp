/*
 * Exercises the repair of words lost where neighbouring windows meet, first end to end and then
 * step by step. The end-to-end test blanks the edges of the windows so that neither neighbour
 * hears a word in mid-overlap, and compares runs with and without repair. The other tests take
 * single stages: the settings of a call, the gaps chosen for probing, the stretches of audio cut
 * for a gap, the tokens accepted as a splice and the confidence they need.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"
#include "tdt-scripted-models.hpp"

namespace sonavel {
namespace {

using testing::ScriptedToken;
using V = AsrModelVersion;

constexpr std::int64_t frame = 1280;
constexpr float speechLevel = 0.3f;  // loud, and below every token's level: no token

// Audio of speech-like filler with tokens on the given frames.
std::vector<float> scriptedSpeech(std::int64_t frames, const std::vector<std::pair<std::int64_t, int>>& tokens) {
    std::vector<std::optional<ScriptedToken>> script(static_cast<std::size_t>(frames));
    for (const auto& [at, id] : tokens) script[std::size_t(at)] = ScriptedToken{id, 0.9f, 1};
    auto audio = testing::scriptedAudio(script);
    for (std::size_t f = 0; f < script.size(); ++f) {
        // Filling the frames without a token with sound keeps a gap from looking like a pause,
        // since probing depends on the speech inside the gap.
        if (!script[f]) std::fill_n(audio.begin() + std::ptrdiff_t(f * frame), frame, speechLevel);
    }
    return audio;
}

ChunkProcessor processorOver(std::vector<float> audio) {
    const auto total = std::int64_t(audio.size());
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), total);
}

std::vector<DecodedToken> tokensAt(const std::vector<std::int64_t>& frames, int firstId = 1) {
    std::vector<DecodedToken> tokens;
    for (const auto at : frames) tokens.push_back({firstId++, at, 0.9f, 1});
    return tokens;
}

class SeamGapRepairTest : public ::testing::Test {
protected:
    testsupport::TemporaryFolder folder;
    testing::ScriptedModelRegistry registry{folder.path()};
};

// Every window loses the frames near its ends, so a word in the middle of an overlap is lost
// by both windows; the repair hears it again from a stretch centred on its gap.
TEST_F(SeamGapRepairTest, WordsLostByBothWindowsComeBack) {
    constexpr std::int64_t frames = 1000;  // 80 s
    // The v2 plan depends on the length alone, so this filler yields the same windows that the
    // scripted audio of equal length gets later.
    const auto plain = processorOver(std::vector<float>(std::size_t(frames * frame), speechLevel));
    const auto windows = plain.plan(true, V::v2, false);
    ASSERT_GE(windows.size(), 6u);
    // The smallest overlap sets how much is blanked. Window 0 ends at frame 186 and window 1
    // decodes from 161, an overlap of 25 frames.
    std::int64_t overlap = frames;
    for (std::size_t i = 0; i + 1 < windows.size(); ++i) {
        overlap = std::min(overlap, WindowFrames::of(windows[i]).end - WindowFrames::of(windows[i + 1]).decodeStart);
    }
    // Just over half the overlap, here 25 / 2 + 2 = 14 frames. Taken from both sides of frames 161
    // to 185, that hides the middle, 173, from both windows, while a token 6 frames before or
    // after it is still heard by one of them.
    const int blanked = int(overlap / 2 + 2);

    // Tokens every 6 frames, and one at the middle of every overlap, its neighbours kept 6 away.
    std::vector<std::int64_t> middles;
    for (std::size_t i = 0; i + 1 < windows.size(); ++i) {
        // A seam past the last tokens has no gap between tokens to show it.
        const auto middle = (WindowFrames::of(windows[i]).end + WindowFrames::of(windows[i + 1]).decodeStart) / 2;
        // With 1000 frames the last middle is 978, past the cut-off at 960. The regular tokens
        // stop before 970, so none would follow it to close a gap.
        if (middle < frames - 40) middles.push_back(middle);
    }
    std::vector<std::int64_t> at;
    // The 30 frames kept free at either end exceed the 14 blanked ones, so no token is lost at the
    // ends of the audio, where no neighbouring window could hear it.
    for (std::int64_t f = 30; f < frames - 30; f += 6) {
        // Around the middle at 173 this drops 168 and 174 and keeps 162 and 180, so the lost word
        // stands alone in its gap.
        if (std::ranges::none_of(middles, [&](std::int64_t m) { return std::abs(f - m) < 6; })) at.push_back(f);
    }
    at.insert(at.end(), middles.begin(), middles.end());
    std::ranges::sort(at);
    std::vector<std::pair<std::int64_t, int>> script;
    for (std::size_t i = 0; i < at.size(); ++i) script.push_back({at[i], int(i % 900) + 1});

    const auto run = [&](bool repair) {
        ASRConfig config;
        config.seamGapRepair = repair;
        config.parallelChunkConcurrency = 3;
        AsrManager manager(config, testing::scriptedModelSet(registry, {.version = V::v2, .blankedEdgeFrames = blanked}));
        const auto processor = processorOver(scriptedSpeech(frames, script));
        std::vector<std::pair<std::int64_t, int>> got;
        for (const auto& timing : *processor.process(manager, std::chrono::steady_clock::now()).tokenTimings) {
            got.push_back({std::llround(timing.startTime / 0.08) + 1, int(timing.tokenId)});
        }
        return got;
    };
    testsupport::LogCapture log;
    const auto repaired = run(true);
    EXPECT_EQ(repaired, script);
    for (std::size_t i = 0; i < std::max(repaired.size(), script.size()); ++i) {
        if (i >= repaired.size() || i >= script.size()) {
            ADD_FAILURE() << "lengths " << repaired.size() << " and " << script.size() << "; middles " << ::testing::PrintToString(middles)
                          << " last " << ::testing::PrintToString(script.back());
            break;
        }
        if (repaired[i] == script[i]) continue;
        ADD_FAILURE() << "first difference at frame " << script[i].first << ": got " << repaired[i].second << "@" << repaired[i].first
                      << "; middles " << ::testing::PrintToString(middles) << " blanked " << blanked;
        break;
    }
    // Counted before the second run. One message per middle shows that the gaps gave back one word
    // each.
    EXPECT_EQ(log.count("Seam-gap repair: recovered 1 tokens in "), middles.size());
    auto withoutMiddles = script;
    std::erase_if(withoutMiddles, [&](const auto& token) { return std::ranges::find(middles, token.first) != middles.end(); });
    // Without repair exactly the middles are missing, which shows that both windows lost them and
    // that the first run owed them to the repair.
    EXPECT_EQ(run(false), withoutMiddles);
}

TEST_F(SeamGapRepairTest, SettingsOfACall) {
    AsrManager v3({}, testing::scriptedModelSet(registry, {.version = V::v3}));
    AsrManager v2({}, testing::scriptedModelSet(registry, {.version = V::v2}));
    AsrManager none;
    struct Row {
        std::int64_t minutes;
        const AsrManager* worker;
        std::vector<double> ladder;
        double minGapSeconds;
        bool splice;
        SeamGapRepairSettings expected;
    };
    // A minimum gap of 0.5 s is 6.25 frames and becomes 6, but without splicing the threshold is
    // at least 18; 2 s gives 25, and 0.1 s is raised to 2. Ten minutes get 120 probes, 12 a
    // minute, while the short recordings get 32. A 4 s rung is 50 frames and leaves a placement of
    // 49, or 62720 samples; a 20 s rung stays at the 187 whole frames that fit in 240000 samples.
    const Row rows[] = {
        {2, &v3, {}, 0.5, true, {6, 239360, 32, true}},
        {10, &v2, {}, 0.5, false, {18, 239360, 120, false}},
        {1, &none, {4.0, 8.0}, 0.5, true, {6, 62720, 32, false}},
        {1, &v3, {20.0}, 2.0, false, {25, 239360, 32, true}},
        {1, &v3, {}, 0.1, true, {2, 239360, 32, true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.minutes);
        const auto processor = processorOver(std::vector<float>(std::size_t(row.minutes * 60 * 16000), 0.0f));
        const auto settings = processor.seamGapRepairSettings(*row.worker, 240000, row.ladder, row.minGapSeconds, row.splice);
        EXPECT_EQ(settings.gapThresholdFrames, row.expected.gapThresholdFrames);
        EXPECT_EQ(settings.placementSamples, row.expected.placementSamples);
        EXPECT_EQ(settings.probeBudget, row.expected.probeBudget);
        EXPECT_EQ(settings.leadingGap, row.expected.leadingGap);
    }
}

TEST_F(SeamGapRepairTest, WhichGapsAreProbed) {
    const auto processor = processorOver(std::vector<float>(std::size_t(400 * frame), speechLevel));
    TokenVocabulary vocabulary;
    for (int id = 1; id < 40; ++id) vocabulary[id] = "\u2581w" + std::to_string(id);
    vocabulary[30] = "ing";  // a continuation
    vocabulary[31] = ",";
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    struct Row {
        std::int64_t gap;  // frames between the end of one token and the next
        bool withSet;
        int nextId;
        bool probed;
    };
    const Row rows[] = {
        {5, true, 2, false},  {6, true, 2, false},  // long enough, yet at most 0.48 s of speech
        {7, true, 2, true},   {18, true, 2, true},   {6, false, 2, false}, {17, false, 2, false},
        {18, false, 2, true}, {18, true, 30, false}, {18, true, 31, false},  // not a word start next
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.gap << " " << row.withSet << " " << row.nextId);
        // The first token covers frame 100 alone, so the gap opens at 101, and a gap of 7 puts the
        // next token at 108.
        std::vector<DecodedToken> tokens{{1, 100, 0.9f, 1}, {row.nextId, 101 + row.gap, 0.9f, 1}};
        const SeamGapRepairSettings settings{row.withSet ? 6 : 18, 239360, 32, false};
        std::set<std::int64_t> probed;
        std::int64_t made = 0;
        const auto probes =
            processor.seamGapProbes(tokens, settings, 0.01f, row.withSet ? safe : std::nullopt, vocabulary, probed, made);
        ASSERT_EQ(probes.size(), row.probed ? 1u : 0u);
        if (!row.probed) continue;
        EXPECT_EQ(probes[0].gapStartFrame, 101);
        EXPECT_EQ(probes[0].gapEndFrame, 101 + row.gap);
        EXPECT_EQ(probes[0].leadWord, (SeamGapWord{"w1", 100}));
        // The same gap is never probed twice in one call.
        EXPECT_TRUE(processor.seamGapProbes(tokens, settings, 0.01f, safe, vocabulary, probed, made).empty());
    }

    // The budget stops the scan; the leading gap comes first when considered.
    const auto tokens = tokensAt({40, 80, 120, 160});
    std::set<std::int64_t> probed;
    std::int64_t made = 0;
    // Four gaps are long enough: 0 to 40, 41 to 80, 81 to 120 and 121 to 160. The budget of 2
    // takes the first two, and made counts them.
    const auto probes = processor.seamGapProbes(tokens, {18, 239360, 2, true}, 0.01f, std::nullopt, vocabulary, probed, made);
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(probes[0].gapStartFrame, 0);
    EXPECT_FALSE(probes[0].leadWord);
    EXPECT_EQ(probes[0].tailWord, (SeamGapWord{"w1", 40}));
    ASSERT_EQ(probes[0].placements.size(), 1u);  // from 0, as far as the gap's end
    EXPECT_EQ(probes[0].placements[0].audio.size(), std::size_t(40 * frame));
    EXPECT_EQ(probes[1].gapStartFrame, 41);
}

TEST_F(SeamGapRepairTest, Placements) {
    const std::int64_t total = 600 * frame;
    std::vector<float> audio(static_cast<std::size_t>(total));
    // A ramp, not a constant, so that the first sample of a placement helps tell where it was cut.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = float(i % 1000) / 1000.0f;
    const auto processor = processorOver(audio);
    const std::int64_t W = 239360;
    struct Expected {
        std::int64_t start;
        std::int64_t length;
        bool last;
    };
    // The gap's end is passed in samples and held to the audio's length. For the gap 300 to 320
    // the centred start is 310 - 93.5 = 216.5 frames, rounded down to 216, because starts must
    // fall on whole frames.
    const auto check = [&](std::int64_t gapStart, std::int64_t gapEnd, const std::vector<Expected>& expected) {
        SCOPED_TRACE(gapStart);
        const auto placements = processor.seamGapPlacements(gapStart, gapEnd, std::min(total, gapEnd * frame), W, false);
        ASSERT_EQ(placements.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(placements[i].start, expected[i].start);
            EXPECT_EQ(placements[i].start % frame, 0);
            ASSERT_EQ(std::int64_t(placements[i].audio.size()), expected[i].length);
            EXPECT_EQ(placements[i].audio.front(), audio[std::size_t(expected[i].start)]);
            EXPECT_EQ(placements[i].isLastChunk, expected[i].last);
        }
    };
    // 20 frames: start-aligned, centred, then padded by 0.8 s on each side.
    check(300, 320, {{300 * frame, W, false}, {(310 * frame - W / 2) / frame * frame, W, false}, {290 * frame, 40 * frame, false}});
    check(300, 310, {{290 * frame, 30 * frame, false}});
    // At the very start the padded stretch begins at 0.
    check(4, 14, {{0, 30 * frame, false}});
    // Near the end: moved back to fit, and the last chunk.
    check(580, 600, {{total - W, W, true}, {total - W, W, true}, {560 * frame, 40 * frame, true}});
}

TEST(SeamGapCandidateTest, RepeatsOfTheNeighbouringWords) {
    TokenVocabulary vocabulary;
    for (int id = 1; id < 20; ++id) vocabulary[id] = "\u2581w" + std::to_string(id);
    vocabulary[9] = "\u2581W5";  // spells the lead word in capitals
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const SeamGapWord lead{"w5", 100};
    const SeamGapWord tail{"w6", 140};
    struct Row {
        int id;
        int frame;
        bool kept;
    };
    // Near the lead at 100 a different word is refused 1 frame away and kept at 4; the lead word
    // itself is still refused at 4 and kept at 7. On the tail side, at 140, a different word is
    // refused 2 frames away and kept at 3.
    for (const auto& row : {Row{7, 101, false}, Row{9, 104, false}, Row{7, 104, true}, Row{9, 107, true}, Row{7, 137, true},
                            Row{7, 138, false}}) {
        SCOPED_TRACE(::testing::Message() << row.id << "@" << row.frame);
        const auto candidate = ChunkProcessor::spliceCandidate({row.id}, {row.frame}, {0.9f}, {1}, 100, 140, lead, tail, safe, vocabulary);
        EXPECT_EQ(candidate.size(), row.kept ? 1u : 0u);
    }
    // Only what lies inside the gap; the leading gap has no lead word and keeps its start.
    EXPECT_EQ(ChunkProcessor::spliceCandidate({1, 2, 3, 4}, {100, 110, 130, 139}, {0.9f, 0.9f, 0.9f, 0.9f}, {}, 100, 140, lead, tail,
                                              safe, vocabulary),
              (std::vector<DecodedToken>{{2, 110, 0.9f, 0}, {3, 130, 0.9f, 0}}));
    EXPECT_EQ(ChunkProcessor::spliceCandidate({1}, {0}, {0.9f}, {1}, 0, 40, std::nullopt, {"w9", 40}, safe, vocabulary).size(), 1u);
    // Two ids with a single frame cannot be paired, so the result is empty. An empty duration list
    // is no such mismatch: the tokens kept above come back with duration 0.
    EXPECT_TRUE(ChunkProcessor::spliceCandidate({1, 2}, {110}, {0.9f, 0.9f}, {}, 100, 140, lead, tail, safe, vocabulary).empty());

    // A word running past the gap's end belongs to the tail side.
    vocabulary[15] = "ing";
    // Rebuilt because id 15 still counted as a word start in the earlier set.
    const auto withContinuation = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    // Token 3 at frame 120 lies inside the gap but is dropped too: 15 at 141 continues it, and
    // half a word would be left.
    EXPECT_EQ(ChunkProcessor::spliceCandidate({2, 3, 15}, {110, 120, 141}, {0.9f, 0.9f, 0.9f}, {1, 1, 1}, 100, 140, lead, tail,
                                              withContinuation, vocabulary),
              (std::vector<DecodedToken>{{2, 110, 0.9f, 1}}));
    // A continuation ending inside the gap completes the word, held to the gap.
    EXPECT_EQ(ChunkProcessor::spliceCandidate({2, 3, 15}, {110, 137, 139}, {0.9f, 0.9f, 0.9f}, {1, 1, 1}, 100, 140, lead, tail,
                                              withContinuation, vocabulary),
              (std::vector<DecodedToken>{{2, 110, 0.9f, 1}, {3, 137, 0.9f, 1}, {15, 139, 0.9f, 1}}));
}

TEST(SeamGapCandidateTest, MedianConfidence) {
    const auto splice = [](std::vector<float> confidences) {
        std::vector<DecodedToken> tokens;
        for (const float confidence : confidences) tokens.push_back({1, 0, confidence, 0});
        return ChunkProcessor::isConfidentSplice(tokens);
    };
    // The middle value here is 0.8, and the even list below has 0.6 and 0.8 in the middle; a
    // median of 0.6 fails while 0.7 passes. An empty splice is not confident.
    EXPECT_TRUE(splice({0.9f, 0.5f, 0.8f}));
    EXPECT_TRUE(splice({0.9f, 0.5f, 0.6f, 0.8f}));
    EXPECT_FALSE(splice({0.9f, 0.5f, 0.6f}));
    EXPECT_TRUE(splice({0.7f}));
    EXPECT_FALSE(splice({}));
}

TEST(SeamGapCandidateTest, NeighbourWordsAndComparableText) {
    TokenVocabulary vocabulary{{1, "\u2581Caf"}, {2, "\u00E9"}, {3, "\u2581ok"}, {4, "."}, {5, "\u2581\uFF2F\uFF2B"}};
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const std::vector<DecodedToken> tokens{{1, 10, 0.9f, 1}, {2, 12, 0.9f, 1}, {4, 13, 0.9f, 1}, {3, 20, 0.9f, 1}, {7, 22, 0.9f, 1}};
    // Back over the full stop to the word it ends, whole.
    EXPECT_EQ(ChunkProcessor::neighborWord(tokens, 2, -1, safe, vocabulary), (SeamGapWord{"cafe", 10}));
    // Without the set the pieces are not joined: the nearest token with letters stands alone, its
    // accent removed.
    EXPECT_EQ(ChunkProcessor::neighborWord(tokens, 2, -1, std::nullopt, vocabulary), (SeamGapWord{"e", 12}));
    // Id 7 has no vocabulary entry and does not start a word, so it is joined to ok as #7.
    EXPECT_EQ(ChunkProcessor::neighborWord(tokens, 3, +1, safe, vocabulary), (SeamGapWord{"ok#7", 20}));
    EXPECT_EQ(ChunkProcessor::comparableWord({5}, vocabulary), ChunkProcessor::comparableWord({3}, vocabulary));
}

}  // namespace
}  // namespace sonavel
