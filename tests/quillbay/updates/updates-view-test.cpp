// The Updates window: its typesetting and checking dots, what each posed state shows and
// reads out, its keys, and the window controller's presenting, actions and closing.

#include "quillbay/updates/view/updates-view.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "quillbay/updates/model/updater.hpp"
#include "quillbay/updates/view/updates-building-blocks.hpp"
#include "quillbay/updates/view/updates-window.hpp"
#include "support/rendered-images.hpp"
#include "support/keyboard-walk.hpp"
#include "support/recording-announcer.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;
using updates::UpdateInstallStep;
using updates::UpdateNotice;
using updates::UpdatesReport;
using updates::UpdateStatus;
using Action = UpdatesReport::Action;

// In UTF-8 this one character takes two bytes, so code that searches for it or replaces it must go
// by nbsp.size() and not by 1.
const std::string nbsp = "\u00a0";

// Only ordinary spaces count towards the two. A trailing space uses one of them up, as in "ends in
// a space ", while a no-break space already in the text is passed over: "already no break here"
// still has its last two ordinary spaces replaced. With fewer than two spaces, whatever is there
// is replaced, and an empty string stays empty.
TEST(UpdatesTypeset, TheLastTwoOrdinarySpacesDoNotBreak) {
    EXPECT_EQ(Typeset::unbroken("one two three four"), "one two" + nbsp + "three" + nbsp + "four");
    EXPECT_EQ(Typeset::unbroken("ends in a space "), "ends in a" + nbsp + "space" + nbsp);
    EXPECT_EQ(Typeset::unbroken("already" + nbsp + "no break here"), "already" + nbsp + "no" + nbsp + "break" + nbsp + "here");
    EXPECT_EQ(Typeset::unbroken("two words"), "two" + nbsp + "words");
    EXPECT_EQ(Typeset::unbroken("single"), "single");
    EXPECT_EQ(Typeset::unbroken(""), "");
}

// The expected numbers fit a cosine pulse between 0.35 and 1 with a period of 1.2. A dot a third
// of a period from its peak has 0.35 + 0.65 * (1 + cos 120°) / 2 = 0.5125. The second dot peaks at
// 0.4, a third of 1.2, and the first is at its lowest at 0.6, half of it. With no time given the
// dots stand still at full opacity.
TEST(UpdatesCheckingDots, PulseAThirdOfAPeriodApart) {
    const auto near = [](const std::array<double, 3>& got, const std::array<double, 3>& expected) {
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], expected[i], 1e-9) << "dot " << i;
    };
    near(CheckingDots::opacities(std::nullopt), {1, 1, 1});
    near(CheckingDots::opacities(0.0), {1, 0.5125, 0.5125});
    EXPECT_NEAR(CheckingDots::opacities(0.4)[1], 1, 1e-9);
    EXPECT_NEAR(CheckingDots::opacities(0.6)[0], 0.35, 1e-9);
    // One period later the row repeats.
    near(CheckingDots::opacities(1.7), CheckingDots::opacities(0.5));
}

// Turns no-break spaces back into ordinary ones, so that typeset labels can be compared with
// plainly typed expectations. The loop ends because the replacement never contains the character
// searched for.
std::string readableLabel(std::string text) {
    for (std::size_t at = text.find(nbsp); at != std::string::npos; at = text.find(nbsp)) text.replace(at, nbsp.size(), " ");
    return text;
}

// Walks depth first with the parent before its children, so the list follows the order of the
// tree. The pointers lead into the tree passed in, which must outlive the list.
void collectNodes(const AccessibilityNode& node, std::vector<const AccessibilityNode*>& all) {
    all.push_back(&node);
    for (const auto& child : node.children) collectNodes(child, all);
}

struct ShownCard {
    std::string heading;           // the card's title
    std::vector<std::string> texts;  // every static text, in order
    std::vector<std::string> buttons;
    // Kept because the pixel checks measure from it: its x is the left edge of the text column.
    Rect cardHeading;
    // Frame of the first non-empty static text after the card's title. A width of 0 means none has
    // been found yet.
    Rect paragraph;
};

