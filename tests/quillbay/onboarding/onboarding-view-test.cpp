// The walk-through view drawn offscreen: what each step and posed state shows (its buttons,
// notice and badge), the step indicator, and the preferences step's apply.

#include "quillbay/onboarding/view/onboarding-view.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ui/animation.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/onboarding-ink.hpp"
#include "quillbay/harness/resting-input.hpp"
#include "support/keyboard-walk.hpp"
#include "support/rendered-images.hpp"
#include "support/recording-announcer.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;
using Access = Permissions::Access;
using Preview = OnboardingView::ScreenRecordingPreview;
using S = OnboardingStep;

// Visits a parent before its children and siblings in order, so callers can rely on the order of
// buttons and on which heading comes first.
void walkOnboardingTree(const AccessibilityNode& node, std::vector<const AccessibilityNode*>& all) {
    all.push_back(&node);
    for (const auto& child : node.children) walkOnboardingTree(child, all);
}

// The pointers lead into the given tree, so the tree must outlive them. Callers that keep a node
// first store the tree in a local.
std::vector<const AccessibilityNode*> onboardingNodes(const AccessibilityNode& tree) {
    std::vector<const AccessibilityNode*> all;
    walkOnboardingTree(tree, all);
    return all;
}

// Alpha is ignored, so callers lay translucent colours over black before comparing. The tolerance
// of 0.02 is about 5 steps of 255, enough to absorb rounding in the rendered pixels.
bool closeTo(Color a, Color b) {
    return std::abs(a.red - b.red) < 0.02 && std::abs(a.green - b.green) < 0.02 && std::abs(a.blue - b.blue) < 0.02;
}

// What a test wants the view to show. The rows below fill it by position, so a field added or
// moved in the middle would shift their values.
struct Posed {
    OnboardingStep step = S::welcome;
    // Empty keeps the live reading, for rows where the microphone's state does not matter; the
    // same goes for screen.
    std::optional<Access> microphone = Access::notDetermined;
    std::optional<Preview> screen = Preview::notAsked;
    bool waiting = false;
    bool loginFailure = false;
    bool accessibility = false;
};

// Turns a pose into a view with fixed readings. The effects are replaced only for a login failure;
// a test that presses Continue on the preferences step in another pose has to set its own, as the
// apply test does.
OnboardingView posedView(const Posed& posed) {
    OnboardingView view;
    view.step = posed.step;
    view.awaitingScreenRecording = posed.waiting;
    // Must come before the overrides below, which it would otherwise overwrite with this machine's
    // own state.
    view.readings = OnboardingView::Readings::live();
    if (posed.microphone) view.readings.microphone = *posed.microphone;
    if (posed.screen) view.readings.screenRecording = *posed.screen;
    view.readings.accessibilityGranted = posed.accessibility;
    // A failing login item: the failure is reached by pressing Continue (reachFailure).
    if (posed.loginFailure) {
        // Continue also applies the menu bar choice, so that effect is replaced with one that does
        // nothing.
        view.effects.setMenuBarVisible = [](bool) {};
        view.effects.setLoginItemEnabled = [](bool enabled) -> std::optional<program::LoginItem::Failure> {
            // Only switching on is refused; switching off succeeds, which lets a second Continue
            // go through.
            if (enabled) return program::LoginItem::Failure{"refused"};
            return std::nullopt;
        };
    }
    return view;
}

// Continue pressed on a failing login item's view, as a user reaches the failure.
void reachFailure(ViewHost& host, const Posed& posed) {
    // Other poses are left untouched, so callers can run this for each row without a check of
    // their own.
    if (!posed.loginFailure) return;
    ASSERT_TRUE(harness::pressOn(host, "Continue"));
}

// One posed state and what must be seen in it. The name labels failures and also selects the few
// rows that get an extra check or a saved picture.
struct Row {
    const char* name;
    Posed posed;
    // In tree order and complete: the whole list is compared, so an extra or reordered button
    // fails too.
    std::vector<std::string> buttons;
    std::optional<std::string> granted;  // the granted status line's label
    std::optional<std::string> notice;
    // Empty means that none of the three badge colours may appear at the sampled point.
    std::optional<Color> badge;
};

