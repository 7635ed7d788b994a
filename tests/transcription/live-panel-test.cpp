/*
 * Checks how attributed segments become the text runs of a live transcript, and the rules that
 * decide when a block of it counts as settled. LivePanel::speakers gives each segment a speaker
 * and a pending flag from the turns of its channel; LivePanel::runs takes such lists, with names
 * and horizons, and yields labels, text and breaks. LiveSettle supplies the settling rules, tested
 * here directly and again through the settled flag of the blocks that runs returns. The tables are
 * plain values, so no audio or window is involved.
 */
#include "transcription/live-panel.hpp"

#include <gtest/gtest.h>

namespace transcription {
namespace {

using Runs = std::vector<LivePanelRun>;
using Turns = std::vector<SpeakerTurn>;

AttributedSegment mic(std::string text, double start, double end) { return {Channel::mic, {std::move(text), start, end}}; }
AttributedSegment sys(std::string text, double start, double end) { return {Channel::system, {std::move(text), start, end}}; }

TEST(LivePanel, RunsTable) {
    const std::vector<AttributedSegment> two{mic("Hi", 0, 1), mic("there", 1, 2), sys("Hello", 3, 4)};
    const SpeakerList twoSpeakers{"mic:0", "mic:0", "sys:0"};
    // A block must end at least 2 s before its channel's horizon to settle, here by 18. The blocks
    // in these tables end by 7, so under these horizons only being the newest of a channel holds
    // one back.
    const SettleHorizons far{{Channel::mic, 20}, {Channel::system, 20}};
    // Every block's channel here has a later block, except the last of each channel.
    const std::vector<AttributedSegment> three{mic("a", 0, 1), sys("b", 2, 3), mic("c", 4, 5), sys("d", 6, 7)};
    // Numbers follow first appearance: mic:0 is 1, sys:0 is 2, mic:1 is 3, and sys:0 keeps 2 when
    // it returns.
    const SpeakerList threeSpeakers{"mic:0", "sys:0", "mic:1", "sys:0"};
    // The speakers and pending lists may be shorter than merged: a segment past their end has no
    // speaker and is not pending. Without labelLone, a single speaker gets no label.
    struct Case {
        const char* name;
        std::vector<AttributedSegment> merged;
        SpeakerList speakers;
        std::vector<bool> pending;
        SlotNames names;
        SettleHorizons horizons;
        bool labelLone;
        Runs expected;
    };
    // Neighbouring text with the same pending flag joins into one run, including the space or
    // blank line between segments, while a label is a run of its own that carries its block. A
    // named speaker still uses up a number, so the one after Ann is speaker 2. A blank segment
    // uses none: sys:0 says nothing visible, and sys:1 becomes speaker 2.
    const Case cases[] = {
        {"nothing", {}, {}, {}, {}, {}, true, {}},
        {"one speaker unlabelled, split where pending changes", {mic("a", 0, 1), mic("b", 1, 2), mic("c", 2, 3)},
         {"mic:0", "mic:0", "mic:0"}, {false, true, true}, {}, {}, false, {{"a", false, {}}, {" b c", true, {}}}},
        {"one speaker labelled when asked", {mic("a", 0, 1)}, {"mic:0"}, {}, {}, far, true,
         {{"[speaker 1] ", false, LiveBlock{"mic:0", {Channel::mic}, 0, 1, false}}, {"a", false, {}}}},
        {"two speakers, the first named", two, twoSpeakers, {}, {{"mic:0", "Ann"}}, far, false,
         {{"[Ann] ", false, LiveBlock{"mic:0", {Channel::mic}, 0, 2, false}}, {"Hi there\n\n", false, {}},
          {"[speaker 2] ", false, LiveBlock{"sys:0", {Channel::system}, 3, 4, false}}, {"Hello", false, {}}}},
        {"a block without speaker: a break and no label", {mic("a", 0, 1), sys("b", 2, 3)}, {"mic:0"}, {}, {}, far, true,
         {{"[speaker 1] ", false, LiveBlock{"mic:0", {Channel::mic}, 0, 1, false}}, {"a\n\nb", false, {}}}},
        {"break takes the next block's pending flag", two, twoSpeakers, {false, false, true}, {}, far, false,
         {{"[speaker 1] ", false, LiveBlock{"mic:0", {Channel::mic}, 0, 2, false}}, {"Hi there", false, {}},
          {"\n\n", true, {}}, {"[speaker 2] ", true, LiveBlock{"sys:0", {Channel::system}, 3, 4, false}}, {"Hello", true, {}}}},
        // a and b are not the newest of their channels; a's end 1 <= 20 - 2; c and d are newest.
        {"settled unless newest", three, threeSpeakers, {}, {}, far, false,
         {{"[speaker 1] ", false, LiveBlock{"mic:0", {Channel::mic}, 0, 1, true}}, {"a\n\n", false, {}},
          {"[speaker 2] ", false, LiveBlock{"sys:0", {Channel::system}, 2, 3, true}}, {"b\n\n", false, {}},
          {"[speaker 3] ", false, LiveBlock{"mic:1", {Channel::mic}, 4, 5, false}}, {"c\n\n", false, {}},
          {"[speaker 2] ", false, LiveBlock{"sys:0", {Channel::system}, 6, 7, false}}, {"d", false, {}}}},
        {"not settled within 2 s of the horizon, nor without one", three, threeSpeakers, {}, {},
         {{Channel::mic, 2.99}}, false,
         {{"[speaker 1] ", false, LiveBlock{"mic:0", {Channel::mic}, 0, 1, false}}, {"a\n\n", false, {}},
          {"[speaker 2] ", false, LiveBlock{"sys:0", {Channel::system}, 2, 3, false}}, {"b\n\n", false, {}},
          {"[speaker 3] ", false, LiveBlock{"mic:1", {Channel::mic}, 4, 5, false}}, {"c\n\n", false, {}},
          {"[speaker 2] ", false, LiveBlock{"sys:0", {Channel::system}, 6, 7, false}}, {"d", false, {}}}},
        // A blank segment of another speaker does not split A's block in two.
        {"blank segment of another speaker", {mic("one", 0, 1), sys(" ", 1, 2), mic("two", 2, 3), sys("x", 5, 6)},
         {"mic:0", "sys:0", "mic:0", "sys:1"}, {}, {}, far, false,
         {{"[speaker 1] ", false, LiveBlock{"mic:0", {Channel::mic}, 0, 3, false}}, {"one two\n\n", false, {}},
          {"[speaker 2] ", false, LiveBlock{"sys:1", {Channel::system}, 5, 6, false}}, {"x", false, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LivePanel::runs(c.merged, c.speakers, c.pending, c.names, c.horizons, c.labelLone), c.expected);
    }
}

// The horizon of a channel is the latest end of its turns: 2 for the microphone and 3.5 for the
// system. A segment that ends later is pending, even if it overlaps a turn, as y does from 3.4 to
// 3.5.
TEST(LivePanel, PendingSegmentsTakeTheirOwnChannelsLastSpeaker) {
    const Turns micTurns{{"mic:0", 0, 2}};
    const Turns systemTurns{{"sys:4", 2.5, 3.5}};
    const std::vector<AttributedSegment> merged{mic("a", 0, 1), mic("b", 1.5, 2.0), sys("x", 2.6, 3.0), mic("c", 2.2, 2.4),
                                                sys("y", 3.4, 3.6), sys("z", 4.0, 4.5)};
    auto result = LivePanel::speakers(merged, micTurns, systemTurns);
    // b ends exactly at the horizon: not pending. c is past it and has no turn: mic's last speaker.
    EXPECT_EQ(result.pending, (std::vector<bool>{false, false, false, true, true, true}));
    // z lies wholly after the last system turn and still gets sys:4; c gets mic:0 although a
    // system segment comes just before it in the list.
    EXPECT_EQ(result.speakers, (SpeakerList{"mic:0", "mic:0", "sys:4", "mic:0", "sys:4", "sys:4"}));
    // A channel without turns has no horizon: never pending, no speaker.
    auto none = LivePanel::speakers(merged, {}, systemTurns);
    EXPECT_EQ(none.speakers[3], std::nullopt);
    EXPECT_FALSE(none.pending[3]);
}

TEST(LiveSettle, NewestAndHorizons) {
    const std::vector<ChannelSet> sets{{Channel::mic}, {Channel::system}, {Channel::mic}};
    // A block is newest when at least one of its channels has no later block. The first microphone
    // block is followed by another, so it is not.
    EXPECT_EQ(LiveSettle::newest(sets), (std::vector<bool>{false, true, true}));
    const std::vector<ChannelSet> withEmpty{{Channel::mic, Channel::system}, {}, {Channel::mic}};
    // The first block stays newest through its system channel, although the microphone speaks
    // again later. A block without channels is never newest.
    EXPECT_EQ(LiveSettle::newest(withEmpty), (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(LiveSettle::newest({}).empty());
    // The horizon is the greatest end, 9, not the end of the last turn in the list, 4. A channel
    // without turns gets no entry.
    EXPECT_EQ(LiveSettle::horizons(Turns{{"a", 0, 9}, {"b", 1, 4}}, {}), (SettleHorizons{{Channel::mic, 9}}));
    const SettleHorizons horizons{{Channel::mic, 10}, {Channel::system, 10}};
    // The limit is inclusive: 8.0 is exactly 10 - 2. With two channels, both horizons are far
    // enough here.
    EXPECT_TRUE(LiveSettle::isSettled(8.0, {Channel::mic, Channel::system}, false, horizons));
    EXPECT_FALSE(LiveSettle::isSettled(8.01, {Channel::mic}, false, horizons));
    // With no channel there is no horizon to pass, so even an early end does not settle the block.
    EXPECT_FALSE(LiveSettle::isSettled(1, {}, false, horizons));
    // Being newest overrides a horizon that is long past.
    EXPECT_FALSE(LiveSettle::isSettled(1, {Channel::mic}, true, horizons));
}

}  // namespace
}  // namespace transcription
