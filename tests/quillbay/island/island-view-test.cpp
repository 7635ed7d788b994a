// The island view drawn offscreen: the collapsed capsule idle, recording and saving, the
// open panel's tabs and their kept layers, the recording tab beside the housing, the drop
// highlight and the panel menu.

#include "quillbay/island/view/island-view.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "platform/ui/accessibility.hpp"
#include "platform/ui/detail/core.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/turning-arc.hpp"
#include "quillbay/harness/posed-session.hpp"
#include "quillbay/island/view/recording-tab.hpp"
#include "quillbay/island/view/saving-arc.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "support/differing-words.hpp"
#include "support/environment.hpp"
#include "support/fake-program.hpp"
#include "support/rendered-images.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;
using Mode = Presentation::Mode;

class IslandViewTest : public ::testing::Test {
public:
    void settleFor(ViewHost& h) { settle(h); }
    void openPanelFor() { openPanel(); }
    void closePanelFor() {
        presentation->setContentShown(false);
        presentation->setExpanded(false);
        presentation->setSurfaceShown(false);
        collapsedCapsule();
    }

protected:
    std::shared_ptr<SessionModel> posedSession(harness::SessionPose pose) {
        SessionEffects effects;
        effects.mainQueue = &queue;
        effects.scheduler = scheduler;
        effects.defaults = defaults;
        effects.store = QuillStore{folder.path() / "store", false};
        effects.modelsReady = [] { return true; };
        return std::make_shared<SessionModel>(harness::posedSession(pose, std::move(effects)));
    }

    // A host of the island over the session, on a manual clock; the tab callback switches
    // the tab as the window controller does.
    std::unique_ptr<ViewHost> host(std::shared_ptr<SessionModel> session, bool offscreen = true) {
        this->session = session;
        IslandModels models;
        models.presentation = presentation;
        models.session = session;
        models.now = [this] { return clock.now(); };
        models.screens = screens;
        models.defaults = defaults;
        models.trace = [this](const std::function<std::string()>& message) { traced.push_back(message()); };
        IslandCallbacks callbacks;
        callbacks.onTab = [this](Mode mode) { presentation->setMode(mode); };
        callbacks.onLibrary = [this](bool open) { libraryCalls.push_back(open); };
        callbacks.onDropFiles = [this](std::vector<std::filesystem::path> files) { dropped = std::move(files); };
        IslandMenuActions menu{[this] { ++reveals; }, [this] { ++tours; }, [this] { ++quits; }};
        auto h = std::make_unique<ViewHost>(IslandView(std::move(models), std::move(callbacks), std::move(menu)), Size{600, 520}, &clock);
        h->environment().set(offscreenRender, offscreen);
        return h;
    }

    void collapsedCapsule() {
        presentation->setBodySize({180, 28});
    }
    void openPanel() {
        presentation->setExpanded(true);
        presentation->setContentShown(true);
        presentation->setSurfaceShown(true);
        presentation->setBodySize({508, 420});
        presentation->setContentSize({478, 0});
    }
    // A minute into a recording with a line of transcript.
    static harness::SessionPose recordingPose() {
        harness::SessionPose pose;
        pose.phase = Session::Phase::recording();
        pose.elapsed = 65.2;
        pose.settled = "We went over the plan for the launch and who does what.";
        return pose;
    }
    // The open panel over a posed session, on screen, its animations run out.
    std::unique_ptr<ViewHost> openRecording(const harness::SessionPose& pose) {
        openPanel();
        auto h = host(posedSession(pose), false);
        settle(*h);
        return h;
    }
    // Lets every animation of the host run out.
    void settle(ViewHost& h) {
        for (int i = 0; i < 120; ++i) {
            clock.advance(1.0 / 60);
            h.update();
        }
    }

    testsupport::TemporaryFolder folder;
    // Kept for the whole run: a session's detached background task may still post into it
    // after the test that started it has ended.
    platform::MainQueue& queue = *new platform::MainQueue;
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    std::shared_ptr<Presentation> presentation = std::make_shared<Presentation>();
    std::shared_ptr<SessionModel> session;
    IslandScreens screens;
    ManualFrameClock clock;
    std::vector<bool> libraryCalls;
    std::vector<std::filesystem::path> dropped;
    int reveals = 0, tours = 0, quits = 0;
    std::vector<std::string> traced;
};

// Pixels of the image inside the rectangle (points at scale 1) matching the test.
int islandPixelsWhere(const Image& image, Rect rect, const std::function<bool(const Color&)>& test) {
    int count = 0;
    for (double y = rect.y + 0.5; y < rect.maxY(); y += 1)
        for (double x = rect.x + 0.5; x < rect.maxX(); x += 1)
            if (test(image.at({x, y}))) ++count;
    return count;
}