// Every step and state the window is posed in, with what it shows.
std::vector<Row> posedRows() {
    // The sound server's remedy, naming whichever sound settings this desktop has.
    const std::string micRemedy = *Permissions::remedy(Permissions::PermissionKind::microphone, Access::denied);
    const Color attention = OnboardingInk::attention, granted = OnboardingInk::granted, waiting = OnboardingInk::waiting;
    // The two granted screen rows differ only in the waiting flag: with it the grant is shown as a
    // notice, without it as the status line. The flag likewise separates waiting from remedy when
    // the reading is not granted.
    return {
        {"welcome", {S::welcome}, {"Continue"}, std::nullopt, std::nullopt, std::nullopt},
        {"microphone to ask", {S::microphone}, {"Allow microphone", "Skip"}, std::nullopt, std::nullopt, std::nullopt},
        {"microphone denied", {S::microphone, Access::denied}, {"Open Settings", "Skip"}, std::nullopt, micRemedy, attention},
        {"microphone granted", {S::microphone, Access::granted}, {"Continue"}, "Microphone access granted", std::nullopt, granted},
        {"screen to ask", {S::screenRecording}, {"Allow screen recording", "Skip"}, std::nullopt, std::nullopt, std::nullopt},
        {"screen remedy",
         {S::screenRecording, std::nullopt, Preview::askedNotGranted},
         {"Try again", "Skip"},
         std::nullopt,
         "Quillbay could not read the screen of this session. Screen and system audio need an X11 session (XWayland "
         "included); log in to one, then try again.",
         attention},
        {"screen waiting",
         {S::screenRecording, std::nullopt, Preview::askedNotGranted, true},
         {"Reopen now", "Skip"},
         std::nullopt,
         "Quillbay could not read the screen of this session yet. Reopen it once you are in an X11 session — the tour "
         "picks up right here.",
         waiting},
        {"screen confirmed",
         {S::screenRecording, std::nullopt, Preview::granted, true},
         {"Continue"},
         std::nullopt,
         "Screen Recording is on",
         granted},
        {"screen granted", {S::screenRecording, std::nullopt, Preview::granted}, {"Continue"}, "Screen Recording access granted",
         std::nullopt, granted},
        {"dictation to ask", {S::dictation}, {"Turn on", "Not now"}, std::nullopt, std::nullopt, std::nullopt},
        {"dictation granted", {S::dictation, std::nullopt, std::nullopt, false, false, true}, {"Continue"},
         "Accessibility access granted", std::nullopt, granted},
        {"preferences", {S::preferences}, {"Reveal", "Continue"}, std::nullopt, std::nullopt, std::nullopt},
        {"preferences after a login failure",
         {S::preferences, std::nullopt, std::nullopt, false, true},
         {"Reveal", "Continue"},
         std::nullopt,
         "Quillbay could not add itself to your login items. Add it to the programs your desktop starts at login, in its "
         "startup applications settings.",
         attention},
        {"hand-off", {S::handOff}, {"Start using it"}, std::nullopt, std::nullopt, std::nullopt},
    };
}

