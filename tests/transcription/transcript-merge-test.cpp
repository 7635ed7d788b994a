/*
 * Checks how the segments of two channels are put in one order and printed as text. Merging cuts
 * each channel into runs and orders whole runs; rendering then takes the merged list with a
 * speaker list parallel to it, so speakers must be given in merged order. One test compares the
 * merge with a slow, plain version on random recordings, and the others use written-out cases.
 */
#include "transcription/transcript-merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace transcription {
namespace {

using Segments = std::vector<Segment>;

TEST(TranscriptMerge, RunsOfAChannelStayWhole) {
    struct Case {
        const char* name;
        Segments mic;
        Segments system;
        std::vector<AttributedSegment> expected;
    };
    // x starts at 0.6, between a and b, yet comes after b because their run is not broken up. The
    // runs start at 0.0, 0.6, 2.0 and 2.6, which gives a, b, x, y, c.
    const Segment m1{"a", 0.0, 0.5}, m2{"b", 1.4, 1.6}, m3{"c", 2.6, 3.0};
    const Segment s1{"x", 0.6, 0.8}, s2{"y", 2.0, 2.2};
    const Case cases[] = {
        {"empty", {}, {}, {}},
        // m1-m2 gap 0.9 s: one run; m2-m3 gap exactly 1.0 s: a new run.
        {"a 1.0 s pause starts a new run", {m1, m2, m3}, {s1, s2},
         {{Channel::mic, m1}, {Channel::mic, m2}, {Channel::system, s1}, {Channel::system, s2}, {Channel::mic, m3}}},
        {"same start: microphone first", {{"m", 1, 2}}, {{"s", 1, 2}},
         {{Channel::mic, {"m", 1, 2}}, {Channel::system, {"s", 1, 2}}}},
        {"unsorted input sorted by start, ties kept in order", {{"late", 0.5, 0.6}, {"first", 0.0, 0.1}, {"second", 0.0, 0.2}}, {},
         {{Channel::mic, {"first", 0.0, 0.1}}, {Channel::mic, {"second", 0.0, 0.2}}, {Channel::mic, {"late", 0.5, 0.6}}}},
        // The gap is measured from the previous segment's end, not the latest end seen.
        {"gap to the previous segment only", {{"long", 0, 10}, {"short", 1, 1.5}, {"next", 2.5, 3}}, {},
         {{Channel::mic, {"long", 0, 10}}, {Channel::mic, {"short", 1, 1.5}}, {Channel::mic, {"next", 2.5, 3}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TranscriptMerge::merge(c.mic, c.system), c.expected);
    }
}

// The merge as its comment states it, with copies and sorts: every run of a channel whole, the
// runs by their first start, the microphone's first on a tie.
std::vector<AttributedSegment> plainMerge(const Segments& mic, const Segments& system) {
    std::vector<std::vector<AttributedSegment>> runs;
    // The pairs hold copies, so sorting leaves the caller's lists alone. The microphone comes
    // first so that the stable sort of the runs below settles ties in its favour.
    for (auto [channel, segments] : {std::pair{Channel::mic, mic}, std::pair{Channel::system, system}}) {
        std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
        for (std::size_t i = 0; i < segments.size(); ++i) {
            // The check for i == 0 opens a run for each channel; without it there would be no
            // previous segment to measure from, and system segments could land in a microphone
            // run.
            if (i == 0 || segments[i].start - segments[i - 1].end >= 1.0) runs.emplace_back();
            runs.back().push_back({channel, segments[i]});
        }
    }
    // A run gets its first segment as soon as it is made, so front() exists.
    std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.front().segment.start < b.front().segment.start; });
    std::vector<AttributedSegment> out;
    for (const auto& run : runs) out.insert(out.end(), run.begin(), run.end());
    return out;
}

TEST(TranscriptMerge, MergesRandomRecordingsAsThePlainDefinition) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Segments channels[2];
        for (Segments& segments : channels) {
            // Up to 39 segments; a count of 0 covers an empty channel.
            const std::size_t count = random() % 40;
            double clock = 0;
            for (std::size_t i = 0; i < count; ++i) {
                // Quarter-second steps make equal starts and gaps of exactly 1.0 s common.
                clock += 0.25 * double(random() % 6);
                // The clock moves on from the start, not the end, so segments can overlap. A
                // length of 0.25 followed by a step of 1.25 leaves a gap of exactly 1.0, and
                // quarters are exact in binary, so rounding cannot blur the limit. The numbered
                // texts reveal equal starts that changed places.
                segments.push_back({"w" + std::to_string(i), clock, clock + 0.25 * double(random() % 4)});
            }
            // Odd rounds give unsorted input, where ties must keep their shuffled order.
            if (round % 2 == 1) std::shuffle(segments.begin(), segments.end(), random);
        }
        const auto merged = TranscriptMerge::merge(channels[0], channels[1]);
        EXPECT_EQ(merged, plainMerge(channels[0], channels[1]));
        const auto order = TranscriptMerge::mergeOrder(channels[0], channels[1]);
        ASSERT_EQ(order.size(), merged.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(order[i].channel, merged[i].channel);
            // The index points into the list as the caller passed it, even when shuffled, not into
            // a sorted copy.
            EXPECT_EQ(channels[order[i].channel == Channel::mic ? 0 : 1][order[i].index], merged[i].segment);
        }
    }
}

