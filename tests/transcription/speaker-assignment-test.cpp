/*
 * Checks which speaker each transcript segment is given from a list of speaker turns, with and
 * without bridging the gaps between turns. Two plain scans restate the rules and act as the
 * reference for random tables, while a fixed table pins ties, touching edges and gaps by hand.
 * Short tests at the end cover counting speakers, joining segment texts and segment duration.
 */
#include "transcription/speaker-assignment.hpp"

#include <random>

#include <gtest/gtest.h>

namespace transcription {
namespace {

using Speakers = std::vector<SpeakerAssignment::Speaker>;

// Every turn looked at for every segment, in input order, straight from the definitions.
SpeakerAssignment::Speaker coveringByScan(const Segment& segment, const std::vector<SpeakerTurn>& turns) {
    // The largest overlap wins. Because the comparison is strict and starts from 0, the turn given
    // first keeps a tie and a touching edge does not count.
    const SpeakerTurn* best = nullptr;
    double bestOverlap = 0;
    for (const SpeakerTurn& turn : turns) {
        // An instant has no overlap to measure, so the first turn containing it is taken, with
        // both edges included.
        if (segment.start == segment.end) {
            if (turn.start <= segment.start && segment.start <= turn.end) return turn.speaker;
            continue;
        }
        // For segment 1-2 and turn 0-1.5 this is 1.5 - 1 = 0.5. A segment that ends before it
        // starts gives a negative value for any turn, so it gets no speaker.
        double overlap = std::min(turn.end, segment.end) - std::max(turn.start, segment.start);
        if (overlap > bestOverlap) best = &turn, bestOverlap = overlap;
    }
    return best ? SpeakerAssignment::Speaker(best->speaker) : std::nullopt;
}

// Falls back to the neighbouring turns when no turn covers the segment: the latest end at or
// before its start and the earliest start at or after its end. Strict comparisons keep the turn
// given first among equals.
SpeakerAssignment::Speaker bridgingByScan(const Segment& segment, const std::vector<SpeakerTurn>& turns) {
    if (auto covering = coveringByScan(segment, turns)) return covering;
    const SpeakerTurn* before = nullptr;
    const SpeakerTurn* after = nullptr;
    for (const SpeakerTurn& turn : turns) {
        if (turn.end <= segment.start && (!before || turn.end > before->end)) before = &turn;
        if (turn.start >= segment.end && (!after || turn.start < after->start)) after = &turn;
    }
    // A gap needs a turn on both sides; before the first turn or after the last one the segment
    // stays without a speaker.
    if (!before || !after) return std::nullopt;
    double mid = (segment.start + segment.end) * 0.5;
    // Between turns 0-1 and 5-6, segment 2.5-3.5 has its midpoint at 3, which is 2 s from each,
    // and the earlier turn wins. For 2.6-3.6 the distances are 2.1 and 1.9, so the later turn
    // wins.
    return mid - before->end <= after->start - mid ? before->speaker : after->speaker;
}

TEST(SpeakerAssignment, AgreesWithAScanOfEveryTurnOnRandomTables) {
    std::mt19937 random(20240305);
    // Times on a coarse grid, so that equal overlaps, touching edges and instants are common.
    auto time = [&] { return std::uniform_int_distribution<int>(0, 40)(random) * 0.5; };
    for (int table = 0; table < 400; ++table) {
        std::vector<SpeakerTurn> turns(std::uniform_int_distribution<int>(0, 12)(random));
        // Turn and segment times are multiples of 1/16 s, which doubles hold exactly, so ties are
        // real ties and the two methods cannot differ through rounding.
        for (SpeakerTurn& turn : turns) {
            turn.speaker = "mic:" + std::to_string(std::uniform_int_distribution<int>(0, 7)(random));
            turn.start = time();
            // Mostly proper turns; some instants and some that end before they start.
            turn.end = std::uniform_int_distribution<int>(0, 9)(random) == 0 ? time() : turn.start + time() / 4;
        }
        std::vector<Segment> segments(std::uniform_int_distribution<int>(0, 15)(random));
        for (Segment& segment : segments) {
            segment.start = time();
            int shape = std::uniform_int_distribution<int>(0, 5)(random);
            // One shape in six is an instant and one ends half a second before it starts; the
            // others last from 0 to 2.5 s.
            segment.end = shape == 0 ? segment.start : shape == 1 ? segment.start - 0.5 : segment.start + time() / 8;
        }
        Speakers assigned = SpeakerAssignment::assign(segments, turns);
        Speakers bridged = SpeakerAssignment::assignBridgingGaps(segments, turns);
        // The loop below indexes both lists by segment, so a wrong size has to stop the test here.
        ASSERT_EQ(assigned.size(), segments.size());
        ASSERT_EQ(bridged.size(), segments.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "table " << table << " segment " << segments[i].start << "-" << segments[i].end);
            EXPECT_EQ(assigned[i], coveringByScan(segments[i], turns));
            EXPECT_EQ(bridged[i], bridgingByScan(segments[i], turns));
        }
    }
}

TEST(SpeakerAssignment, EdgeCases) {
    const std::vector<SpeakerTurn> halves{{"A", 0.0, 1.5}, {"B", 1.5, 3.0}};
    // Segment 1-2 overlaps each half by 0.5 s. Swapping the turns swaps the answer, so a tie goes
    // by input order and not by time.
    const std::vector<SpeakerTurn> halvesReversed{{"B", 1.5, 3.0}, {"A", 0.0, 1.5}};
    const std::vector<SpeakerTurn> later{{"B", 2.0, 3.0}};
    const std::vector<SpeakerTurn> touching{{"A", 1.0, 2.0}, {"B", 2.0, 3.0}};
    const std::vector<SpeakerTurn> apart{{"A", 0, 1}, {"B", 5, 6}};
    struct Case {
        const char* name;
        std::vector<SpeakerTurn> turns;
        Segment segment;
        SpeakerAssignment::Speaker covering;
        SpeakerAssignment::Speaker bridged;
    };
    const Case cases[] = {
        {"no turns", {}, {"a", 1, 2}, std::nullopt, std::nullopt},
        {"equal overlaps: the turn given first", halves, {"a", 1, 2}, "A", "A"},
        {"equal overlaps, other order", halvesReversed, {"a", 1, 2}, "B", "B"},
        {"touching edge only", later, {"a", 1, 2}, std::nullopt, std::nullopt},
        {"instant on a shared edge", touching, {"a", 2, 2}, "A", "A"},
        {"gap midpoint exactly between", apart, {"a", 2.5, 3.5}, std::nullopt, "A"},
        {"gap midpoint nearer the later turn", apart, {"a", 2.6, 3.6}, std::nullopt, "B"},
        {"before the first turn", apart, {"a", -2, -1}, std::nullopt, std::nullopt},
        {"after the last turn", apart, {"a", 7, 8}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SpeakerAssignment::assign(std::vector{c.segment}, c.turns), Speakers{c.covering});
        EXPECT_EQ(SpeakerAssignment::assignBridgingGaps(std::vector{c.segment}, c.turns), Speakers{c.bridged});
    }
    EXPECT_TRUE(SpeakerAssignment::assign({}, halves).empty());
    EXPECT_TRUE(SpeakerAssignment::assignBridgingGaps({}, halves).empty());
}

TEST(SpeakerAssignment, CountsDistinctPresentSpeakers) {
    EXPECT_EQ(SpeakerAssignment::distinctSpeakers(Speakers{}), 0u);
    EXPECT_EQ(SpeakerAssignment::distinctSpeakers(Speakers{std::nullopt, std::nullopt}), 0u);
    // The repeated "mic:0" counts once and the empty entry not at all, which leaves 2.
    EXPECT_EQ(SpeakerAssignment::distinctSpeakers(Speakers{"mic:0", std::nullopt, "sys:0", "mic:0"}), 2u);
}

TEST(Segment, FlatTextAndDuration) {
    // Blank segments must add no extra spaces, and the outer spaces go.
    Transcript transcript{{{" Hello", 0, 1}, {"", 1, 2}, {"  ", 2, 3}, {"world. ", 3, 4}}};
    EXPECT_EQ(transcript.flatText(), "Hello world.");
    // Duration is plain end minus start, 1.5 - 2, and is not clamped at 0.
    EXPECT_EQ((Segment{"x", 2, 1.5}).duration(), -0.5);
}

}  // namespace
}  // namespace transcription