// Sorts the tree's nodes into what a reader of the card would meet. Strings and frames are copied
// out, so the result stays valid after a temporary tree is gone.
ShownCard shownCard(const AccessibilityNode& tree) {
    std::vector<const AccessibilityNode*> all;
    collectNodes(tree, all);
    ShownCard shown;
    // The order of the branches matters. A button is taken first whatever its traits. The app name
    // is a heading too, so it is kept from being taken for the card's title and falls through to
    // the static texts, where the test expects it first.
    for (const auto* node : all) {
        if (node->role == AccessibilityRole::button) shown.buttons.push_back(readableLabel(node->label));
        else if (node->traits.count(AccessibilityTrait::heading) && node->label != "Quillbay" && shown.heading.empty()) {
            shown.heading = readableLabel(node->label);
            shown.cardHeading = node->frame;
        } else if (node->role == AccessibilityRole::staticText && !node->label.empty()) {
            shown.texts.push_back(readableLabel(node->label));
            // The title must have been seen already, otherwise the app name or version line above
            // the card would be taken for the paragraph.
            if (!shown.heading.empty() && shown.paragraph.width == 0) shown.paragraph = node->frame;
        }
    }
    return shown;
}

// The differences of the three channels are added up, so 0.03 is the allowance for the whole
// colour, not for one channel. Alpha is ignored, so callers first flatten their pixels over black.
bool sameColour(Color a, Color b) {
    return std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue) < 0.03;
}

// One posed state and what it must show. Both the accessibility and pixel test and the keyboard
// walk run over these rows, so the order of the buttons is checked as reading order and as Tab
// order.
struct Row {
    std::string name;
    UpdatesView::Facts facts;
    std::string heading;
    std::string paragraph;
    std::vector<std::string> buttons;  // card buttons, then the footer's
    // Also the colour the progress bar is searched for.
    Color plate;
    // Empty means that no bar may be drawn, which is checked as strictly as a bar's length.
    std::optional<double> fill;  // fraction of the bar drawn
};

// Every state the window is posed in, with what it shows.
std::vector<Row> posedRows() {
    const auto offer = UpdateNotice::Notice::available("2.1", "https://updates.example/q.tar.gz");
    const std::optional<std::string> v21 = "2.1";
    // The facts are given by position: status, install step, version, notes. The last three rows
    // keep the status at available and differ only in the step, so they show that an install step
    // decides the card once there is one.
    return {
        {"offer", {UpdateStatus::available(offer), {}, v21, "Faster start."}, "Version 2.1 is ready", "Faster start.",
         {"Install", "Close"}, Ink::sky, std::nullopt},
        {"checking", {UpdateStatus::checking()}, "Checking for updates\u2026", "Asking the update server for the newest version.",
         {"Done"}, Ink::sky, std::nullopt},
        {"up to date", {UpdateStatus::upToDate()}, "Up to date", "You're on the latest version.", {"Done"}, Ink::sage, std::nullopt},
        {"development build", {UpdateStatus::notConfigured()}, "Update checks aren't available in this build",
         "This is a development build, so there's no update server for it to ask. Released builds check for updates on "
         "their own, once a day.",
         {"Done"}, Ink::cream, std::nullopt},
        {"checks off", {UpdateStatus::disabled()}, "Update checks are turned off",
         "Quillbay won't look for new versions on its own. You can check once now, or turn checks back on.",
         {"Turn on", "Check once", "Close"}, Ink::cream, std::nullopt},
        {"offline", {UpdateStatus::failed(UpdateStatus::Failure::offline())}, "Couldn't check for updates",
         "This computer doesn't seem to be connected to the internet. Try again once it is.", {"Try again", "Close"}, Ink::honey,
         std::nullopt},
        {"downloading", {UpdateStatus::available(offer), UpdateInstallStep::downloading(0.5), v21}, "Installing version 2.1",
         "Downloading\u2026 50%", {"Done"}, Ink::sky, 0.5},
        {"ready", {UpdateStatus::available(offer), UpdateInstallStep::readyToRelaunch(), v21}, "Version 2.1 is installed",
         "Restart Quillbay to start using the new version.", {"Restart now", "Close"}, Ink::sky, 1.0},
        {"refused while recording", {UpdateStatus::available(offer), UpdateInstallStep::refused(UpdateInstallStep::RefusalReason::recording), v21},
         "Version 2.1 wasn't installed", "Finish your recording first, then update.", {"Try again", "Close"}, Ink::honey,
         std::nullopt},
    };
}