bool islandReddish(const Color& c) { return c.red > 0.8 && c.green < 0.45 && c.blue < 0.45; }
bool islandLilac(const Color& c) { return c.blue > 0.75 && c.red > 0.55 && c.green < c.blue - 0.15; }

// Every label of the tree, depth first.
void islandLabels(const AccessibilityNode& node, std::vector<std::string>& into) {
    if (!node.label.empty()) into.push_back(node.label);
    for (const auto& child : node.children) islandLabels(child, into);
}
bool islandHelps(const AccessibilityNode& node, const std::string& help) {
    if (node.help == help) return true;
    return std::any_of(node.children.begin(), node.children.end(), [&](const auto& child) { return islandHelps(child, help); });
}
bool islandReads(const AccessibilityNode& tree, const std::string& label) {
    std::vector<std::string> labels;
    islandLabels(tree, labels);
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

TEST_F(IslandViewTest, TheIdleCapsuleShowsAGreyDotAndQuillTheRecordingOneTheLiveDotAndClock) {
    collapsedCapsule();
    const Rect body{210, 0, 180, 28};
    {
        auto h = host(posedSession({}));
        settle(*h);
        const Image image = h->render(1, Color::white());
        image.savePng(testsupport::renderedImagePath("island-capsule-idle"));
        EXPECT_TRUE(islandReads(h->accessibilityTree(), "Quill"));
        EXPECT_EQ(islandPixelsWhere(image, body, islandReddish), 0);
        // The body is the capsule's near-black, centred at the top of the window.
        const Color centre = image.at({body.midX() - 60, body.midY()});
        EXPECT_LT(centre.red, 0.2);
        EXPECT_GT(image.at({body.x - 3, body.midY()}).red, 0.6);  // outside: the white ground, shadows aside
    }
    // In stealth a recording looks the same as idle.
    harness::SessionPose recording;
    recording.phase = Session::Phase::recording();
    recording.elapsed = 65;
    recording.hasSystemChannel = true;
    presentation->setStealth(true);
    {
        auto h = host(posedSession(recording));
        settle(*h);
        EXPECT_TRUE(islandReads(h->accessibilityTree(), "Quill"));
        EXPECT_EQ(islandPixelsWhere(h->render(1, Color::white()), body, islandReddish), 0);
    }
    presentation->setStealth(false);
    auto h = host(posedSession(recording));
    settle(*h);
    const Image image = h->render(2, Color::white());
    image.savePng(testsupport::renderedImagePath("island-capsule-recording"));
    const AccessibilityNode tree = h->accessibilityTree();
    EXPECT_TRUE(islandReads(tree, "1:05"));
    EXPECT_FALSE(islandReads(tree, "Quill"));
    EXPECT_GT(islandPixelsWhere(h->render(1, Color::white()), body, islandReddish), 4);
    // The system-audio mark only: no screen mark without a screen capture.
    EXPECT_TRUE(islandHelps(tree, "Also recording this computer's audio output"));
    EXPECT_FALSE(islandHelps(tree, "Also recording the screen"));
}

// The font files this process has mapped, as its maps list them: a face's file stays mapped
// while Qt keeps the face.
std::set<std::string> mappedFontFiles() {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> files;
    for (std::string line; std::getline(maps, line);) {
        const auto path = line.find(" /usr/share/fonts/");
        if (path != std::string::npos) files.insert(line.substr(path + 1));
    }
    return files;
}

// The collapsed capsule reads only the face its word is set in: the open panel's content,
// transparent and inert until the panel first opens, is not laid out before that. It opens
// with its tabs, and once closed and opened again a visited tab's state is as it was.
// 0 when so, else the step that went wrong.
int contentBuiltOnFirstOpening(IslandViewTest& test, std::unique_ptr<ViewHost> h) {
    test.settleFor(*h);
    if (!islandReads(h->accessibilityTree(), "Quill")) return 10;
    if (mappedFontFiles().size() != 1) return 20;
    test.openPanelFor();
    test.settleFor(*h);
    const AccessibilityNode tree = h->accessibilityTree();
    for (const char* title : {"Record", "Library", "Personalize", "Settings"})
        if (tree.find(title) == nullptr) return 30;
    if (mappedFontFiles().size() < 2) return 40;
    auto press = [&](const std::string& label) {
        const AccessibilityNode now = h->accessibilityTree();
        const AccessibilityNode* node = now.find(label);
        if (node == nullptr) return false;
        h->pointerPressed({node->frame.midX(), node->frame.midY()});
        h->pointerReleased({node->frame.midX(), node->frame.midY()});
        test.settleFor(*h);
        return true;
    };
    if (!press("Library") || !press("Tapped 0")) return 50;
    test.closePanelFor();
    test.settleFor(*h);
    if (islandReads(h->accessibilityTree(), "Tapped 1")) return 60;
    test.openPanelFor();
    test.settleFor(*h);
    if (!islandReads(h->accessibilityTree(), "Tapped 1")) return 70;
    return 0;
}

// Run in a fresh copy of this program, where no other test has read a face yet.
TEST_F(IslandViewTest, TheCollapsedPanelLaysOutNoneOfItsContentUntilItFirstOpens) {
    screens.library = [] {
        return Component<int>("CountingScreen", 0, [](const int&, ViewContext& context) {
            auto taps = context.state("taps", 0);
            return Button([taps] { taps.set(taps.get() + 1); }, Text("Tapped " + std::to_string(taps.get())));
        });
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    collapsedCapsule();
    EXPECT_EXIT(std::_Exit(contentBuiltOnFirstOpening(*this, host(posedSession({})))), ::testing::ExitedWithCode(0), "");
}

// The capsule lives on in one host through the whole journey, as in the application: its
// clock follows the recording, and opening the panel fades it away instead of leaving its
// near-black body over the open panel's content.
TEST_F(IslandViewTest, TheCapsuleClockTicksAndOpeningThePanelTakesTheCapsuleAway) {
    collapsedCapsule();
    harness::SessionPose recording;
    recording.phase = Session::Phase::recording();
    recording.elapsed = 65;
    auto h = host(posedSession(recording), false);
    settle(*h);
    EXPECT_TRUE(islandReads(h->accessibilityTree(), "1:05"));
    session->session().publishMeter(0, 66.4);
    settle(*h);
    EXPECT_TRUE(islandReads(h->accessibilityTree(), "1:06"));
    EXPECT_FALSE(islandReads(h->accessibilityTree(), "1:05"));

    harness::endPosedRecording(session->session());
    settle(*h);
    ASSERT_TRUE(islandReads(h->accessibilityTree(), "Quill"));
    openPanel();
    settle(*h);
    const AccessibilityNode tree = h->accessibilityTree();
    EXPECT_FALSE(islandReads(tree, "Quill"));
    const AccessibilityNode* title = tree.find("Start recording");
    ASSERT_NE(title, nullptr);
    // The record control's caption reads bright on the dark body: nothing covers it.
    const Image image = h->render(1, Color::white());
    image.savePng(testsupport::renderedImagePath("island-opened-from-capsule"));
    const int bright = islandPixelsWhere(image, title->frame, [](const Color& c) { return c.red > 0.8 && c.green > 0.8 && c.blue > 0.8; });
    EXPECT_GT(bright, 10);
}

TEST_F(IslandViewTest, SavingWithoutAHousingShowsTheArcAndSaving) {
    collapsedCapsule();
    harness::SessionPose saving;
    saving.phase = Session::Phase::saving();
    auto h = host(posedSession(saving));
    settle(*h);
    const Image image = h->render(1, Color::white());
    EXPECT_TRUE(islandReads(h->accessibilityTree(), "Saving\u2026"));
    EXPECT_GT(islandPixelsWhere(image, {210, 0, 180, 28}, islandLilac), 2);
}

TEST_F(IslandViewTest, TheOpenPanelShowsItsFourTabsAndKeepsAVisitedTabsState) {
    // A library screen with a counter of its own, standing for the real one.
    int built = 0;
    screens.library = [&built] {
        ++built;
        return Component<int>("CountingScreen", 0, [](const int&, ViewContext& context) {
            auto taps = context.state("taps", 0);
            return Button([taps] { taps.set(taps.get() + 1); }, Text("Tapped " + std::to_string(taps.get())));
        });
    };
    openPanel();
    auto h = host(posedSession({}));
    settle(*h);
    AccessibilityNode tree = h->accessibilityTree();
    for (const char* title : {"Record", "Library", "Personalize", "Settings"}) EXPECT_NE(tree.find(title), nullptr) << title;
    EXPECT_EQ(built, 0);  // no library screen before the first visit
    h->render(2, Color::white()).savePng(testsupport::renderedImagePath("island-open-recorder"));

    auto press = [&](const std::string& label) {
        const AccessibilityNode tree = h->accessibilityTree();
        const AccessibilityNode* node = tree.find(label);
        ASSERT_NE(node, nullptr) << label;
        h->pointerPressed({node->frame.midX(), node->frame.midY()});
        h->pointerReleased({node->frame.midX(), node->frame.midY()});
        settle(*h);
    };
    press("Library");
    EXPECT_EQ(presentation->mode(), Mode::library);
    press("Tapped 0");
    press("Tapped 1");
    ASSERT_TRUE(islandReads(h->accessibilityTree(), "Tapped 2"));
    press("Record");
    EXPECT_EQ(presentation->mode(), Mode::recorder);
    // Away from its tab the screen is kept but neither seen nor read.
    EXPECT_FALSE(islandReads(h->accessibilityTree(), "Tapped 2"));
    press("Library");
    EXPECT_TRUE(islandReads(h->accessibilityTree(), "Tapped 2"));
    h->render(2, Color::white()).savePng(testsupport::renderedImagePath("island-open-library"));
}

TEST_F(IslandViewTest, EachNewSizeOfThePanelIsTracedOnce) {
    collapsedCapsule();
    auto h = host(posedSession({}));
    settle(*h);
    EXPECT_EQ(traced, std::vector<std::string>{"laid out 180x28"});
    openPanel();
    settle(*h);
    presentation->setBodySize({508.7, 420.2});  // a new size, its fractions dropped
    settle(*h);
    const auto laidOut = [&] {
        std::vector<std::string> lines;
        std::copy_if(traced.begin(), traced.end(), std::back_inserter(lines), [](const std::string& l) { return l.starts_with("laid out "); });
        return lines;
    }();
    EXPECT_EQ(laidOut, (std::vector<std::string>{"laid out 180x28", "laid out 508x420", "laid out 508x420"}));
}

TEST_F(IslandViewTest, AtRestTheBodyIsDrawnAtItsOwnSizeOffWholePointsToo) {
    // While the body moves its surface may round to whole points; at rest, an odd width or
    // a half-point height is drawn as it is: the half pixel just past each edge shows what
    // lies outside (the light shadow), the one just inside the body (black under the faint
    // stroke along its edge).
    struct Case {
        const char* name;
        Size body;
        Point inside, outside;  // points, at scale 2 the centres of pixels either side of an edge
    };
    const std::vector<Case> cases = {
        {"odd width, right edge", {507, 420}, {553.25, 200}, {553.75, 200}},
        {"odd width, left edge", {507, 420}, {46.75, 200}, {46.25, 200}},
        {"half-point height, bottom edge", {508, 419.5}, {300, 419.25}, {300, 419.75}},
    };
    openPanel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        presentation->setBodySize(c.body);
        auto h = host(posedSession({}));
        settle(*h);
        const Image image = h->render(2, Color::white());
        EXPECT_LT(image.at(c.inside).red, 0.15);
        EXPECT_GT(image.at(c.outside).red, 0.25);
    }
}

TEST_F(IslandViewTest, TheRecordingTabHangsBesideTheHousingOnlyWhileCollapsed) {
    presentation->setHasDudid(true);
    presentation->setDudidHeight(32);
    presentation->setDudidHalfWidth(92.5);
    presentation->setSurfaceShown(true);
    presentation->setBodySize({185 + 2 * 128, 32});
    harness::SessionPose recording;
    recording.phase = Session::Phase::recording();
    recording.elapsed = 7;
    recording.captureScreen = true;
    auto h = host(posedSession(recording));
    settle(*h);
    AccessibilityNode tree = h->accessibilityTree();
    EXPECT_TRUE(islandReads(tree, "0:07"));
    const Image image = h->render(2, Color::white());
    image.savePng(testsupport::renderedImagePath("island-recording-tab"));
    // The dot sits in the right-hand tab, past the housing.
    const double right = 300 + 92.5;
    EXPECT_GT(islandPixelsWhere(h->render(1, Color::white()), {right, 0, 128 + 64, 32}, islandReddish), 4);
    EXPECT_EQ(islandPixelsWhere(h->render(1, Color::white()), {300 - 92.5, 0, 185, 32}, islandReddish), 0);
    // Stealth and an open panel both take the tab away.
    presentation->setStealth(true);
    settle(*h);
    EXPECT_FALSE(islandReads(h->accessibilityTree(), "0:07"));
    presentation->setStealth(false);
    openPanel();
    settle(*h);
    EXPECT_FALSE(islandReads(h->accessibilityTree(), "0:07"));
}

TEST_F(IslandViewTest, FilesDraggedOverThePanelLightItLilacExceptInAnOffscreenRender) {
    openPanel();
    {
        auto h = host(posedSession({}), /*offscreen*/ true);
        settle(*h);
        EXPECT_FALSE(h->dragFilesMoved({300, 200}));
    }
    auto h = host(posedSession({}), /*offscreen*/ false);
    settle(*h);
    const Rect edge{63, 150, 4, 100};  // the body's left wall (19 pt in from its top corner), where the stroke runs
    EXPECT_EQ(islandPixelsWhere(h->render(1, Color::black()), edge, islandLilac), 0);
    EXPECT_TRUE(h->dragFilesMoved({300, 200}));
    settle(*h);
    const Image lit = h->render(2, Color::black());
    lit.savePng(testsupport::renderedImagePath("island-drop-highlight"));
    EXPECT_GT(islandPixelsWhere(h->render(1, Color::black()), edge, islandLilac), 50);
    // Outside the hit area the drag finds no target.
    EXPECT_FALSE(h->dragFilesMoved({10, 500}));
    settle(*h);
    EXPECT_EQ(islandPixelsWhere(h->render(1, Color::black()), edge, islandLilac), 0);
    EXPECT_TRUE(h->dropFiles({300, 200}, {"/tmp/a.m4a"}));
    EXPECT_EQ(dropped, (std::vector<std::filesystem::path>{"/tmp/a.m4a"}));
}

TEST_F(IslandViewTest, ThePanelMenuStartsOnlyWhenNothingBlocksARecording) {
    openPanel();
    auto itemAt = [](ViewHost& h, const std::string& title) -> MenuItem {
        for (auto& item : h.contextMenuAt({300, 200}))
            if (item.title == title) return item;
        ADD_FAILURE() << "no item " << title;
        return {};
    };
    const struct {
        Session::Phase phase;
        std::optional<bool> modelsReady;
        Session::Phase::Kind after;
    } cases[] = {
        {Session::Phase::saving(), true, Session::Phase::Kind::saving},
        {Session::Phase::requesting(), true, Session::Phase::Kind::requesting},
        {Session::Phase::idle(), false, Session::Phase::Kind::idle},
        {Session::Phase::failed("The microphone is off."), false, Session::Phase::Kind::failed},
        {Session::Phase::idle(), true, Session::Phase::Kind::requesting},
        {Session::Phase::saved("n1", "/tmp/n1.md"), true, Session::Phase::Kind::requesting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.phase.word()));
        harness::SessionPose pose;
        pose.phase = c.phase;
        pose.modelsReady = c.modelsReady;
        auto h = host(posedSession(pose));
        settle(*h);
        itemAt(*h, "Start / stop recording").action();
        EXPECT_EQ(session->session().phase.get().kind, c.after);
    }
    auto h = host(posedSession({}));
    settle(*h);
    std::vector<std::string> titles;
    for (const auto& item : h->contextMenuAt({300, 200})) titles.push_back(item.separator ? "-" : item.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Start / stop recording", "Library", "-", "Reveal the store in the file manager",
                                                "Welcome Tour\u2026", "Quit Quillbay"}));
    itemAt(*h, "Library").action();
    itemAt(*h, "Reveal the store in the file manager").action();
    itemAt(*h, "Welcome Tour\u2026").action();
    itemAt(*h, "Quit Quillbay").action();
    EXPECT_EQ(libraryCalls, std::vector<bool>{true});
    EXPECT_EQ(reveals + tours + quits, 3);
    // Outside the hit area there is no menu.
    EXPECT_TRUE(h->contextMenuAt({5, 510}).empty());
}

