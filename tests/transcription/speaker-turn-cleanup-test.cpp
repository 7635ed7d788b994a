#include "transcription/speaker-turn-cleanup.hpp"

#include <gtest/gtest.h>

namespace transcription {
namespace {

using Turns = std::vector<SpeakerTurn>;

TEST(SpeakerTurnCleanup, SpeakersBelowEveryFloorGoToTheNearestSurvivor) {
    // A: 60 s; B: 2 s; C: 0.5 s; total 62.5 s, so the relative floor is 3.125 s.
    const Turns turns{{"A", 0, 30}, {"B", 31, 33}, {"A", 40, 70}, {"C", 71, 71.5}};
    const Turns onlyA{{"A", 0, 30}, {"A", 31, 33}, {"A", 40, 70}, {"A", 71, 71.5}};
    // The short-recording floor (1 s) keeps B; C goes to whichever surviving turn is nearest.
    const Turns withShortFloor{{"A", 0, 30}, {"B", 31, 33}, {"A", 40, 70}, {"A", 71, 71.5}};
    const Turns cNearB{{"A", 0, 30}, {"B", 31, 33}, {"C", 33.5, 34}, {"A", 40, 70}};
    const Turns cNearBResult{{"A", 0, 30}, {"B", 31, 33}, {"B", 33.5, 34}, {"A", 40, 70}};
    struct Case {
        const char* name;
        Turns turns;
        bool shortFloor;
        std::set<std::string> protectedIds;
        Turns expected;
    };
    const Case cases[] = {
        {"floors", turns, false, {}, onlyA},
        {"short recording floor", turns, true, {}, withShortFloor},
        {"short floor, nearest survivor in time", cNearB, true, {}, cNearBResult},
        {"protected survives", turns, false, {"C"}, {{"A", 0, 30}, {"A", 31, 33}, {"A", 40, 70}, {"C", 71, 71.5}}},
        {"protected id absent from the turns", turns, false, {"Z"}, onlyA},
        {"one turn", {{"A", 0, 0.1}}, false, {}, {{"A", 0, 0.1}}},
        {"one speaker", {{"A", 0, 0.1}, {"A", 5, 5.1}}, false, {}, {{"A", 0, 0.1}, {"A", 5, 5.1}}},
        {"everyone survives", {{"A", 0, 10}, {"B", 10, 20}}, false, {}, {{"A", 0, 10}, {"B", 10, 20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SpeakerTurnCleanup::pruningSpuriousSpeakers(c.turns, 5, 0.05, c.shortFloor, c.protectedIds), c.expected);
    }
}

TEST(SpeakerTurnCleanup, ShortFloorLooksAtTheTurnsOnly) {
    // The last turn ends at exactly 120 s: not short, so B's 2 s is not enough.
    const Turns turns{{"A", 0, 60}, {"B", 61, 63}, {"A", 64, 120}};
    EXPECT_EQ(SpeakerTurnCleanup::pruningSpuriousSpeakers(turns, 5, 0.05, true)[1].speaker, "A");
}

TEST(SpeakerTurnCleanup, EqualGapsGoToMoreAirtimeThenToTheEarlierTurn) {
    // The pruned turn P lies 2 s after one surviving turn and 2 s before another.
    const Turns moreAirtimeLater{{"A", 0, 10}, {"P", 12, 12.5}, {"B", 14.5, 30}};
    EXPECT_EQ(SpeakerTurnCleanup::pruningSpuriousSpeakers(moreAirtimeLater, 5, 0.05, false)[1].speaker, "B");
    const Turns equalAirtime{{"A", 0, 10}, {"P", 12, 12.5}, {"B", 14.5, 24.5}};
    EXPECT_EQ(SpeakerTurnCleanup::pruningSpuriousSpeakers(equalAirtime, 5, 0.05, false)[1].speaker, "A");
}

TEST(SpeakerTurnCleanup, WhenNoSpeakerReachesAFloorTheLoudestSurvivesAlone) {
    const Turns turns{{"A", 0, 1}, {"B", 2, 4}, {"C", 5, 6}};
    EXPECT_EQ(SpeakerTurnCleanup::pruningSpuriousSpeakers(turns, 100, 0.9, false),
              (Turns{{"B", 0, 1}, {"B", 2, 4}, {"B", 5, 6}}));
}

}  // namespace
}  // namespace transcription