TEST(OnboardingView, EachStepAndStateShowsItsButtonsNoticeAndBadge) {
    const std::vector<Row> rows = posedRows();
    const Color attention = OnboardingInk::attention, granted = OnboardingInk::granted, waiting = OnboardingInk::waiting;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new host for each row, so a pressed button or a failure shown in one state cannot leak
        // into the next.
        ViewHost host(View(posedView(row.posed)).environment(offscreenRender, true), {560, 488});
        // Has to run before the tree is read, since the failure notice and its badge appear only
        // after Continue.
        reachFailure(host, row.posed);
        const auto tree = host.accessibilityTree();
        std::vector<std::string> buttons;
        std::optional<std::string> notice, status;
        const AccessibilityNode* headline = nullptr;
        for (const auto* node : onboardingNodes(tree)) {
            if (node->role == AccessibilityRole::button) buttons.push_back(node->label);
            // Matches the status line of any permission by its ending, so a status line in a row
            // that expects none is caught as well.
            if (node->label.ends_with("access granted")) status = node->label;
            // Looked up by its full text, so a changed word makes the notice count as absent.
            if (row.notice && node->label == *row.notice) notice = node->label;
            // Only the first heading is kept; its frame anchors the badge position worked out
            // below.
            if (node->traits.count(AccessibilityTrait::heading) && !headline) headline = node;
        }
        EXPECT_EQ(buttons, row.buttons);
        EXPECT_EQ(status, row.granted);
        EXPECT_EQ(notice, row.notice);
        ASSERT_NE(headline, nullptr);
        // The Command key of the headline is this keyboard's Ctrl.
        if (std::string(row.name) == "dictation to ask") {
            EXPECT_EQ(headline->label, "Dictate anywhere: double-tap Ctrl");
        }

        // The badge's disc: 7 points below its centre, clear of its glyph.
        const Image image = host.render(2, Color::black());
        // The plate ends 16 points above the headline and reaches 40 points either side of the
        // window's centre, 560 / 2 = 280. Its right edge is therefore at 320.
        const double plateBottom = headline->frame.y - 16, plateRight = 280 + 40;
        // The badge's centre is 11 points in from the plate's corner and 4 back out, so x is 320 -
        // 11 + 4 = 313. With the 7 points down, y comes to the headline's top less 16.
        const Point badge{plateRight - 11 + 4, plateBottom - 11 + 4 + 7};
        // pixel() counts pixels, and the image is drawn at scale 2, so points are doubled: x 313
        // becomes 626.
        const Color sampled = image.pixel(static_cast<int>(badge.x * 2), static_cast<int>(badge.y * 2)).over(Color::black());
        if (row.badge) EXPECT_TRUE(closeTo(sampled, *row.badge)) << sampled.red << " " << sampled.green << " " << sampled.blue;
        else EXPECT_FALSE(closeTo(sampled, attention) || closeTo(sampled, granted) || closeTo(sampled, waiting));
        // The saved pictures are for looking at; no check reads them.
        if (std::string(row.name) == "screen waiting") image.savePng(testsupport::renderedImagePath("onboarding-screen-waiting"));
        if (std::string(row.name) == "preferences after a login failure")
            image.savePng(testsupport::renderedImagePath("onboarding-preferences-failure"));
    }
}

TEST(OnboardingView, TheIndicatorMarksTheStepsReachedInTheStepsAccent) {
    // The two ends of the walk: at welcome none of the five rules is reached yet, at the hand-off
    // all of them are.
    for (const OnboardingStep step : {OnboardingStep(S::welcome), OnboardingStep(S::handOff)}) {
        SCOPED_TRACE(std::string(step.stored()));
        ViewHost host(View(posedView({step})).environment(offscreenRender, true), {560, 488});
        const auto tree = host.accessibilityTree();
        const AccessibilityNode* indicator = tree.find("Step " + std::to_string(step.index() + 1) + " of 6");
        ASSERT_NE(indicator, nullptr);
        // Six 18-point marks and five 14-point rules, 4 points apart.
        EXPECT_NEAR(indicator->frame.width, 6 * 18 + 5 * 14 + 10 * 4, 0.5);
        const Image image = host.render(2, Color::black());
        const Color accent = OnboardingView::accent(step);
        // The marks are placed from the indicator's own frame, so the test does not depend on
        // where the step puts it in the window.
        const double top = indicator->frame.y, left = indicator->frame.x;
        for (int i = 0; i < 6; ++i) {
            // Marks repeat every 18 + 4 + 14 + 4 = 40 points, so the one at index 3 starts 120
            // points from the left.
            const double markLeft = left + i * (18 + 4 + 14 + 4);
            // The disc's rim, inside its ring: the accent for the current mark, the mark fill else.
            const Color rim = image.pixel(static_cast<int>((markLeft + 3.5) * 2), static_cast<int>((top + 9) * 2)).over(Color::black());
            const bool current = i == step.index();
            if (current) EXPECT_TRUE(closeTo(rim, accent)) << i;
            else EXPECT_TRUE(closeTo(rim, OnboardingInk::markFill.over(Color::black()))) << i;
            // Six marks have only five rules between them, so nothing follows the last.
            if (i == 5) break;
            // The rule after the mark: the accent once reached, the track ahead else.
            const Color rule = image.pixel(static_cast<int>((markLeft + 18 + 4 + 7) * 2), static_cast<int>((top + 9) * 2))
                                   .over(Color::black());
            // Rule i leads to mark i + 1. At the hand-off, index 5, the last rule has i = 4 and 5
            // > 5 is false, so it takes the accent; at welcome even 1 > 0 holds and each rule is
            // still ahead.
            const Color expected = i + 1 > step.index() ? OnboardingInk::trackAhead.over(Color::black()) : accent;
            EXPECT_TRUE(closeTo(rule, expected)) << "rule " << i << ": " << rule.red << " " << rule.green << " " << rule.blue;
        }
        if (step == S::handOff) image.savePng(testsupport::renderedImagePath("onboarding-hand-off"));
    }
}