// On a new user's machine the store is not made yet: the live menu's reveal lays it out and
// opens that folder with the desktop's opener, instead of silently opening nothing.
TEST(IslandMenu, TheLiveRevealLaysOutAStoreNotMadeYetAndOpensIt) {
    namespace fs = std::filesystem;
    testsupport::TemporaryFolder folder;
    const fs::path root = fs::absolute(folder / "quill");
    testsupport::ScopedEnvironmentVariable home("QUILL_HOME", root.string());
    testsupport::FakeProgram opener("xdg-open");
    IslandMenuActions::live().revealStore();
    EXPECT_EQ(opener.waitForRuns(1), (std::vector<std::vector<std::string>>{{root.string()}}));
    for (const char* made : {"notes", "inbox", "README.md"}) EXPECT_TRUE(fs::exists(root / made)) << made;
    // A store already there is opened as it is.
    fs::remove(root / "README.md");
    IslandMenuActions::live().revealStore();
    EXPECT_EQ(opener.waitForRuns(2).size(), 2u);
    EXPECT_FALSE(fs::exists(root / "README.md"));
}

// A word no drawing makes (its colour exceeds its alpha): laid over a kept picture before a
// frame, every pixel the frame draws holds another afterwards.
constexpr std::uint32_t undrawnWord = 0x10ff00ffu;