// Checks the same state twice, through the accessibility tree and through the rendered pixels, so
// a card that reads correctly but is drawn wrongly still fails.
TEST(UpdatesView, EachPosedStateShowsItsCardButtonsAndPlate) {
    const std::vector<Row> rows = posedRows();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the host, which is given its address, so it is destroyed after it.
        ManualFrameClock clock;
        ViewHost host(View(UpdatesView{.facts = row.facts}).environment(offscreenRender, true), {560, 624}, &clock);
        const ShownCard shown = shownCard(host.accessibilityTree());
        EXPECT_EQ(shown.heading, row.heading);
        ASSERT_FALSE(shown.texts.empty());
        // The name, then the version line of a build without a version.
        EXPECT_EQ(std::vector<std::string>(shown.texts.begin(), shown.texts.begin() + 2),
                  (std::vector<std::string>{"Quillbay", "Not a packaged release"}));
        EXPECT_NE(std::find(shown.texts.begin(), shown.texts.end(), row.paragraph), shown.texts.end());
        EXPECT_EQ(shown.buttons, row.buttons);

        // At scale 1 a point is a pixel, so frames from the accessibility tree serve directly as
        // pixel coordinates.
        const Image image = host.render(1, Color::black());
        const Rect& title = shown.cardHeading;
        // The plate's square sits 12 points left of the column, level with the title.
        const Color plate = image.pixel(static_cast<int>(title.x - 12 - 44 + 4), static_cast<int>(title.y + 22)).over(Color::black());
        EXPECT_TRUE(sameColour(plate, row.plate)) << plate.red << " " << plate.green << " " << plate.blue;

        // The bar's tint across the column, in the rows just below the paragraph.
        int widest = 0;
        // Sixteen rows are scanned and the widest count wins, so the test does not depend on the
        // bar's exact height or gap below the paragraph.
        for (int y = static_cast<int>(shown.paragraph.maxY()); y < static_cast<int>(shown.paragraph.maxY()) + 16; ++y) {
            int run = 0;
            // Counts matching pixels from the title's left edge to the column's right edge, 32
            // points in from the window's.
            for (int x = static_cast<int>(title.x); x < 560 - 32; ++x) run += sameColour(image.pixel(x, y).over(Color::black()), row.plate);
            widest = std::max(widest, run);
        }
        // The window's width less two insets of 16 on both sides, the plate and its gap: 560 - 64
        // - 56 = 440. A download at 0.5 should therefore tint about 220 pixels, and a finished one
        // about 440.
        const double column = 560 - 2 * 16 - 2 * 16 - 44 - 12;
        // Three pixels of slack allow for the bar's rounded or softened ends.
        if (row.fill) EXPECT_NEAR(widest, *row.fill * column, 3);
        else EXPECT_EQ(widest, 0);
        if (row.name == "downloading") image.savePng(testsupport::renderedImagePath("updates-window-downloading"));
        if (row.name == "checks off") image.savePng(testsupport::renderedImagePath("updates-window-checks-off"));
    }
}

TEST(UpdatesView, TheVersionLineIsSpokenWithACommaAndTheSymbolsFollowTheCard) {
    ManualFrameClock clock;
    ViewHost host(View(UpdatesView{.facts = UpdatesView::Facts{.status = UpdateStatus::upToDate(), .shortVersion = "2.1", .buildDate = "2025-01-31"}})
                      .environment(offscreenRender, true),
                  {560, 624}, &clock);
    const auto tree = host.accessibilityTree();
    EXPECT_TRUE(tree.find("Version 2.1, Built 2025-01-31"));
    using Card = UpdatesReport::UpdateCard;
    // Two failures with different symbols: being offline has its own, so the symbol depends on the
    // reason and not only on the card's kind. The two installing cards below differ by step in the
    // same way.
    EXPECT_EQ(UpdatesView::symbol(Card::failed(UpdateStatus::Failure::offline())), "wifi.slash");
    EXPECT_EQ(UpdatesView::symbol(Card::failed(UpdateStatus::Failure::timedOut())), "exclamationmark.triangle.fill");
    EXPECT_EQ(UpdatesView::symbol(Card::installing("2.1", UpdateInstallStep::readyToRelaunch())), "arrow.clockwise");
    EXPECT_EQ(UpdatesView::symbol(Card::installing("2.1", UpdateInstallStep::staging())), "arrow.down");
    EXPECT_EQ(UpdatesView::symbol(Card::notConfigured()), "hammer.fill");
    // The pairings are pinned by count and by position, 30 being the last of 31. Adding, removing
    // or reordering one means updating these lines too.
    EXPECT_EQ(UpdatesView::contrastPairings().size(), 31u);
    EXPECT_EQ(UpdatesView::contrastPairings()[13].element, "Footer button label, cream");
    EXPECT_EQ(UpdatesView::contrastPairings()[30].foreground, UpdatesInk::onAccent.opacity(0.35));
}