TEST(TranscriptMerge, RendersTheFourForms) {
    // A microphone speaker says two sentences; a system speaker answers three seconds later.
    const auto merged = TranscriptMerge::merge(
        Segments{{" Good", 0.0, 0.4}, {"morning.", 0.4, 0.9}, {"Shall", 2.1, 2.4}, {"we", 2.4, 2.5}, {"start?", 2.5, 3.0}},
        Segments{{"Yes,", 5.0, 5.3}, {"go", 5.3, 5.5}, {"ahead.", 5.5, 6.0}});
    // One entry for each merged segment. mic:0 appears first and prints as speaker 1, sys:3 as
    // speaker 2.
    const SpeakerList two{"mic:0", "mic:0", "mic:0", "mic:0", "mic:0", "sys:3", "sys:3", "sys:3"};
    const SpeakerList one{"mic:0"};  // entries beyond the end are absent
    struct Case {
        const char* name;
        SpeakerList speakers;
        bool timecodes;
        bool labelLone;
        std::string expected;
    };
    // Timecodes split a speaker's block into sentences with their own starts (2.1 s prints as
    // 0:02); without them the two sentences stay together. Labels bring blank lines between
    // blocks, while unlabelled timecoded sentences are parted by a single line break. In the last
    // case only "Good" has a speaker, so the change of speaker cuts the sentence and "morning."
    // stands without a label.
    const Case cases[] = {
        {"labelled with timecodes", two, true, false,
         "[0:00] [speaker 1] Good morning.\n\n[0:02] [speaker 1] Shall we start?\n\n[0:05] [speaker 2] Yes, go ahead."},
        {"labelled without timecodes", two, false, false,
         "[speaker 1] Good morning. Shall we start?\n\n[speaker 2] Yes, go ahead."},
        {"lone speaker unlabelled, timecodes", {}, true, false,
         "[0:00] Good morning.\n[0:02] Shall we start?\n[0:05] Yes, go ahead."},
        {"lone speaker unlabelled", {}, false, true, "Good morning. Shall we start? Yes, go ahead."},
        {"one speaker and a block without speaker", one, true, true,
         "[0:00] [speaker 1] Good\n\n[0:00] morning.\n\n[0:02] Shall we start?\n\n[0:05] Yes, go ahead."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TranscriptMerge::render(merged, c.speakers, c.timecodes, c.labelLone), c.expected);
    }
}

TEST(TranscriptMerge, NumbersFollowFirstAppearanceAndBlankBlocksDoNotCount) {
    const auto merged = TranscriptMerge::merge(Segments{{"hi", 0, 1}, {"  ", 1.2, 1.5}}, Segments{{"there", 3, 4}});
    // "sys:3" speaks first in the text.
    const SpeakerList speakers{"sys:3", "mic:1", "mic:0"};
    // Numbers go by the speaker list, not the channel: "hi" came from the microphone but counts
    // for sys:3. mic:1 covers just the blank segment and gets no number, so mic:0 is 2, not 3.
    EXPECT_EQ(TranscriptMerge::speakerNumbers(merged, speakers), (SpeakerNumbering{{"sys:3", 1}, {"mic:0", 2}}));
    // mic:1 only has a blank segment: one speaker remains, unlabelled unless asked, and the
    // blank segment does not split that speaker's block.
    const SpeakerList blankSecond{"mic:0", "mic:1", "mic:0"};
    EXPECT_EQ(TranscriptMerge::render(merged, blankSecond, false, false), "hi there");
    // The reported numbers must match what render prints under the same flag: no labels, no
    // numbers.
    EXPECT_EQ(TranscriptMerge::printedSpeakerNumbers(merged, blankSecond, false), SpeakerNumbering{});
    EXPECT_EQ(TranscriptMerge::printedSpeakerNumbers(merged, blankSecond, true), (SpeakerNumbering{{"mic:0", 1}}));
    EXPECT_EQ(TranscriptMerge::render(merged, blankSecond, false, true), "[speaker 1] hi there");
}

TEST(TranscriptMerge, SentenceGroupsEndAtMarksAndAtTwoSecondPauses) {
    struct Case {
        const char* name;
        Segments segments;
        std::string expected;
    };
    // A group closes after a sentence mark, or when the next start is at least 2.0 s past the last
    // end: 3 - 1 = 2.0 splits, 2.99 - 1 = 1.99 does not. Words in a group are joined by one space,
    // and blank segments add nothing.
    const Case cases[] = {
        {"mark closes even without a pause", {{"one.", 0, 1}, {"two", 1, 2}}, "[0:00] one.\n[0:01] two"},
        {"ideographic and full-width marks", {{"\u3002", 0, 1}, {"b\uFF01", 1, 2}, {"c\u2026", 2, 3}, {"d", 3, 4}},
         "[0:00] \u3002\n[0:01] b\uFF01\n[0:02] c\u2026\n[0:03] d"},
        {"comma and colon do not", {{"one,", 0, 1}, {"two:", 1, 2}, {"three", 2, 3}}, "[0:00] one, two: three"},
        {"2.0 s pause closes", {{"one", 0, 1}, {"two", 3, 4}}, "[0:00] one\n[0:03] two"},
        {"1.99 s pause does not", {{"one", 0, 1}, {"two", 2.99, 4}}, "[0:00] one two"},
        {"only blanks", {{" ", 0, 1}, {"", 1, 2}}, ""},
        {"brackets and inner line breaks kept", {{"[laughs]", 0, 1}, {"a\nb", 1, 2}}, "[0:00] [laughs] a\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TranscriptMerge::render(TranscriptMerge::merge(c.segments, {}), {}, true, false), c.expected);
    }
    EXPECT_EQ(TranscriptMerge::render({}, {}, true, true), "");
}

}  // namespace
}  // namespace transcription
