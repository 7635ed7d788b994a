// Real windows: one under a private X server, read back from the screen and compared with
// the offscreen rendering; the accessibility bridge as assistive technology reads it.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "platform/ui/host.hpp"
#include "platform/ui/window.hpp"
#include "support/environment.hpp"
#include "support/line-process.hpp"
#include "support/rendered-images.hpp"
#include "support/session-bus.hpp"
#include "support/support.hpp"
#include "support/xvfb-server.hpp"
// After every other header (Xlib's macros).
#include "support/xtest-client.hpp"

namespace platform::ui {
namespace {

// How far the screen's pixels stray from the offscreen rendering shown over black.
struct Stray {
    double worst = 0;
    int differing = 0;  // pixels off by more than 2 in 255
};

Stray strayOf(const Image& shot, const Image& drawn) {
    Stray stray;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            Color a = shot.pixel(x, y), b = drawn.pixel(x, y).over(Color::black());
            double d = std::max({std::abs(a.red - b.red), std::abs(a.green - b.green), std::abs(a.blue - b.blue)});
            stray.worst = std::max(stray.worst, d);
            if (d > 2.0 / 255) ++stray.differing;
        }
    return stray;
}

// The probe's steps 0 to steps - 1 in folder: the screen shows what the host drew.
void expectScreensShowTheHost(const testsupport::TemporaryFolder& folder, int steps) {
    for (int step = 0; step < steps; ++step) {
        Image shot = Image::load(folder / (std::to_string(step) + "-screen.png"));
        Image drawn = Image::load(folder / (std::to_string(step) + "-offscreen.png"));
        ASSERT_EQ(shot.width(), drawn.width());
        ASSERT_EQ(shot.height(), drawn.height());
        const Stray stray = strayOf(shot, drawn);
        EXPECT_LE(stray.worst, 3.0 / 255) << "step " << step;
        EXPECT_EQ(stray.differing, 0) << "step " << step;
    }
}

TEST(Window, AWindowOnAnXServerShowsWhatTheOffscreenRenderingDraws) {
    testsupport::XvfbServer display(640, 480);
    testsupport::TemporaryFolder folder;
    auto screen = folder / "screen.png", offscreen = folder / "offscreen.png";
    auto result = testsupport::runCommand({"env", "DISPLAY=" + display.display(), "QT_QPA_PLATFORM=xcb",
                                           "bin/view-window-probe", screen.string(), offscreen.string()});
    ASSERT_EQ(result.status, 0) << result.error;
    Image shot = Image::load(screen), drawn = Image::load(offscreen);
    shot.savePng(testsupport::renderedImagePath("window-under-xvfb"));
    ASSERT_EQ(shot.width(), drawn.width());
    ASSERT_EQ(shot.height(), drawn.height());
    const Stray stray = strayOf(shot, drawn);
    EXPECT_LE(stray.worst, 3.0 / 255);
    EXPECT_EQ(stray.differing, 0);
}

// A window keeps its pixels between frames: a scroll by whole device pixels moves them and
// draws only the strip that came into view, a scroll by part of one draws the list again, a
// hover draws the cards it washes and leaves. After every step the screen shows what a host of its own
// draws from scratch.
TEST(Window, AScrolledAndHoveredWindowShowsWhatTheOffscreenRenderingDrawsFromScratch) {
    struct Step {
        std::string step;
        int movesAtOne, movesAtTwo;  // kept pixels moved, at one and two pixels a point
    };
    const std::vector<Step> steps = {
        {"wheel:60", 1, 1},   {"wheel:0.5", 0, 1},     {"wheel:1.5", 0, 1},    {"pointer:100,120", 0, 0}, {"wheel:30", 1, 1},
        {"wheel:-20", 1, 1},  {"pointer:100,60", 0, 0}, {"wheel:-0.5", 0, 1},
        // The card left and the card entered, far apart, change in one frame.
        {"pointer:100,200", 0, 0},
        // A jump farther than the list shows carries no pixels along; at either end nothing moves.
        {"wheel:2000", 0, 0}, {"wheel:-0.5", 0, 1},     {"wheel:-4000", 0, 0}, {"wheel:-10", 0, 0},
    };
    testsupport::XvfbServer display(640, 480);
    for (const char* scale : {"1", "2"}) {
        testsupport::TemporaryFolder folder;
        std::vector<std::string> command = {"env", "DISPLAY=" + display.display(), "QT_QPA_PLATFORM=xcb", std::string("QT_SCALE_FACTOR=") + scale,
                                            "bin/view-window-probe", "scroll", folder.path().string()};
        for (const auto& step : steps) command.push_back(step.step);
        auto result = testsupport::runCommand(command);
        ASSERT_EQ(result.status, 0) << result.error;
        std::string expected;
        for (std::size_t i = 0; i < steps.size(); ++i)
            expected += "step " + std::to_string(i) + " moves " +
                        std::to_string(std::string(scale) == "1" ? steps[i].movesAtOne : steps[i].movesAtTwo) + "\n";
        EXPECT_EQ(result.output, expected) << "at scale " << scale;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const auto name = [&](const char* kind) { return folder / (std::to_string(i) + "-" + kind + ".png"); };
            Image shot = Image::load(name("screen")), drawn = Image::load(name("offscreen"));
            if (i == 4) shot.savePng(testsupport::renderedImagePath(std::string("window-scrolled-under-xvfb-at-") + scale));
            ASSERT_EQ(shot.width(), drawn.width());
            ASSERT_EQ(shot.height(), drawn.height());
            const Stray stray = strayOf(shot, drawn);
            EXPECT_LE(stray.worst, 3.0 / 255) << steps[i].step << " (step " << i << ") at scale " << scale;
            EXPECT_EQ(stray.differing, 0) << steps[i].step << " (step " << i << ") at scale " << scale;
        }
    }
}