// Builds a key press for the host's own entry point. For Ctrl-W the text is the control character
// 0x17, since W is the 23rd letter.
KeyPress pressOf(Key key, std::string text = {}, bool control = false) {
    KeyPress press;
    press.key = key;
    press.text = std::move(text);
    press.control = control;
    return press;
}

// Uses the checks-off card because it has three buttons with different actions, so the recorded
// action tells which one was pressed.
TEST(UpdatesView, KeysPressTheFocusedButtonThePrimaryAndClose) {
    std::vector<Action> actions;
    ManualFrameClock clock;
    UpdatesView view{.facts = UpdatesView::Facts{.status = UpdateStatus::disabled()},
                     .onAction = [&](Action action) { actions.push_back(action); }};
    ViewHost host(View(view), {560, 624}, &clock);
    // Nothing focused: Return is the primary's, Escape and Ctrl-W close.
    EXPECT_TRUE(host.keyPressed(pressOf(Key::enter)));
    EXPECT_TRUE(host.keyPressed(pressOf(Key::escape)));
    EXPECT_TRUE(host.keyPressed(pressOf(Key::other, "\x17", true)));
    EXPECT_EQ(actions, (std::vector<Action>{Action::checkOnce, Action::done, Action::done}));
    actions.clear();
    // A click focuses nothing; Tab runs card button, primary, Close and wraps.
    const auto tree = host.accessibilityTree();
    // Points into the tree above, which is kept in a variable for that reason. The view only
    // reports done and stays as it is, so the same tree still gives the right place for Turn on
    // after Close has been clicked.
    const auto* close = tree.find("Close");
    ASSERT_TRUE(close);
    host.pointerMoved({close->frame.midX(), close->frame.midY()});
    host.pointerPressed({close->frame.midX(), close->frame.midY()});
    host.pointerReleased({close->frame.midX(), close->frame.midY()});
    const auto* turnOn = tree.find("Turn on");
    ASSERT_TRUE(turnOn);
    host.pointerMoved({turnOn->frame.midX(), turnOn->frame.midY()});
    host.pointerPressed({turnOn->frame.midX(), turnOn->frame.midY()});
    host.pointerReleased({turnOn->frame.midX(), turnOn->frame.midY()});
    EXPECT_EQ(actions, (std::vector<Action>{Action::done, Action::turnOn}));
    EXPECT_EQ(host.focusedPath(), "");
}

// Returns a list and not a single label, so that no focus, or two focused nodes at once, shows up
// in the comparison.
std::vector<std::string> focusedLabels(const AccessibilityNode& tree) {
    std::vector<const AccessibilityNode*> all;
    collectNodes(tree, all);
    std::vector<std::string> labels;
    for (const auto* node : all)
        if (node->focused) labels.push_back(node->label);
    return labels;
}