TEST(OnboardingView, APreferenceRowsFillEasesToItsNewStateOverAnEighthOfASecond) {
    // Time moves only when the test advances this clock, so the halfway sample does not depend on
    // the machine's speed. It is declared before the host, which is given a pointer to it.
    ManualFrameClock clock;
    ViewHost host(View(posedView({S::preferences})).environment(offscreenRender, true), {560, 488}, &clock);
    host.update();
    // Held in a local because row points into it.
    const auto rowTree = host.accessibilityTree();
    const auto* row = rowTree.find("Show in the menu bar");
    ASSERT_NE(row, nullptr);
    // Inside the row's rounded edge, left of its label.
    const Point margin{row->frame.x + 4, row->frame.midY()};
    // Draws a new frame on each call and reads one channel. That is enough, as a white fill lifts
    // red, green and blue alike.
    const auto fill = [&] { return host.render(1, Color::black()).at(margin).over(Color::black()).red; };
    const double on = fill();
    host.pointerPressed(margin);
    host.pointerReleased(margin);
    host.update();
    // Taken before the clock moves: the switch has already changed, but the fill must still look
    // as it did.
    const double start = fill();
    clock.advance(0.06);
    const double halfway = fill();
    // 0.06 + 0.07 = 0.13 seconds, just past the eighth of a second (0.125) after which the fill
    // must have settled.
    clock.advance(0.07);
    const double off = fill();
    // The "on" fill (white at 8 % over the card) gives way to the bare card, not at once.
    EXPECT_NEAR(start, on, 0.005);
    // White at 8 % lifts a dark channel by nearly 0.08, so a drop of 0.02 is easily met once the
    // fill is gone. The 0.005 used for the halfway sample is a little over one step of 255.
    EXPECT_LT(off, on - 0.02);
    EXPECT_LT(halfway, on - 0.005);
    EXPECT_GT(halfway, off + 0.005);
}

