/*
 * Checks the selection of audio in which one speaker talks alone, and its division into sample
 * windows. The first part subtracts everybody else's turns from the merged turns of the speaker,
 * tried on fixed cases and then on random turns against a brute-force scan. The second part works
 * on a sample count alone, so its cases need no audio.
 */
#include "transcription/voice-solo.hpp"

#include <random>

#include <gtest/gtest.h>

namespace transcription {
namespace {

using VoiceSolo::TimeRange;

TEST(VoiceSolo, RangesWhereTheSpeakerTalksAlone) {
    struct Case {
        const char* name;
        std::vector<SpeakerTurn> turns;
        std::vector<TimeRange> a;  // solo ranges of speaker "a"
    };
    // A solo piece shorter than 0.3 s is dropped: with a at 0-1.29 and b at 0-1 only 0.29 s
    // remain. Overlapping turns of a are joined before b is cut out, so 0-2 and 1.5-4 act as one
    // turn 0-4.
    const std::vector<Case> cases = {
        {"inside another's turn", {{"a", 0, 10}, {"b", 4, 6}}, {{0, 4}, {6, 10}}},
        {"touching turns", {{"a", 0, 5}, {"b", 5, 8}}, {{0, 5}}},
        {"own turns merge first", {{"a", 0, 2}, {"a", 1.5, 4}, {"b", 1.8, 2.2}}, {{0, 1.8}, {2.2, 4}}},
        {"0.29 s dropped, 0.3 s kept", {{"a", 0, 1.29}, {"b", 0, 1}, {"a", 5, 6.3}, {"b", 6, 7}}, {{5, 6}}},
        {"a piece of exactly 0.3 s stays", {{"a", 0, 0.3}}, {{0, 0.3}}},
        {"empty and reversed turns", {{"a", 2, 2}, {"a", 3, 1}, {"b", 0, 10}}, {}},
        {"inside the speaker's turn only", {{"a", 0, 10}, {"b", 0, 3}, {"c", 2, 4}, {"b", 9, 12}}, {{4, 9}}},
        {"no turns of the speaker", {{"b", 0, 10}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoiceSolo::ranges("a", c.turns), c.a);
    }
}

// Against a scan of 1 ms steps: a time is solo when the speaker talks and nobody else does.
TEST(VoiceSolo, RangesAgreeWithAScanOfTime) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<SpeakerTurn> turns;
        for (int i = std::uniform_int_distribution<int>(0, 8)(random); i > 0; --i) {
            const int start = std::uniform_int_distribution<int>(0, 20)(random);
            // Lengths of -1 and 0 bring reversed and empty turns into the mix, which must count as
            // silence on both sides.
            const int length = std::uniform_int_distribution<int>(-1, 8)(random);
            turns.push_back({random() % 3 == 0 ? "a" : (random() % 2 ? "b" : "c"), double(start), double(start + length)});
        }
        const auto ranges = VoiceSolo::ranges("a", turns);
        SCOPED_TRACE(trial);
        for (int ms = 0; ms < 30'000; ms += 7) {
            // The half millisecond keeps t off the whole seconds where turns begin and end, so the
            // comparison does not hang on which side owns an edge.
            const double t = ms / 1000.0 + 0.0005;
            // With true this asks whether "a" is talking at t, with false whether anybody else is.
            const auto talks = [&](bool self) {
                return std::any_of(turns.begin(), turns.end(), [&](const SpeakerTurn& turn) {
                    return (turn.speaker == "a") == self && turn.start <= t && t < turn.end;
                });
            };
            const bool inRange = std::any_of(ranges.begin(), ranges.end(), [&](const TimeRange& r) { return r.start <= t && t < r.end; });
            // Whole seconds everywhere: every solo piece is at least 1 s long, so none is dropped.
            EXPECT_EQ(inRange, talks(true) && !talks(false)) << t;
        }
        for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].end, ranges[i].start);
    }
}

TEST(VoiceSolo, Windows) {
    struct Case {
        std::size_t samples;
        std::vector<VoiceSolo::SampleRange> windows;
    };
    // Fewer than 48'000 samples give nothing, fewer than 160'000 one short window. From there on
    // windows are full and a remainder is left out: 200'000 loses its last 40'000.
    const std::vector<Case> cases = {
        {0, {}},
        {47'999, {}},
        {48'000, {{0, 48'000}}},
        {159'999, {{0, 159'999}}},
        {160'000, {{0, 160'000}}},
        {200'000, {{0, 160'000}}},
        {320'000, {{0, 160'000}, {160'000, 320'000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(VoiceSolo::windows(c.samples), c.windows);
    }

    struct Spread {
        std::size_t samples;
        std::vector<std::size_t> startIndices;  // window index of each of the 30 windows
    };
    std::vector<std::size_t> consecutive(30);
    for (std::size_t j = 0; j < 30; ++j) consecutive[j] = j;
    std::vector<std::size_t> hundred;
    for (std::size_t j = 0; j < 30; ++j) hundred.push_back(j * 100 / 30);
    // At most 30 windows are returned. 4'960'000 samples hold 31, and j * 31 / 30 still rounds
    // down to j; 16'000'000 hold 100, so the picks spread out as j * 100 / 30.
    const std::vector<Spread> spreads = {{4'959'999, consecutive}, {4'960'000, consecutive}, {16'000'000, hundred}};
    for (const Spread& s : spreads) {
        SCOPED_TRACE(s.samples);
        const auto windows = VoiceSolo::windows(s.samples);
        // Stops the test here on a wrong count, since the loop below indexes 30 windows.
        ASSERT_EQ(windows.size(), 30u);
        for (std::size_t j = 0; j < 30; ++j) {
            EXPECT_EQ(windows[j].begin, s.startIndices[j] * 160'000);
            EXPECT_EQ(windows[j].end, windows[j].begin + 160'000);
        }
    }
    EXPECT_EQ(hundred[0], 0u);
    EXPECT_EQ(hundred[3], 10u);  // 0, 3, 6, 10, 13, ...
    EXPECT_EQ(hundred.back(), 96u);
}

}  // namespace
}  // namespace transcription