TEST(UpdatesView, OnALiveWindowTabRingsSpacePressesReturnIsThePrimarysAndAClickLeavesNoFocus) {
    std::vector<Action> actions;
    UpdatesView view{.facts = UpdatesView::Facts{.status = UpdateStatus::disabled()},
                     .onAction = [&](Action action) { actions.push_back(action); }};
    Window window(view, {560, 624}, "Quillbay Updates");
    window.show();
    window.host().update();
    std::vector<std::string> order;
    // Three buttons and four Tabs: the fourth must come back to Turn on, which shows that the
    // focus wraps.
    for (int i = 0; i < 4; ++i) {
        window.sendKey(Key::tab);
        const auto labels = focusedLabels(window.host().accessibilityTree());
        order.insert(order.end(), labels.begin(), labels.end());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Turn on", "Check once", "Close", "Turn on"}));
    // The ring lies 4 points outside the focused button, 2 points wide.
    const Image focused = window.host().render(1, Color::black());
    focused.savePng(testsupport::renderedImagePath("updates-window-focus"));
    const auto tree = window.host().accessibilityTree();
    const auto* ringed = tree.find("Turn on");
    ASSERT_TRUE(ringed);
    // Three points above the button's top edge falls within the ring's stroke.
    const Color ring = focused.pixel(static_cast<int>(ringed->frame.midX()), static_cast<int>(ringed->frame.y - 3)).over(Color::black());
    EXPECT_GT(ring.red, 0.8);
    // The fourth Tab left the focus on Turn on, so Space reports turnOn. Return then reports
    // checkOnce although the focus has not been moved.
    window.sendKey(Key::space);
    // Return is the primary's wherever the focus is.
    window.sendKey(Key::enter);
    EXPECT_EQ(actions, (std::vector<Action>{Action::turnOn, Action::checkOnce}));
    actions.clear();
    // The node is copied, so its frame does not depend on the tree it was found in.
    const auto close = *window.host().accessibilityTree().find("Close");
    window.sendClick({close.frame.midX(), close.frame.midY()});
    window.host().update();
    EXPECT_EQ(actions, std::vector<Action>{Action::done});
    EXPECT_TRUE(focusedLabels(window.host().accessibilityTree()).empty());
    const Image after = window.host().render(1, Color::black());
    // Samples the very point where the ring was bright, so a ring left behind after the click
    // would fail here even if the tree reports no focus.
    EXPECT_LT(after.pixel(static_cast<int>(ringed->frame.midX()), static_cast<int>(ringed->frame.y - 3)).over(Color::black()).red, 0.5);
}

// The stops of the forward walk must be exactly the row's buttons in order, so a button that Tab
// misses, or an extra stop, fails the test.
TEST(UpdatesView, EveryPosedStatePassesTheKeyboardWalkWithItsButtonsRinged) {
    for (const Row& row : posedRows()) {
        SCOPED_TRACE(row.name);
        Window window(UpdatesView{.facts = row.facts, .onAction = [](Action) {}}, {560, 624}, "Quillbay Updates");
        window.show();
        const auto walk = testsupport::expectAccessibleWalk(window);
        std::vector<std::string> names;
        for (const auto& stop : walk.forward) names.push_back(readableLabel(stop.name));
        EXPECT_EQ(names, row.buttons);
    }
}

TEST(UpdatesView, ANewCardTitleIsAnnouncedOnceAndTheFirstNot) {
    // Set up before the window, so it is in place for the first card and outlasts the window.
    testsupport::AnnouncerScope announcer;
    const auto& heard = announcer.texts();
    const auto posed = [](UpdateStatus status) { return UpdatesView{.facts = UpdatesView::Facts{.status = status}}; };
    Window window(posed(UpdateStatus::checking()), {560, 624}, "Quillbay Updates");
    window.show();
    window.host().update();
    EXPECT_TRUE(heard.empty());
    // The title changes here, which is the one change that should be spoken. The second update,
    // and then the same state set again, must add nothing.
    window.host().setRoot(posed(UpdateStatus::upToDate()));
    window.host().update();
    window.host().update();
    window.host().setRoot(posed(UpdateStatus::upToDate()));
    window.host().update();
    window.host().update();
    ASSERT_EQ(heard.size(), 1u);
    // The search text has an ordinary space, so a title announced with no-break spaces would not
    // be found.
    EXPECT_NE(heard.front().find("to date"), std::string::npos) << heard.front();
}

// The engine behind the window's updater: it counts the checks it is asked for.
struct CountingChecksEngine final : UpdateFramework {
    // Keeps a reference to the caller's counter, because the updater owns the engine and the test
    // has no other way to read the count. The counter must outlive the engine.
    explicit CountingChecksEngine(int& checks) : checks_(checks) {}
    void start() override {}
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool on) override { automatic = on; }
    bool sessionInProgress() const override { return false; }
    void checkForUpdates() override { ++checks_; }
    void applicationWillTerminate() override {}
    bool automatic = false;

private:
    int& checks_;
};

class UpdatesWindowTest : public ::testing::Test {
protected:
    // The window controller finds its updater, poller and queue through a shared environment. The
    // old one is saved before it is replaced, since the new one points at members of this fixture.
    void SetUp() override {
        saved = UpdatesWindow::environment();
        updater.start({});
        UpdatesWindow::environment() = {.updater = &updater, .poller = &poller, .mainQueue = &queue,
                                        .reveal = [this](const std::filesystem::path& file) { revealed.push_back(file); }};
    }
    void TearDown() override {
        // Order matters: close a window the test left open, run what closing put on the queue
        // while the fixture's objects are still alive, and only then restore the environment. The
        // window is checked as well as the controller, which can stay live for a while after its
        // window has closed.
        if (auto live = UpdatesWindow::live(); live && live->window()) live->perform(Action::done);
        queue.runPending();
        UpdatesWindow::environment() = saved;
    }