// How many pixels of the rectangle (points at scale 1) the frame drew.
int pixelsDrawnIn(const Image& picture, Rect rect) {
    int count = 0;
    for (int y = std::max(0, int(std::floor(rect.minY()))); y < std::min(picture.height(), int(std::ceil(rect.maxY()))); ++y)
        for (int x = std::max(0, int(std::floor(rect.minX()))); x < std::min(picture.width(), int(std::ceil(rect.maxX()))); ++x)
            count += picture.words()[std::size_t(y) * std::size_t(picture.width()) + std::size_t(x)] != undrawnWord;
    return count;
}

// The recording's ticks drawn into the open panel as a window keeps its pixels: a meter level
// draws the disc and the wave lane again, a new second the clock, a new line the transcript,
// and none of them a pixel of the others; the picture mended so is the one drawn whole.
TEST_F(IslandViewTest, EachTickOfARecordingDrawsItsOwnPartAlone) {
    const harness::SessionPose pose = recordingPose();
    auto h = openRecording(pose);
    const auto element = [&](const std::string& kind) {
        for (const ElementFrame& f : h->frames())
            if (f.kind == kind) return f.frame;
        ADD_FAILURE() << "no " << kind;
        return Rect{};
    };
    const auto read = [&](const std::string& label) {
        const AccessibilityNode tree = h->accessibilityTree();
        const AccessibilityNode* node = tree.find(label);
        if (!node) ADD_FAILURE() << "nothing reads " << label;
        return node ? node->frame : Rect{};
    };
    const Rect disc = element("HeroDisc"), lane = element("LiveWaveLane"), transcript = element("TranscriptText");
    const Rect clockText = read("Recording time"), device = read("the microphone");
    struct Part {
        const char* name;
        Rect frame;
    };
    const Part discPart{"the disc", disc}, lanePart{"the wave lane", lane}, transcriptPart{"the transcript", transcript},
        clockPart{"the clock", clockText}, devicePart{"the microphone's line", device};
    Session& live = session->session();
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<Part> drawn, untouched;
    };
    const std::vector<Step> steps = {
        {"the meter's level", [&] { live.publishMeter(0.6f, 65.3); }, {discPart, lanePart}, {devicePart, transcriptPart}},
        {"another level", [&] { live.publishMeter(0.1f, 65.4); }, {discPart, lanePart}, {devicePart, transcriptPart}},
        {"a new second at the same level", [&] { live.publishMeter(0.1f, 66.02); }, {clockPart, lanePart}, {discPart, devicePart, transcriptPart}},
        {"a new line of the transcript",
         [&] {
             auto runs = live.panelRuns.get();
             runs.push_back({" Then we broke for lunch and came back to the budget.", false, std::nullopt});
             live.panelRuns.set(std::move(runs));
             live.settledText.set(pose.settled + " Then we broke for lunch and came back to the budget.");
         },
         {transcriptPart},
         {discPart, clockPart, lanePart, devicePart}},
    };
    Image kept, whole;
    h->renderChanges(kept, 1, Color::black());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const std::vector<std::uint32_t> before = kept.words();
        std::fill(kept.words().begin(), kept.words().end(), undrawnWord);
        h->renderChanges(kept, 1, Color::black());
        for (const Part& part : step.drawn) EXPECT_GT(pixelsDrawnIn(kept, part.frame), 0) << part.name << " not drawn";
        // Give or take the margin every redraw takes around what it draws, for antialiasing (the
        // clock's text reaches a point into the line below it).
        for (const Part& part : step.untouched)
            EXPECT_EQ(pixelsDrawnIn(kept, part.frame.insetBy(3, 3)), 0) << part.name << " drawn again";
        for (std::size_t i = 0; i < before.size(); ++i)
            if (kept.words()[i] == undrawnWord) kept.words()[i] = before[i];
        h->render(whole, 1, Color::black());
        int worst = 0;
        for (std::size_t i = 0; i < whole.words().size(); ++i)
            for (int shift = 0; shift < 32; shift += 8)
                worst = std::max(worst, std::abs(int((kept.words()[i] >> shift) & 0xff) - int((whole.words()[i] >> shift) & 0xff)));
        EXPECT_LE(worst, 2);
    }
}