// A window at rest gives back both pictures shared with the server, a second after its last
// frame; uncovered then, and at its next frame after another rest, it shows what a host of
// its own draws from scratch.
TEST(Window, AtRestAWindowHoldsNoPictureSharedWithTheServerAndItsNextFramesShowWhatTheHostDraws) {
    testsupport::XvfbServer display(640, 480);
    for (const char* scale : {"1", "2"}) {
        testsupport::TemporaryFolder folder;
        auto result = testsupport::runCommand({"env", "DISPLAY=" + display.display(), "QT_QPA_PLATFORM=xcb",
                                               std::string("QT_SCALE_FACTOR=") + scale, "bin/view-window-probe", "pause",
                                               folder.path().string()});
        ASSERT_EQ(result.status, 0) << result.error;
        EXPECT_EQ(result.output, "pictures while moving: 2\npictures after a pause: 0\n") << "at scale " << scale;
        expectScreensShowTheHost(folder, 2);
    }
}

// Frames drawn one straight after the other, each before the server can have read the last,
// a window covered and uncovered again, and one resized by a window manager that waits for
// its frame of the new size (which it is told of), and one closed and shown again (a new X
// window), show what a host of its own draws from scratch:
// through memory shared with the server where it offers that, through Qt's store where not
// (a server without the extension, or one reached over the network, even from this machine,
// which also refuses to attach the memory of a client it cannot name).
TEST(Window, FramesInARowAndAnUncoveredWindowShowWhatTheHostDraws) {
    struct Case {
        std::string server;
        std::vector<std::string> serverOptions;
        std::string host;  // before the display's number
        std::string sharedMemory;
    };
    const std::vector<Case> cases = {{"local", {}, "", "yes"},
                                     {"without shared memory", {"-extension", "MIT-SHM"}, "", "no"},
                                     {"over the network", {"-listen", "tcp"}, "localhost", "no"}};
    for (const Case& each : cases) {
        testsupport::XvfbServer display(640, 480, false, each.serverOptions);
        for (const char* scale : {"1", "2"}) {
            SCOPED_TRACE(each.server + ", scale " + scale);
            testsupport::TemporaryFolder folder;
            auto result = testsupport::runCommand({"env", "DISPLAY=" + each.host + display.display(), "QT_QPA_PLATFORM=xcb",
                                                   std::string("QT_SCALE_FACTOR=") + scale, "bin/view-window-probe", "frames",
                                                   folder.path().string()});
            ASSERT_EQ(result.status, 0) << result.error;
            // Frames went into the picture the server lagged on, and step 0 shows it brought up to date.
            const std::string lagging = "frames into the lagging picture: ";
            const std::size_t count = result.output.find(lagging), end = result.output.find('\n', count);
            ASSERT_NE(count, std::string::npos) << result.output;
            const long laggingFrames = std::stol(result.output.substr(count + lagging.size(), end - count - lagging.size()));
            if (each.sharedMemory == "yes") EXPECT_GT(laggingFrames, 0);
            else EXPECT_EQ(laggingFrames, 0);
            EXPECT_EQ(result.output.substr(0, count) + result.output.substr(end + 1),
                      "shared memory: " + each.sharedMemory + "\nresize answered: yes\nshown again, shared memory: " + each.sharedMemory + "\n");
            expectScreensShowTheHost(folder, 4);
            // The cover did hide the window: what shows after it went is drawn again.
            const Image covered = Image::load(folder / "1-covered.png");
            const Color middle = covered.pixel(covered.width() / 2, covered.height() / 2);
            EXPECT_NEAR(middle.red, 200.0 / 255, 1.0 / 255);
            EXPECT_NEAR(middle.green, 30.0 / 255, 1.0 / 255);
        }
    }
}