TEST(OnboardingView, PreferencesWriteTheMenuBarChoiceBeforeTheLoginItem) {
    // Both effects write to one list, which is what lets the test check their order and not just
    // that they ran. The lambdas hold references to these locals, so they are declared before the
    // host.
    std::vector<std::string> effects;
    bool loginFails = true;
    int advances = 0;
    OnboardingView view = posedView({S::preferences});
    view.effects.setMenuBarVisible = [&](bool visible) { effects.push_back(visible ? "menu bar on" : "menu bar off"); };
    view.effects.setLoginItemEnabled = [&](bool enabled) -> std::optional<program::LoginItem::Failure> {
        effects.push_back(enabled ? "login on" : "login off");
        // The flag stays set for the whole test; the second Continue succeeds because it asks to
        // switch off, which is not refused.
        if (loginFails && enabled) return program::LoginItem::Failure{"refused"};
        return std::nullopt;
    };
    view.onAdvance = [&] { ++advances; };
    ViewHost host(View(view).environment(offscreenRender, true), {560, 488});
    host.update();
    // The menu-bar switch off, by a press on its row.
    const auto menuBarTree = host.accessibilityTree();
    const auto* menuBar = menuBarTree.find("Show in the menu bar");
    ASSERT_NE(menuBar, nullptr);
    // The switch starts on, so the press below turns it off.
    EXPECT_EQ(menuBar->value, "1");
    // A click on the row's left margin, away from the switch.
    const Point margin{menuBar->frame.x + 3, menuBar->frame.midY()};
    host.pointerPressed(margin);
    host.pointerReleased(margin);
    host.update();
    EXPECT_EQ(host.accessibilityTree().find("Show in the menu bar")->value, "0");

    // Pressed through its accessibility id, looked up in a new tree because the earlier one
    // predates the toggle.
    host.performAccessibilityAction(host.accessibilityTree().find("Continue")->id, "press");
    host.update();
    // The menu bar choice is written first and is kept even though the login item then fails.
    EXPECT_EQ(effects, (std::vector<std::string>{"menu bar off", "login on"}));
    // A failure holds the user on this step so that the notice can be read.
    EXPECT_EQ(advances, 0);
    const auto failed = host.accessibilityTree();
    // The view turns the switch off itself after the refusal, so it shows the real state and the
    // next Continue asks for "login off".
    EXPECT_EQ(failed.find("Open Quillbay at login")->value, "0");
    const std::string sentence =
        "Quillbay could not add itself to your login items. Add it to the programs your desktop starts at login, in its "
        "startup applications settings.";
    EXPECT_NE(failed.find(sentence), nullptr);

    // Again: the switch now off, so the login item is disabled, the notice goes and the step moves on.
    effects.clear();
    host.performAccessibilityAction(failed.find("Continue")->id, "press");
    host.update();
    // Each Continue applies both choices again, including the menu bar one that has not changed.
    EXPECT_EQ(effects, (std::vector<std::string>{"menu bar off", "login off"}));
    EXPECT_EQ(advances, 1);
    EXPECT_EQ(host.accessibilityTree().find(sentence), nullptr);
}

// Returns the first focused node in tree order, or null when nothing has the focus. The result
// points into the given tree, so it must not outlive it.
const AccessibilityNode* focusedNode(const AccessibilityNode& tree) {
    for (const auto* node : onboardingNodes(tree))
        if (node->focused) return node;
    return nullptr;
}

// Looks for the focus ring 3 points above the middle of the control's top edge, outside its frame,
// so the control's own fill cannot be mistaken for it.
bool ringAbove(Window& window, const AccessibilityNode& control) {
    const Image image = window.host().render(2, Color::black());
    // at() takes points, so unlike pixel() it needs no doubling at scale 2.
    const Color c = image.at({control.frame.midX(), control.frame.y - 3}).over(Color::black());
    const Color ring = OnboardingInk::focusRing.over(Color::black());
    return closeTo(c, ring);
}