// A meter tick of the open panel during a recording runs the followers of the session, which
// check their slices, and the bodies inside the level's followers of the disc's glow and of the
// wave lane; no other body runs (the disc's own neither), nothing below a follower whose slice
// held is put aside or walked, and the glow and the lane mended so draw as a fresh host draws
// them whole.
TEST_F(IslandViewTest, AMeterTickRunsNoBodyButTheLevelsDrawings) {
    const harness::SessionPose pose = recordingPose();
    auto h = openRecording(pose);
    const auto within = [](const std::string& path, const std::string& ancestor) {
        return path == ancestor || (path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
                                    (path[ancestor.size()] == '/' || path[ancestor.size()] == '#'));
    };
    std::string glowPath, lanePath, discPath;
    Rect disc, lane;
    for (const ElementFrame& f : h->frames()) {
        if (f.kind == "HeroLevelFollower") glowPath = f.path;
        if (f.kind == "WaveLaneLevelsFollower") lanePath = f.path;
        if (f.kind == "HeroDisc") discPath = f.path, disc = f.frame;
        if (f.kind == "LiveWaveLane") lane = f.frame;
    }
    ASSERT_FALSE(glowPath.empty());
    ASSERT_FALSE(lanePath.empty());
    ASSERT_FALSE(discPath.empty());
    const auto drawsTheLevel = [&](const std::string& path) { return within(path, glowPath) || within(path, lanePath); };
    int levelElements = 0;
    for (const ElementFrame& f : h->frames()) levelElements += drawsTheLevel(f.path);
    Image kept;
    h->renderChanges(kept, 1, Color::black());
    Session& live = session->session();
    int levelBodies = 0;
    for (const float level : {0.6f, 0.1f, 0.95f, 0.35f}) {
        SCOPED_TRACE(level);
        clock.advance(1.0 / 30);
        live.publishMeter(level, 65.3 + level / 10);
        const UpdateStats stats = h->update();
        // Every component whose body ran in this update follows the session or draws the level.
        std::vector<std::string> ran;
        int followers = 0;
        std::function<void(const detail::Element&)> walk = [&](const detail::Element& e) {
            if (const auto* c = dynamic_cast<const detail::ComponentElement*>(&e); c && c->ranInUpdate == h->core().updateNumber()) {
                const bool follower = c->kind.size() > 8 && c->kind.compare(c->kind.size() - 8, 8, "Follower") == 0;
                followers += follower;
                if (drawsTheLevel(c->path)) ++levelBodies;
                else if (!follower) ran.push_back(c->path);
            }
            for (const auto& child : e.children) walk(*child);
        };
        walk(*h->core().rootElement);
        EXPECT_EQ(ran, std::vector<std::string>{}) << "bodies that do not draw the level ran";
        // The disc around its glow is not made again.
        const auto* discElement = dynamic_cast<const detail::ComponentElement*>(h->core().find(discPath));
        ASSERT_NE(discElement, nullptr);
        EXPECT_NE(discElement->ranInUpdate, h->core().updateNumber());
        EXPECT_GT(followers, 0);
        EXPECT_EQ(stats.componentsMoved, 0);
        EXPECT_LE(stats.elementsCreated, levelElements);
        EXPECT_LE(stats.elementsWalked, levelElements);
        h->renderChanges(kept, 1, Color::black());
    }
    EXPECT_GT(levelBodies, 0) << "the level drew nothing";
    // The same session in a fresh host draws the glow and the lane in the same pixels.
    auto fresh = host(session, false);
    settle(*fresh);
    const Image whole = fresh->render(1, Color::black());
    ASSERT_EQ(whole.width(), kept.width());
    const Rect glowArea = disc.insetBy(-30, -30);
    int compared = 0;
    for (const Rect& area : {glowArea, lane})
        for (int y = int(area.minY()); y < int(area.maxY()); ++y)
            for (int x = int(area.minX()); x < int(area.maxX()); ++x) {
                const std::size_t i = std::size_t(y) * std::size_t(whole.width()) + std::size_t(x);
                EXPECT_EQ(kept.words()[i], whole.words()[i]) << x << "," << y;
                if (kept.words()[i] != whole.words()[i]) return;
                ++compared;
            }
    EXPECT_GT(compared, 1000);
}

