/*
 * Checks the decisions behind the collapsed chrome, the menu bar, the glow, the saved card and a
 * second launch, then the hooks through which views close the panel. The decisions are functions
 * of the values passed in, so those tests need no setup. The hooks and the escape state are shared
 * by the whole process: a test that installs a callback has to take it out again before its locals
 * go away.
 */
#include "quillbay/panel/model/panel-decisions.hpp"

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/panel/model/panel-actions.hpp"

namespace quillbay {
namespace {

TEST(DudidChrome, CollapsedChromeOverEveryCombination) {
    for (int bits = 0; bits < 32; ++bits) {
        const bool visible = bits & 1, notch = bits & 2, recording = bits & 4, saving = bits & 8, stealth = bits & 16;
        SCOPED_TRACE(bits);
        const CollapsedChrome chrome = DudidChrome::collapsed(visible, notch, recording, saving, stealth);
        // The order of the branches is the rule: hidden beats stealth, stealth beats recording,
        // recording beats saving. With bits 15 (visible, notch, recording, saving) the recording
        // tab wins; bits 31 adds stealth and leaves the bare housing.
        CollapsedChrome expected;
        if (!visible) expected = CollapsedChrome::hidden;
        else if (stealth) expected = notch ? CollapsedChrome::housing : CollapsedChrome::capsule;
        else if (recording) expected = notch ? CollapsedChrome::housingAndTab : CollapsedChrome::liveCapsule;
        else if (saving) expected = notch ? CollapsedChrome::housingAndSavingTab : CollapsedChrome::savingCapsule;
        else expected = notch ? CollapsedChrome::housing : CollapsedChrome::capsule;
        EXPECT_EQ(chrome, expected);
        EXPECT_EQ(growsForTab(chrome), visible && !stealth && notch && (recording || saving));
        const bool isCapsule = chrome == CollapsedChrome::capsule || chrome == CollapsedChrome::liveCapsule ||
                               chrome == CollapsedChrome::savingCapsule;
        // Hidden is neither capsule nor housing; with bits 0 there is no notch and no capsule
        // either, so the comparison would fail.
        if (chrome != CollapsedChrome::hidden) {
            EXPECT_EQ(isCapsule, !notch);
        }
    }
    struct Mark {
        bool recording, saving, stealth;
        MenuBarMark expected;
    };
    const Mark marks[] = {{true, true, false, MenuBarMark::recording}, {false, true, false, MenuBarMark::saving},
                          {true, false, true, MenuBarMark::idle}, {false, false, false, MenuBarMark::idle}};
    for (const Mark& m : marks) EXPECT_EQ(DudidChrome::menuBar(m.recording, m.saving, m.stealth), m.expected);
    EXPECT_TRUE(DudidChrome::opensPanelOnRecordStart(true, false));
    EXPECT_FALSE(DudidChrome::opensPanelOnRecordStart(true, true));
    EXPECT_FALSE(DudidChrome::opensPanelOnRecordStart(false, false));
    EXPECT_TRUE(DudidChrome::menuBarVisible(true, true));
    EXPECT_TRUE(DudidChrome::menuBarVisible(false, false));
    EXPECT_FALSE(DudidChrome::menuBarVisible(false, true));
}

TEST(GlowPolicy, ShowsAndKeepsTheWindow) {
    struct Case {
        bool found, glow, recording, open, stealth, dictating, shows;
    };
    // Once found is set, the glow needs either glow together with recording, or dictating alone;
    // stealth stops both. The last row records with glow off and shows nothing.
    const Case cases[] = {
        {false, false, false, true, false, true, false},  // the open panel hides even the first-run hint
        {false, false, false, false, true, false, true},  // the hint shows in stealth mode
        {true, true, true, false, false, false, true},
        {true, true, true, false, true, false, false},
        {true, false, false, false, false, true, true},
        {true, false, false, false, true, true, false},
        {true, false, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GlowPolicy::shows(c.found, c.glow, c.recording, c.open, c.stealth, c.dictating), c.shows);
    }
    // Keeping the window asks for less than showing the glow: with found and glow set, stealth
    // hides the glow in the fourth row above, yet the window stays. Only found on its own (bits 1)
    // lets it go.
    for (int bits = 0; bits < 8; ++bits) {
        const bool found = bits & 1, glow = bits & 2, dictating = bits & 4;
        EXPECT_EQ(GlowPolicy::keepsWindow(found, glow, dictating), !found || glow || dictating) << bits;
    }
}

TEST(SavedCard, CopiedSchedulesARevert) {
    EXPECT_TRUE(SavedCard::scheduled(SavedCard::Moment::saved).empty());
    EXPECT_EQ(SavedCard::scheduled(SavedCard::Moment::copied), (std::vector<SavedCard::Scheduled>{{2.0}}));
}

TEST(SingleInstance, HandsOverToTheFirstOtherLiveCopy) {
    using SingleInstance::Copy;
    using SingleInstance::Decision;
    struct Case {
        std::vector<Copy> running;
        Decision expected;
    };
    // The deciding copy is 7. Its own entry and those flagged true are passed over; an empty
    // remainder means launch. With 3 and 5 both left, it yields to 3, which comes first in the
    // list.
    const Case cases[] = {
        {{}, Decision::launch()},
        {{{7, false}}, Decision::launch()},
        {{{3, true}, {7, false}, {9, true}}, Decision::launch()},
        {{{3, false}, {5, false}, {7, false}}, Decision::yieldTo(3)},
        {{{7, false}, {5, false}}, Decision::yieldTo(5)},
        {{{3, true}, {5, false}}, Decision::yieldTo(5)},
    };
    for (const Case& c : cases) EXPECT_EQ(SingleInstance::decide(7, c.running), c.expected);
}

TEST(PanelActions, HooksDoNothingUntilInstalled) {
    // Nothing is installed yet, so these calls must simply return. That relies on every earlier
    // test in the process having cleared its hooks.
    PanelActions::closePanel();
    PanelActions::reviewPerson("p");
    int closed = 0, own = 0;
    std::string reviewed;
    PanelActions::setClosePanel([&] { ++closed; });
    PanelActions::setReviewPerson([&](const std::string& id) { reviewed = id; });
    ClosePanelAction{}();
    // An action of its own replaces the hook instead of adding to it, so closed stays at 1.
    ClosePanelAction{[&] { ++own; }}();
    PanelActions::reviewPerson("person-1");
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(own, 1);
    EXPECT_EQ(reviewed, "person-1");
    PanelActions::setClosePanel(nullptr);
    PanelActions::setReviewPerson(nullptr);

    // Observing does not report the current value, and setting true twice is heard once. The
    // expected list needs the shared state to start at false, which is also how the test leaves
    // it.
    std::vector<bool> heard;
    auto token = PanelEscape::shared().observe([&](bool value) { heard.push_back(value); });
    PanelEscape::shared().setOwnedByField(true);
    PanelEscape::shared().setOwnedByField(true);
    PanelEscape::shared().setOwnedByField(false);
    PanelEscape::shared().removeObserver(token);
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

TEST(PanelActions, TheEnvironmentsCloseActionStandsInForTheHook) {
    using namespace platform::ui;
    int hook = 0, own = 0;
    PanelActions::setClosePanel([&] { ++hook; });
    // A close button as the panel's views write one: it calls what the environment holds.
    const View button = Component<int>("CloseProbe", 0, [](const int&, ViewContext& context) {
        // The action is read while the body is built and copied into the tap handler, so a tap
        // calls what the environment held at that time.
        const ClosePanelAction close = context.environment(closePanel);
        return ColorFill(Color::white()).frame(20, 20).onTapGesture([close] { close(); });
    });
    // A tap takes both a press and a release; the point is the middle of the 20 by 20 button.
    auto click = [](ViewHost& host) {
        host.pointerPressed({10, 10});
        host.pointerReleased({10, 10});
    };
    ViewHost plain(button, {20, 20});
    click(plain);
    EXPECT_EQ(hook, 1);  // nothing set: the hook
    ViewHost inside(button.environment(closePanel, ClosePanelAction{[&] { ++own; }}), {20, 20});
    click(inside);
    EXPECT_EQ(own, 1);
    EXPECT_EQ(hook, 1);
    PanelActions::setClosePanel(nullptr);
    EXPECT_EQ(ClosePanelAction{}, ClosePanelAction{});
    EXPECT_NE(ClosePanelAction{[] {}}, ClosePanelAction{});
}

}  // namespace
}  // namespace quillbay