// A window whose memory cannot be shared at a larger size shows it through Qt's store, and
// through shared memory again once it is made smaller; the screen shows the host's drawing at each.
TEST(Window, AWindowRefusedSharedMemoryAtOneSizeTakesItAgainAtTheNext) {
    testsupport::XvfbServer display(640, 480);
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(std::string("scale ") + scale);
        testsupport::TemporaryFolder folder;
        auto result = testsupport::runCommand({"env", "DISPLAY=" + display.display(), "QT_QPA_PLATFORM=xcb",
                                               std::string("QT_SCALE_FACTOR=") + scale, "bin/view-window-probe", "refused",
                                               folder.path().string()});
        ASSERT_EQ(result.status, 0) << result.error;
        EXPECT_EQ(result.output, "shared memory: no\nshared memory: yes\n");
        expectScreensShowTheHost(folder, 2);
    }
}

TEST(Window, TheAccessibilityBridgeHandsOnTheHostsTree) {
    int presses = 0;
    View view = VStack({Text("Quillbay").accessibilityAddTraits(AccessibilityTrait::heading),
                        Button([&] { ++presses; }, Text("Check again")),
                        Fill(Shape::circle(), Color::white()).frame(8, 8).accessibilityHidden(),
                        Text("3 to fix").accessibilityValue("3")});
    Window window(view, {200, 120}, "bridge");
    window.show();
    auto ours = window.host().accessibilityTree();
    auto bridged = window.bridgedAccessibilityTree();
    EXPECT_EQ(bridged.label, "bridge");
    ASSERT_EQ(bridged.children.size(), ours.children.size());
    ASSERT_EQ(bridged.children.size(), 3u);
    for (size_t i = 0; i < ours.children.size(); ++i) {
        SCOPED_TRACE(ours.children[i].label);
        EXPECT_EQ(bridged.children[i].label, ours.children[i].label);
        EXPECT_EQ(bridged.children[i].value, ours.children[i].value);
        EXPECT_EQ(bridged.children[i].role, ours.children[i].role);
        EXPECT_EQ(bridged.children[i].actions, ours.children[i].actions);
    }
    EXPECT_TRUE(bridged.children[0].traits.count(AccessibilityTrait::heading));
    EXPECT_EQ(bridged.children[1].role, AccessibilityRole::button);
    EXPECT_EQ(bridged.children[1].actions, std::vector<std::string>{"press"});
    EXPECT_TRUE(window.host().performAccessibilityAction(ours.children[1].id, "press"));
    EXPECT_EQ(presses, 1);
}

// A screen reader reads a field's words through the text interface, not only as its value;
// a button has none.
TEST(Window, AFieldsTextCrossesTheBridgeThroughTheTextInterface) {
    TextFieldOptions options;
    options.accessibilityLabel = "Search notes";
    View view = VStack({TextField("Search", "kitchen quote", [](std::string) {}, options), Button([] {}, Text("Clear"))});
    Window window(view, {240, 80}, "text");
    window.show();
    EXPECT_EQ(window.bridgedText("Search notes"), std::optional<std::string>("kitchen quote"));
    EXPECT_EQ(window.bridgedText("Clear"), std::nullopt);
}