// With nothing changing but what pulses for ever, a frame of the open panel runs no body and
// lays nothing out: it draws again the pulsing part alone, the recording dot of a recording or
// the breathing halo behind the disc before one.
TEST_F(IslandViewTest, AFrameOfAnEndlessPulseRunsNoBodyAndDrawsThePulseAlone) {
    harness::SessionPose recording;
    recording.phase = Session::Phase::recording();
    recording.elapsed = 65.2;
    struct Case {
        const char* name;
        harness::SessionPose pose;
        std::string part;
        double reach;  // how far the part's drawing reaches beyond its frame, points
        int placements;  // at most, per frame
    };
    // The dot's shadow reaches three times its radius; the halo breathes up to 1.1 times its size.
    const std::vector<Case> cases = {{"the recording dot", recording, "RecordingDot", 12, 0},
                                     {"the breathing halo", harness::SessionPose{}, "BreathingHalo", 6, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openPanel();
        auto h = host(posedSession(c.pose), false);
        settle(*h);
        Rect part;
        for (const ElementFrame& f : h->frames())
            if (f.kind == c.part) part = f.frame;
        ASSERT_FALSE(part.isEmpty()) << "no " << c.part;
        const Rect reach = part.insetBy(-c.reach - 1e-9, -c.reach - 1e-9);
        for (double step : {1.0 / 60, 1.0 / 60, 0.25, 1.0 / 60, 0.6}) {
            clock.advance(step);
            const UpdateStats stats = h->update();
            EXPECT_EQ(stats.bodiesEvaluated, 0);
            EXPECT_FALSE(stats.laidOut);
            EXPECT_LE(stats.elementsPlaced, c.placements);
            EXPECT_FALSE(stats.damage.isEmpty());
            EXPECT_GE(stats.damage.minX(), reach.minX());
            EXPECT_GE(stats.damage.minY(), reach.minY());
            EXPECT_LE(stats.damage.maxX(), reach.maxX());
            EXPECT_LE(stats.damage.maxY(), reach.maxY());
        }
        EXPECT_TRUE(h->isAnimating());
    }
}

// What pulses for ever (the recording dot, and the saving arc under reduce motion) pulses in
// the same pixels as a copy whose body animates its opacity, and runs no body of its own
// frame by frame.
TEST_F(IslandViewTest, WhatPulsesForEverPulsesAsACopyItsBodyAnimates) {
    const View referenceDot = Component<int>("ReferenceDot", 0, [](const int&, ViewContext& context) {
        auto on = context.state("on", false);
        context.onAppear([on] { on.set(true); });
        const double opacity = context.animated("pulse", on.get() ? 1.0 : RecordingDot::restingOpacity,
                                                Animation::easeInOut(RecordingDot::halfPeriod).repeatForever(true));
        return Fill(Shape::circle(), Ink::live)
            .frame(RecordingDot::side, RecordingDot::side)
            .shadow(Ink::live.opacity(0.7), 4)
            .opacity(opacity);
    });
    const SavingArc pulsingArc{false, true, 1.5, 11};
    const View referenceArc = Component<int>("ReferenceArc", 0, [pulsingArc](const int&, ViewContext& context) {
        auto dim = context.state("dim", false);
        context.onAppear([dim] { dim.set(true); });
        const double opacity = context.animated("pulse", dim.get() ? SavingArc::dimOpacity : 1.0,
                                                Animation::easeInOut(SavingArc::pulseSeconds).repeatForever(true));
        const TurningArc arc{Ink::lilac, pulsingArc.size - pulsingArc.lineWidth, pulsingArc.lineWidth, 0.75,
                             0.75 + SavingArc::share, SavingArc::turnSeconds, false};
        return View(arc).padding(pulsingArc.lineWidth / 2).opacity(opacity);
    });
    struct Case {
        const char* name;
        View pulsing;
        View reference;
    };
    const std::vector<Case> cases = {{"the recording dot", View(RecordingDot{true}), referenceDot},
                                     {"the saving arc under reduce motion", View(pulsingArc), referenceArc}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualFrameClock pulsingClock, referenceClock;
        ViewHost pulsing(View(c.pulsing).padding(14), {36, 36}, &pulsingClock);
        ViewHost body(View(c.reference).padding(14), {36, 36}, &referenceClock);
        for (ViewHost* h : {&pulsing, &body}) h->update(), h->update();
        Image drawn, expected;
        int differentFromTheFirst = 0;
        std::vector<std::uint32_t> first;
        for (double step : {0.0, 0.1, 0.3, 0.45, 0.2, 1.0 / 60, 0.9}) {
            SCOPED_TRACE(referenceClock.now() + step);
            pulsingClock.advance(step);
            referenceClock.advance(step);
            EXPECT_EQ(pulsing.update().bodiesEvaluated, 0);
            pulsing.render(drawn, 2, Color::black());
            body.render(expected, 2, Color::black());
            EXPECT_EQ(drawn.words(), expected.words());
            if (first.empty()) first = drawn.words();
            else if (drawn.words() != first) ++differentFromTheFirst;
        }
        // It does pulse.
        EXPECT_GE(differentFromTheFirst, 5);
    }
}

// The panel opening from the capsule and closing again, drawn at scale 2 frame by frame as its
// window keeps its pixels: each frame mended where it changed is the frame a second host over
// the same models draws whole, word for word, and the settling frames are mended in pieces.
TEST_F(IslandViewTest, ThePanelOpeningAndClosingMendedFrameByFrameIsEachFrameDrawnWhole) {
    collapsedCapsule();
    auto session = posedSession({});
    auto mended = host(session, false);
    auto whole = host(session, false);
    settle(*mended);
    settle(*whole);
    Image kept, drawn;
    mended->renderChanges(kept, 2, Color::clear());
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    const std::vector<Change> changes = {
        {"opening", [&] { openPanel(); }},
        {"closing", [&] {
             presentation->setContentShown(false);
             presentation->setSurfaceShown(false);
             presentation->setExpanded(false);
             collapsedCapsule();
         }},
        {"opening again", [&] { openPanel(); }},
    };
    int mendedInPieces = 0;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.apply();
        for (int frame = 0; frame < 90; ++frame) {
            SCOPED_TRACE(frame);
            clock.advance(1.0 / 120);
            mended->renderChanges(kept, 2, Color::clear());
            whole->render(drawn, 2, Color::clear());
            EXPECT_EQ(testsupport::differingWords(kept, drawn), 0u);
            double painted = 0;
            for (const Rect& device : mended->core().piecesPainted) painted += device.width * device.height;
            if (painted > 0 && painted < 0.5 * kept.width() * kept.height()) ++mendedInPieces;
        }
    }
    EXPECT_GT(mendedInPieces, 20);
}

}  // namespace
}  // namespace quillbay