TEST(OnboardingView, TabRingsAndSpacePressesAClickLeavesNoFocusAndReturnIsThePrimarys) {
    int advances = 0, grants = 0;
    OnboardingView view = posedView({S::welcome});
    view.onAdvance = [&] { ++advances; };
    view.onGrantMicrophone = [&] { ++grants; };
    Window window(view, {560, 488}, "walk-through");
    window.show();
    window.host().update();
    // Returns a copy of the node, because the tree it is found in is gone when the lambda ends.
    // Each call reads the current layout.
    const auto continueNode = [&] { return *window.host().accessibilityTree().find("Continue"); };
    // No ring shows until the keyboard is used.
    EXPECT_FALSE(ringAbove(window, continueNode()));

    // Continue is the welcome step's one button, so the first Tab lands on it.
    window.sendKey(Key::tab);
    const auto focusedTree = window.host().accessibilityTree();
    const auto* focused = focusedNode(focusedTree);
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->label, "Continue");
    EXPECT_TRUE(ringAbove(window, continueNode()));
    window.sendKey(Key::space);
    EXPECT_EQ(advances, 1);

    // A click presses, and takes the focus and its ring away.
    const auto button = continueNode();
    window.sendClick({button.frame.midX(), button.frame.midY()});
    window.host().update();
    // One press from Space and one from the click.
    EXPECT_EQ(advances, 2);
    EXPECT_EQ(focusedNode(window.host().accessibilityTree()), nullptr);
    EXPECT_FALSE(ringAbove(window, continueNode()));

    // Return presses the primary button, even with another one focused.
    OnboardingView microphone = view;
    // A copy of the first view, so it still carries both counting callbacks.
    microphone.step = S::microphone;
    window.host().setRoot(microphone);
    window.host().update();
    // The first Tab reaches "Allow microphone", the second "Skip". The focus has to be off the
    // primary button for Return to prove anything.
    window.sendKey(Key::tab);
    window.sendKey(Key::tab);
    ASSERT_NE(focusedNode(window.host().accessibilityTree()), nullptr);
    EXPECT_EQ(focusedNode(window.host().accessibilityTree())->label, "Skip");
    window.sendKey(Key::enter);
    EXPECT_EQ(grants, 1);
    // Still 2: Return asked for the microphone and did not move the walk-through on.
    EXPECT_EQ(advances, 2);
}

TEST(OnboardingView, EveryStepAndStatePassesTheKeyboardWalkWithEachControlRinged) {
    for (const Row& row : posedRows()) {
        SCOPED_TRACE(row.name);
        Window window(posedView(row.posed), {560, 488}, "walk-through");
        window.show();
        // Done after the window is shown and before the walk, so that the walk covers the step
        // with its failure notice.
        reachFailure(window.host(), row.posed);
        const auto walk = testsupport::expectAccessibleWalk(window);
        std::vector<std::string> names;
        for (const auto& stop : walk.forward) names.push_back(stop.name);
        // Only the listed buttons are looked for, since the walk may also stop at other controls,
        // such as the switches of the preferences step.
        for (const std::string& button : row.buttons)
            EXPECT_NE(std::find(names.begin(), names.end(), button), names.end()) << "Tab never reaches " << button;
    }
}

TEST(OnboardingView, AStepReachedByKeyboardFocusesItsFirstControl) {
    OnboardingView view = posedView({S::dictation, std::nullopt, std::nullopt, false, false, true});
    Window window(view, {560, 488}, "walk-through");
    window.show();
    window.host().update();
    // Puts the focus on a control by keyboard before the step changes; the next step is expected
    // to take the focus over from there.
    window.sendKey(Key::tab);
    ASSERT_NE(focusedNode(window.host().accessibilityTree()), nullptr);
    EXPECT_EQ(focusedNode(window.host().accessibilityTree())->label, "Continue");
    OnboardingView preferences = view;
    preferences.step = S::preferences;
    window.host().setRoot(preferences);
    // Two updates are allowed before the focus is read, so a move requested while the new step is
    // being built still counts.
    window.host().update();
    window.host().update();
    const auto tree = window.host().accessibilityTree();
    const auto* focused = focusedNode(tree);
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->label, "Open Quillbay at login");
    EXPECT_EQ(focused->role, AccessibilityRole::switchControl);
    // Space goes straight to the switch with no further Tab, and its value falling to "0" shows
    // that the focus is real and not just drawn.
    window.sendKey(Key::space);
    EXPECT_EQ(window.host().accessibilityTree().find("Open Quillbay at login")->value, "0");
}

