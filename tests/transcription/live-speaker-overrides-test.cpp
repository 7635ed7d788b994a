/*
 * Checks the corrections a user makes to speakers during a live transcript. LiveSpeakerOverrides
 * collects them as names per slot and as an ordered list of moves, each giving a time span on some
 * channels to a slot. SpeakerOverrides::apply then replays such a list over the turns of one
 * channel, so the order of the moves matters: where two overlap, the later one wins.
 */
#include "transcription/live-speaker-overrides.hpp"

#include <gtest/gtest.h>

namespace transcription {
namespace {

using Turns = std::vector<SpeakerTurn>;
using Move = LiveSpeakerOverrides::Move;
using Target = LiveSpeakerOverrides::Target;

LiveBlock blockOf(std::string slot, ChannelSet channels, double start, double end) {
    return {std::move(slot), channels, start, end, true};
}

TEST(LiveSpeakerOverrides, NamesAreTrimmedAndBlankNamesRemoved) {
    LiveSpeakerOverrides overrides;
    overrides.setName("  Ann \n", "mic:0");
    EXPECT_EQ(overrides.names, (SlotNames{{"mic:0", "Ann"}}));
    overrides.setName("Bea", "mic:0");
    EXPECT_EQ(overrides.names, (SlotNames{{"mic:0", "Bea"}}));
    // A name that is blank after trimming erases the entry instead of storing an empty string,
    // which leaves the overrides empty again.
    overrides.setName("   ", "mic:0");
    EXPECT_TRUE(overrides.isEmpty());
}

TEST(LiveSpeakerOverrides, MovesToOwnExistingAndNewSlots) {
    LiveSpeakerOverrides overrides;
    const LiveBlock block = blockOf("mic:0", {Channel::mic}, 1, 2);
    // Moving a block to the slot it already has returns that slot and records nothing.
    EXPECT_EQ(overrides.move(block, Target::slot("mic:0")), "mic:0");
    EXPECT_TRUE(overrides.isEmpty());

    // A new speaker with an empty name gets a slot and a move, no name.
    EXPECT_EQ(overrides.move(block, Target::newSpeaker("  ")), "user:1");
    EXPECT_TRUE(overrides.names.empty());
    // Its line moved on to another speaker: the next new speaker still is number 2.
    EXPECT_EQ(overrides.move(blockOf("user:1", {Channel::mic}, 1, 2), Target::slot("sys:1")), "sys:1");
    EXPECT_EQ(overrides.move(blockOf("sys:1", {Channel::system}, 3, 4), Target::newSpeaker(" Cy ")), "user:2");
    EXPECT_EQ(overrides.names, (SlotNames{{"user:2", "Cy"}}));
    // Moves are appended, not replaced: the first two cover the same span, and user:1 stays listed
    // although sys:1 now holds it.
    EXPECT_EQ(overrides.moves, (std::vector<Move>{{{Channel::mic}, 1, 2, "user:1"}, {{Channel::mic}, 1, 2, "sys:1"},
                                                   {{Channel::system}, 3, 4, "user:2"}}));
    // Each slot that was a move's target is included, even user:1, whose only span has moved on.
    EXPECT_EQ(overrides.protectedSlots(), (std::set<std::string>{"user:1", "sys:1", "user:2"}));
}

TEST(SpeakerOverrides, ApplyCutsMovedSpansOutOfTheTurns) {
    // The turns are out of order, so every expected list also checks the sorting.
    const Turns turns{{"mic:1", 5, 8}, {"mic:0", 0, 4}};
    struct Case {
        const char* name;
        std::vector<Move> moves;
        Turns expected;
    };
    // A move counts only if its channels include the one asked for. Its span is cut out of
    // whatever lies there, and turns left without length vanish. In the last case X takes 1 to 3
    // from mic:0, leaving 0 to 1 and 3 to 4; Y at 2 to 6 then shortens X to 1 to 2, swallows the
    // piece from 3 to 4 and leaves mic:1 with 6 to 8.
    const Case cases[] = {
        // Sorted by start even without an applicable move.
        {"no moves", {}, {{"mic:0", 0, 4}, {"mic:1", 5, 8}}},
        {"other channel only", {{{Channel::system}, 1, 2, "X"}}, {{"mic:0", 0, 4}, {"mic:1", 5, 8}}},
        {"start not before end is ignored", {{{Channel::mic}, 2, 2, "X"}, {{Channel::mic}, 3, 1, "X"}},
         {{"mic:0", 0, 4}, {"mic:1", 5, 8}}},
        {"cut from the middle", {{{Channel::mic}, 1, 2, "X"}},
         {{"mic:0", 0, 1}, {"X", 1, 2}, {"mic:0", 2, 4}, {"mic:1", 5, 8}}},
        {"touching an end does not cut", {{{Channel::mic}, 4, 5, "X"}}, {{"mic:0", 0, 4}, {"X", 4, 5}, {"mic:1", 5, 8}}},
        {"over two turns and past them", {{{Channel::mic, Channel::system}, 3, 9, "X"}}, {{"mic:0", 0, 3}, {"X", 3, 9}}},
        {"where there was no turn", {{{Channel::mic}, 20, 21, "X"}}, {{"mic:0", 0, 4}, {"mic:1", 5, 8}, {"X", 20, 21}}},
        {"a later move cuts an earlier one", {{{Channel::mic}, 1, 3, "X"}, {{Channel::mic}, 2, 6, "Y"}},
         {{"mic:0", 0, 1}, {"X", 1, 2}, {"Y", 2, 6}, {"mic:1", 6, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SpeakerOverrides::apply(turns, c.moves, Channel::mic), c.expected);
    }
}

}  // namespace
}  // namespace transcription