// A screen reader on the session's accessibility bus (started before the program: it turns
// ScreenReaderEnabled on, as Orca does) hears what the announcer says as a notification that
// shows, which Orca speaks, and follows a field's caret and selection as the keys move them.
TEST(Window, AScreenReaderHearsAnnouncementsAndFollowsAFieldsCaretOverTheBus) {
    testsupport::ScopedEnvironmentVariable forced("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", std::nullopt);
    testsupport::XvfbServer display(640, 480);
    testsupport::SessionBus bus;
    testsupport::TemporaryFolder folder;
    const auto enabled = testsupport::runCommand(
        {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
         "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:ScreenReaderEnabled",
         "variant:boolean:true"});
    ASSERT_EQ(enabled.status, 0) << enabled.error;
    const std::map<std::string, std::string> session{{"DISPLAY", display.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    auto probeSession = session;
    probeSession["QT_QPA_PLATFORM"] = "xcb";
    testsupport::LineProcess probe({{(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "panel-window-probe").string()},
                                    probeSession, folder / "probe.log", {}});
    ASSERT_FALSE(probe.ask("field f 320 60").empty()) << probe.log();
    const std::string events = (testsupport::sourceDirectory() / "tests/support/atspi_events.py").string();
    testsupport::LineProcess listener({{testsupport::systemPython(), events, "listen", std::to_string(probe.pid())}, session,
                                       folder / "listener.log", {}});
    ASSERT_EQ(listener.readLine(60), "ready") << listener.log();
    // Whether the screen reader hears wanted within seconds.
    auto hears = [&](const std::string& wanted, double seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        try {
            while (std::chrono::steady_clock::now() < deadline)
                if (listener.readLine(seconds) == wanted) return true;
        } catch (const std::exception&) {
        }
        return false;
    };

    // The program hears of a new listener a moment after the listener is ready: the first
    // words may go before anyone listens, so they are said again until heard.
    for (const char* words : {"Transcript copied", "Recording saved"}) {
        SCOPED_TRACE(words);
        bool heard = false;
        for (int attempt = 0; attempt < 20 && !heard; ++attempt) {
            ASSERT_EQ(probe.ask(std::string("announce ") + words), "ok");
            heard = hears(std::string("shown\tnotification\t") + words, 1);
        }
        EXPECT_TRUE(heard) << listener.log();
    }

    // "hello" typed, Home, then Shift-Right twice: the caret at 2 with "he" selected.
    testsupport::XTestClient x(display.display());
    for (KeySym key : {XK_h, XK_e, XK_l, XK_l, XK_o, XK_Home}) {
        x.key(key, true, 20);
        x.key(key, false, 20);
    }
    EXPECT_TRUE(hears("caret\t0")) << listener.log();
    x.key(XK_Shift_L, true, 20);
    for (int i = 0; i < 2; ++i) {
        x.key(XK_Right, true, 20);
        x.key(XK_Right, false, 20);
    }
    x.key(XK_Shift_L, false, 20);
    x.finish();
    EXPECT_TRUE(hears("caret\t2")) << listener.log();
    const auto read = testsupport::runCommand({"env", "DISPLAY=" + display.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                               testsupport::systemPython(), events, "text", std::to_string(probe.pid()),
                                               "Probe field"});
    EXPECT_EQ(read.output, "caret\t2\t0\t2\thello\n") << read.error;
    probe.writeLine("quit");
}

// A scroll area crosses the bridge as itself; a switch as the checkbox assistive technology
// knows, keeping its value.
TEST(Window, TheBridgeKeepsScrollAreasAndReadsASwitchAsACheckbox) {
    View view = ScrollView(VStack({Text("Inside"), Button([] {}, Text("Open at login"))
                                                       .accessibilityRole(AccessibilityRole::switchControl)
                                                       .accessibilityValue("1")}),
                           Axis::vertical)
                    .frame(160, 60);
    Window window(view, {160, 60}, "roles");
    window.show();
    const auto ours = window.host().accessibilityTree();
    const auto bridged = window.bridgedAccessibilityTree();
    ASSERT_EQ(ours.children.size(), 1u);
    ASSERT_EQ(bridged.children.size(), 1u);
    EXPECT_EQ(ours.children[0].role, AccessibilityRole::scrollArea);
    EXPECT_EQ(bridged.children[0].role, AccessibilityRole::scrollArea);
    ASSERT_EQ(ours.children[0].children.size(), 2u);
    ASSERT_EQ(bridged.children[0].children.size(), 2u);
    EXPECT_EQ(ours.children[0].children[1].role, AccessibilityRole::switchControl);
    EXPECT_EQ(bridged.children[0].children[1].role, AccessibilityRole::checkBox);
    EXPECT_EQ(bridged.children[0].children[1].label, "Open at login");
    EXPECT_EQ(bridged.children[0].children[1].value, "1");
}

// A mouse wheel over a window: a notch moves a scroll view by the desktop's lines per notch
// (Qt's default is three) of 20 points each, as Qt's own scroll areas move, so a long pane
// is crossed in a few turns; a device that reports parts of a notch moves that part.
TEST(Window, AWheelNotchScrollsThreeLinesOfTwentyPoints) {
    std::vector<View> rows;
    for (int i = 0; i < 60; ++i) rows.push_back(ColorFill(Color::white()).frame(100, 20));
    double offset = -1;
    ScrollViewOptions options;
    options.onGeometry = [&](const ScrollGeometry& g) { offset = g.offset; };
    View view = ScrollView(VStack(rows, HorizontalAlignment::leading, 0), Axis::vertical, options).frame(100, 200);
    Window window(view, {100, 200}, "wheel");
    window.show();
    window.host().update();
    ASSERT_EQ(offset, 0);
    const struct {
        double notches, offset;
    } turns[] = {{1, 60}, {0.5, 90}, {2, 210}, {-1.5, 120}, {-5, 0}};
    for (const auto& turn : turns) {
        window.sendWheel({50, 100}, turn.notches);
        window.host().update();
        EXPECT_NEAR(offset, turn.offset, 0.5) << turn.notches << " notches";
    }
}

}  // namespace
}  // namespace platform::ui
