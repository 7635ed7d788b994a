/*
 * Checks how the speaker numbers printed in a transcript are tied to the speaker ids of a
 * diarizer. The first step reads text into a table from number to block start times; the second
 * weighs such a table against speaker turns and yields one id per number that qualifies. The tests
 * build the tables for the second step by hand, so a parsing mistake cannot hide a matching one.
 */
#include "transcription/voice-scan-mapping.hpp"

#include <gtest/gtest.h>

namespace transcription {
namespace {

using VoiceScanMapping::BlockStarts;

TEST(VoiceScanMapping, BlockStartsOfSavedTranscripts) {
    struct Case {
        const char* name;
        std::string transcript;
        BlockStarts starts;
    };
    // Starts are in seconds, so [1:00] becomes 60. Both +3 and 03 read as 3, while 0, x, a doubled
    // blank or a number too large for 64 bits drops the block, which is not moved under 0 either.
    const std::vector<Case> cases = {
        {"timed and labelled",
         "[0:01] [speaker 1] Hello.\n[0:05] [speaker 2] Hi.\n[1:00] [speaker 1] Bye.\n",
         {{1, {1, 60}}, {2, {5}}}},
        {"labels without timecodes", "[speaker 1] Hello.\n\n[speaker 2] Hi.\n", {{1, {}}, {2, {}}}},
        {"timed blocks without labels go under 0", "[0:01] Hello.\n[0:04] Hi.\n", {{0, {1, 4}}}},
        {"plain paragraphs count for nothing", "Hello.\n\nHi.\n", {}},
        {"number 0, a sign, leading zeros and blanks",
         "[0:01] [speaker 0] a\n[0:02] [speaker +3] b\n[0:03] [speaker 03] c\n[0:04] [speaker  4] d\n[0:05] [speaker x] e\n",
         {{3, {2, 3}}}},
        {"a number past 64 bits", "[0:01] [speaker 99999999999999999999] a\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoiceScanMapping::blockStarts(c.transcript), c.starts);
    }
}

TEST(VoiceScanMapping, MapsPrintedNumbersToDiarizerSpeakers) {
    using Mapping = std::map<std::int64_t, std::string>;
    struct Case {
        const char* name;
        BlockStarts starts;
        std::vector<SpeakerTurn> turns;
        Mapping mapping;
    };
    const std::vector<SpeakerTurn> two = {{"mic:0", 0, 10}, {"sys:1", 20, 30}};
    // A start counts as a hit from 0.5 s after a turn's end or 2 s before its beginning: 10.5
    // matches turns 0-10 and 12.5-13, 10.6 matches neither 0-10 nor 12.7-13. Without labels
    // airtime decides: mic:0 has 3 + 1 = 4 s, sys:1 has 4.5 s and wins.
    const std::vector<Case> cases = {
        {"labels without times map nothing", {{1, {}}, {2, {}}}, two, {}},
        {"no labels: number 1 is the most airtime", {}, {{"mic:0", 0, 3}, {"sys:1", 5, 9.5}, {"mic:0", 10, 11}}, {{1, "sys:1"}}},
        {"no labels, equal airtime: the first id", {{0, {1}}}, {{"sys:1", 0, 4}, {"mic:0", 5, 9}}, {{1, "mic:0"}}},
        {"no labels, negative lengths count 0", {}, {{"mic:0", 5, 1}, {"sys:1", 0, 0.5}}, {{1, "sys:1"}}},
        {"no labels and no turns", {}, {}, {}},
        {"two timed blocks never map", {{1, {1, 2}}}, two, {}},
        {"three blocks, two hits: 2/3", {{1, {1, 2, 15}}}, two, {{1, "mic:0"}}},
        {"five blocks, three hits: 0.6 holds", {{1, {1, 2, 3, 15, 16}}}, two, {{1, "mic:0"}}},
        {"five blocks, two hits: 0.4 fails", {{1, {1, 2, 14, 15, 16}}}, two, {}},
        {"window edges count", {{1, {10.5, 10.5, 40}}}, {{"mic:0", 0, 10}, {"mic:0", 12.5, 13}}, {{1, "mic:0"}}},
        {"just outside the window", {{1, {10.6, 10.6, 10.6}}}, {{"mic:0", 0, 10}, {"mic:0", 12.7, 13}}, {}},
        {"equal shares: the smaller number wins", {{1, {1, 2, 3, 4, 50}}, {2, {5, 6, 7, 8, 60}}}, two, {{1, "mic:0"}}},
        {"higher share wins whatever the number", {{1, {1, 2, 3, 30, 50}}, {2, {5, 6, 7, 8, 9}}}, two, {{2, "mic:0"}}},
        // Number 1 claims mic:0 at 0.8 (sys:1 would give 0.6) and loses it to number 2 at 1.0.
        {"the loser does not fall back", {{1, {1, 2, 3, 4, 15}}, {2, {5, 6, 7}}}, {{"mic:0", 0, 10}, {"sys:1", 0, 3}}, {{2, "mic:0"}}},
        {"unlabelled blocks change nothing", {{0, {21, 22, 23}}, {1, {1, 2, 3}}}, two, {{1, "mic:0"}}},
        {"numbers but no turns", {{1, {1, 2, 3}}}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoiceScanMapping::map(c.starts, c.turns), c.mapping);
    }
}

// A start covered by two turns of one speaker is one hit; equal starts are hits each.
TEST(VoiceScanMapping, EqualStartsCountSeparately) {
    // Of five starts mic:0 has three hits, 0.6, and sys:1 two, 0.4. Were the equal starts merged,
    // sys:1 would lead with two of three.
    const BlockStarts starts = {{1, {1, 1, 1, 25, 26}}};
    const std::vector<SpeakerTurn> turns = {{"mic:0", 0, 2}, {"mic:0", 0.5, 3}, {"sys:1", 24, 27}};
    EXPECT_EQ(VoiceScanMapping::map(starts, turns), (std::map<std::int64_t, std::string>{{1, "mic:0"}}));
}

}  // namespace
}  // namespace transcription