    UpdatesWindow::Environment saved;
    // The members below are given this queue, so it is declared before them and destroyed after
    // them.
    platform::MainQueue queue;
    UpdatePoller poller{{.defaults = platform::UserDefaults::volatileDomain(), .currentVersion = "1.0", .feedConfigured = true,
                         .osVersion = {12}, .mainQueue = &queue}};
    // Declared ahead of the updater, whose engine holds a reference to it.
    int checks = 0;
    Updater updater{poller, [this](updates::UpdateDriver&) { return std::make_unique<CountingChecksEngine>(checks); }, queue};
    std::vector<std::filesystem::path> revealed;
};

TEST_F(UpdatesWindowTest, PresentingAgainKeepsOneWindowAndAsksThePollerEachTime) {
    updater.setAutomaticallyChecks(true);
    UpdatesWindow::present(nullptr);
    // This shared pointer keeps the first controller alive, so it can still be compared and
    // queried after it has closed.
    const auto first = UpdatesWindow::live();
    ASSERT_TRUE(first && first->window());
    // The check is counted once the queue has run, so the queue is run before the count is read.
    queue.runPending();
    EXPECT_EQ(checks, 1);
    poller.setStatus(UpdateStatus::upToDate());
    UpdatesWindow::present(nullptr);
    EXPECT_EQ(UpdatesWindow::live(), first);
    queue.runPending();
    EXPECT_EQ(checks, 2);

    // Closed and presented again before the queue turns: a new controller, the old let go.
    const std::weak_ptr<UpdatesWindow> old = first;
    // Closing drops the window at once, but the queue has not run yet. Presenting now must not
    // revive the closing controller.
    first->perform(Action::done);
    EXPECT_FALSE(first->window());
    UpdatesWindow::present(nullptr);
    const auto second = UpdatesWindow::live();
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->window());
    // Runs whatever the first close left on the queue. It must not clear the second controller,
    // which has become the live one in the meantime.
    queue.runPending();
    EXPECT_EQ(UpdatesWindow::live(), second);
    EXPECT_TRUE(old.expired() || old.lock() != UpdatesWindow::live());
}

TEST_F(UpdatesWindowTest, ActionsReachTheUpdaterAndThePoller) {
    poller.setStatus(UpdateStatus::disabled());
    UpdatesWindow::present(nullptr);
    auto window = UpdatesWindow::live();
    // With automatic checks off, presenting leaves the status alone. The count of 1 below confirms
    // it: only Check once asked for a check.
    EXPECT_EQ(poller.status(), UpdateStatus::disabled());
    window->perform(Action::checkOnce);
    queue.runPending();
    EXPECT_EQ(checks, 1);
    // A single check must not switch automatic checks back on.
    EXPECT_FALSE(updater.automaticallyChecks());
    // Moves the status away from checking, so that the expectation after Turn on can only be met
    // by a real change. The setting and the status change at once, the engine's count only after
    // the queue has run.
    poller.setStatus(UpdateStatus::upToDate());
    window->perform(Action::turnOn);
    EXPECT_TRUE(updater.automaticallyChecks());
    EXPECT_EQ(poller.status(), UpdateStatus::checking());
    queue.runPending();
    EXPECT_EQ(checks, 2);
    // Install only asks the updater for a check the user asked for.
    window->perform(Action::install);
    // Read without running the queue: install reaches the engine directly.
    EXPECT_EQ(checks, 3);
    EXPECT_TRUE(updater.checkWasUserInitiated());

    // There is no downloaded file to show yet, so this must do nothing. The single entry in
    // revealed below proves it, as only the second press has a path to hand on.
    window->perform(Action::showInFinder);
    updater.setStep(UpdateInstallStep::fellBackToManual("/tmp/Quillbay 2.1.dmg"));
    window->perform(Action::showInFinder);
    EXPECT_EQ(revealed, std::vector<std::filesystem::path>{"/tmp/Quillbay 2.1.dmg"});
    window->perform(Action::retryQuit);  // nothing held: nothing happens
    window->perform(Action::done);
    queue.runPending();
    // The local pointer still holds the controller, so an empty result means the live reference
    // itself was given up, not merely that the object died.
    EXPECT_FALSE(UpdatesWindow::live());
}

}  // namespace
}  // namespace quillbay