TEST(OnboardingView, TheWaitingNoticeIsAnnouncedWhenItAppears) {
    // Set up before the window exists, so that anything said while it opens is recorded too.
    testsupport::AnnouncerScope announcer;
    // A reference to the growing list, not a copy, so later checks see new announcements.
    const auto& heard = announcer.texts();
    OnboardingView view = posedView({S::screenRecording, std::nullopt, Preview::askedNotGranted});
    Window window(view, {560, 488}, "walk-through");
    window.show();
    window.host().update();
    // The window opens on the remedy notice, and a notice that is there from the start is not read
    // out.
    EXPECT_TRUE(heard.empty());
    // Only this flag changes, which turns the remedy into the waiting notice.
    view.awaitingScreenRecording = true;
    window.host().setRoot(view);
    window.host().update();
    window.host().update();
    // Comparing the whole list also shows that the second update does not repeat the sentence.
    EXPECT_EQ(heard, std::vector<std::string>{"Quillbay could not read the screen of this session yet. Reopen it once you are in "
                                              "an X11 session — the tour picks up right here."});
    // Drawn offscreen, nothing is announced.
    ViewHost offscreen(View(view).environment(offscreenRender, true), {560, 488});
    offscreen.update();
    offscreen.update();
    EXPECT_EQ(heard.size(), 1u);
}

TEST(OnboardingView, TheWelcomePlateShowsTheApplicationIconWhenThereIsOne) {
    OnboardingView view = posedView({S::welcome});
    Image icon(4, 4, 1);
    // The word holds alpha, red, green and blue from the top byte down: ff, 20, c0, 40, the same
    // colour that is expected at the plate's centre.
    std::fill(icon.words().begin(), icon.words().end(), 0xff20c040u);  // opaque green
    view.appIcon = icon;
    ViewHost host(View(view).environment(offscreenRender, true), {560, 488});
    const auto tree = host.accessibilityTree();
    const AccessibilityNode* headline = nullptr;
    for (const auto* node : onboardingNodes(tree))
        if (node->traits.count(AccessibilityTrait::heading)) headline = node;
    ASSERT_NE(headline, nullptr);
    const Image image = host.render(1, Color::black());
    // The plate's bottom is 16 points above the headline and its centre another 40 up, so the
    // sample is 56 points above the headline's top.
    const Color centre = image.at({280, headline->frame.y - 16 - 40});
    EXPECT_TRUE(closeTo(centre, Color::rgb255(0x20, 0xc0, 0x40)));
    view.appIcon = std::nullopt;
    ViewHost fallback(View(view).environment(offscreenRender, true), {560, 488});
    // The sample below reuses the headline's frame from the first host, so it relies on the layout
    // being the same with and without an icon. It sits 10 points in from the plate's left and top
    // edges.
    const Image plate = fallback.render(1, Color::black());
    // Without the icon: the cream plate, its corner inside the rounding still cream.
    EXPECT_TRUE(closeTo(plate.at({280 - 30, headline->frame.y - 16 - 70}), Ink::cream));
}

// Reveal on a store not made yet lays it out and opens it; an existing one is opened as it
// is, and one that cannot be made opens nothing.
TEST(OnboardingView, RevealMakesAMissingStoreBeforeOpeningIt) {
    testsupport::TemporaryFolder folder;
    std::vector<std::filesystem::path> opened;
    // Stands in for the desktop's opener: it records the path and reports success, so no real
    // folder window appears.
    const auto open = [&](const std::filesystem::path& path) {
        opened.push_back(path);
        return true;
    };

    // Only a path so far; nothing has been created there.
    const auto root = folder / "quill";
    OnboardingView::Effects::openNotesFolder(root, open);
    EXPECT_EQ(opened, std::vector<std::filesystem::path>{root});
    for (const char* made : {"notes", "daily", "inbox", "README.md", "vocabulary.md"}) {
        EXPECT_TRUE(std::filesystem::exists(root / made)) << made;
    }

    const auto existing = folder / "existing";
    std::filesystem::create_directory(existing);
    OnboardingView::Effects::openNotesFolder(existing, open);
    EXPECT_EQ(opened.back(), existing);
    // An existing folder is opened without the usual files being added, even when it is empty.
    EXPECT_TRUE(std::filesystem::is_empty(existing));

    // A regular file cannot contain a folder, so creating "quill" beneath it has to fail.
    testsupport::writeFile(folder / "plain-file", "x");
    OnboardingView::Effects::openNotesFolder(folder / "plain-file" / "quill", open);
    // Still the two earlier paths: the failed attempt never reached the opener.
    EXPECT_EQ(opened.size(), 2u);
}

}  // namespace
}  // namespace quillbay
