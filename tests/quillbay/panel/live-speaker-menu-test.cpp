/*
 * Checks how label runs turn into a speaker menu, how a link carries a run's index, and when an
 * edit still applies. Slots get their numbers from the label runs, and the menu builds its titles
 * from those numbers and the given names. The menu keeps the recording number it is given; the
 * gate compares such a number with its own, so a late edit of an earlier recording is refused.
 */
#include "quillbay/panel/model/live-speaker-menu.hpp"

#include <gtest/gtest.h>

namespace quillbay {
namespace {

using transcription::Channel;
using transcription::LiveBlock;
using transcription::LivePanelRun;
using transcription::SlotNames;

using Runs = std::vector<LivePanelRun>;

// Every label has the same text, so the numbers below can come only from the slots.
LivePanelRun labelRun(std::string slot, bool settled = true) {
    return {"[x] ", false, LiveBlock{std::move(slot), {Channel::mic}, 0, 1, settled}};
}

TEST(LiveSpeakerMenu, NumbersAndTitles) {
    // The second A takes no new number, so C gets 3 and not 4; the plain run has no block and is
    // skipped.
    const Runs runs{labelRun("A"), {"words", false, {}}, labelRun("B"), labelRun("A"), labelRun("C")};
    EXPECT_EQ(LiveSpeakerMenu::numbers(runs), (std::map<std::string, std::int64_t>{{"A", 1}, {"B", 2}, {"C", 3}}));
    EXPECT_TRUE(LiveSpeakerMenu::numbers({{"plain", false, {}}}).empty());

    // Slots 1 and 3 share a name; slot 2 has its own; a name of a slot no run shows counts for nothing.
    const SlotNames names{{"A", "N"}, {"B", "M"}, {"C", "N"}, {"Z", "M"}};
    const LiveSpeakerMenu menu(*runs[2].block, runs, names, 4);
    EXPECT_EQ(menu.number, 2);
    EXPECT_EQ(menu.name, "M");
    EXPECT_EQ(menu.speakers, (std::vector<LiveSpeakerMenu::Speaker>{
                                 {"A", 1, "N \u00B7 Speaker 1", false}, {"B", 2, "M", true}, {"C", 3, "N \u00B7 Speaker 3", false}}));
    EXPECT_EQ(menu.currentNames, (std::map<std::int64_t, std::string>{{1, "N"}, {2, "M"}, {3, "N"}}));
    EXPECT_EQ(menu.nameTitle(), "Rename M\u2026");
    EXPECT_EQ(menu.recording, 4);

    const LiveSpeakerMenu unnamed(*runs[2].block, runs, {{"A", "N"}, {"C", "N"}}, 1);
    EXPECT_EQ(unnamed.speakers[1].title, "Speaker 2");
    EXPECT_EQ(unnamed.nameTitle(), "Name Speaker 2\u2026");
    EXPECT_EQ(unnamed.initialName(), "");
    EXPECT_EQ(LiveSpeakerMenu::changeTitle, "Change this line's speaker\u2026");
    EXPECT_EQ(LiveSpeakerMenu::newSpeakerTitle, "New speaker\u2026");

    // A line whose run is gone: one past the others, nobody current.
    const LiveSpeakerMenu gone(LiveBlock{"Q", {}, 0, 1, false}, runs, {}, 1);
    EXPECT_EQ(gone.number, 4);
    EXPECT_EQ(gone.placeholder(), "Speaker 4");
    EXPECT_EQ(gone.nameHeading(), "Name Speaker 4");
    for (const auto& speaker : gone.speakers) EXPECT_FALSE(speaker.current);
    EXPECT_FALSE(gone.offersMove());

    // A is missing from its runs just as Q was above, but it is settled and may be moved: a
    // vanished line alone does not rule that out.
    const LiveSpeakerMenu empty(LiveBlock{"A", {}, 0, 1, true}, {}, {}, 1);
    EXPECT_EQ(empty.number, 1);
    EXPECT_TRUE(empty.speakers.empty());
    EXPECT_TRUE(empty.offersMove());
}

TEST(LivePanelLinks, WriteAndRead) {
    EXPECT_EQ(LivePanelLinks::url(0, labelRun("A")), "quillbay-live:block/0");
    EXPECT_EQ(LivePanelLinks::url(3, {"plain", false, {}}), std::nullopt);
    struct Case {
        const char* url;
        std::optional<std::int64_t> index;
    };
    // All that follows the slash must be one number with at most one sign. Twenty nines exceed the
    // 64-bit range and give nothing. A negative index is read as it stands, so code that indexes
    // runs with the result must check the range itself.
    const Case cases[] = {
        {"quillbay-live:block/12", 12}, {"quillbay-live:block/-3", -3}, {"quillbay-live:block/+7", 7},
        {"quillbay-live:block/", std::nullopt}, {"quillbay-live:block/ab", std::nullopt}, {"quillbay-live:block/12x", std::nullopt},
        {"quillbay-live:block/99999999999999999999", std::nullopt}, {"https://block/1", std::nullopt},
        {"Quillbay-live:block/1", std::nullopt}, {"quillbay-live:block/+-1", std::nullopt}, {"quillbay-live:block/-", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(LivePanelLinks::runIndex(c.url), c.index);
    }
}

TEST(LiveEditGate, AcceptsEditsOfTheRunningRecordingOnly) {
    LiveEditGate gate;
    EXPECT_FALSE(gate.acceptsName(0));
    gate.begin();
    gate.begin();
    EXPECT_EQ(gate.recording, 2);
    EXPECT_FALSE(gate.acceptsName(1));
    EXPECT_TRUE(gate.acceptsName(2));
    EXPECT_FALSE(gate.acceptsMove(LiveBlock{"A", {}, 0, 1, false}, 2));
    EXPECT_TRUE(gate.acceptsMove(LiveBlock{"A", {}, 0, 1, true}, 2));
    // Ending keeps the number at 2, so the name is refused because nothing is running, not because
    // the numbers differ.
    gate.end();
    EXPECT_FALSE(gate.acceptsName(2));
    EXPECT_EQ(gate.recording, 2);
}

}  // namespace
}  // namespace quillbay
