// Dictation's input against a private X server: the double tap and the Escape hot key over
// XTest, the caret and the password field of another application over a private session
// bus, and text typed into that application through the clipboard.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/input/event-monitor.hpp"
#include "platform/input/hotkey-grabs.hpp"
#include "quillbay/dictation/model/caret-locator.hpp"
#include "quillbay/dictation/model/dictation-monitor.hpp"
#include "quillbay/dictation/model/dictation-texts.hpp"
#include "quillbay/program/input-trust.hpp"
#include "support/environment.hpp"
#include "support/line-process.hpp"
#include "support/pulse-server.hpp"
#include "support/server-process.hpp"
#include "support/session-bus.hpp"
#include "support/support.hpp"
#include "support/xvfb-server.hpp"

#include "support/xtest-client.hpp"
#include "support/x-request-counter.hpp"
#include <X11/Xproto.h>
#include <X11/Xutil.h>

namespace quillbay::dictation {
namespace {

using SyntheticUser = testsupport::XTestClient;

TEST(DictationMonitorOnX11, ControlTapsStartDictationButControlCOrAClickBetweenThemDoNot) {
    testsupport::XvfbServer server(320, 240);
    platform::MainQueue queue;
    HotkeyCenter hotkeys(platform::input::HotkeyGrabs::live(queue, server.display()));
    DictationMonitor::Effects effects;
    effects.events = platform::input::EventMonitor::live(queue, server.display());
    effects.hotkeys = &hotkeys;
    effects.trusted = [] { return true; };
    effects.queue = &queue;
    effects.scheduler = platform::Scheduler::shared();
    DictationMonitor monitor(effects);
    int taps = 0;
    monitor.onDoubleTap = [&] { ++taps; };
    monitor.start();
    ASSERT_TRUE(monitor.watching());

    SyntheticUser user(server.display());
    // Taps 0.2 s long, 0.2 s apart.
    user.key(XK_Control_L, true);
    user.key(XK_Control_L, false, 200);
    user.key(XK_Control_R, true, 200);
    user.key(XK_Control_R, false, 200);
    // Control-C between two taps.
    user.key(XK_Control_L, true, 600);
    user.key(XK_Control_L, false, 100);
    user.key(XK_Control_L, true, 100);
    user.key(XK_c, true, 20);
    user.key(XK_c, false, 20);
    user.key(XK_Control_L, false, 20);
    user.key(XK_Control_L, true, 100);
    user.key(XK_Control_L, false, 100);
    // A click between two taps.
    user.key(XK_Control_L, true, 600);
    user.key(XK_Control_L, false, 100);
    user.click(50);
    user.key(XK_Control_L, true, 50);
    user.key(XK_Control_L, false, 100);
    user.finish();
    queue.runFor(0.3);
    EXPECT_EQ(taps, 1);
}

// XTest clients (xdotool among them) and some input stacks send a release of Control
// twice: the second one, with no press between, is no other key.
TEST(DictationMonitorOnX11, ADoubleTapWithDoubledReleasesStartsDictation) {
    testsupport::XvfbServer server(320, 240);
    platform::MainQueue queue;
    HotkeyCenter hotkeys(platform::input::HotkeyGrabs::live(queue, server.display()));
    DictationMonitor::Effects effects;
    effects.events = platform::input::EventMonitor::live(queue, server.display());
    effects.hotkeys = &hotkeys;
    effects.trusted = [] { return true; };
    effects.queue = &queue;
    effects.scheduler = platform::Scheduler::shared();
    DictationMonitor monitor(effects);
    int taps = 0;
    monitor.onDoubleTap = [&] { ++taps; };
    monitor.start();
    ASSERT_TRUE(monitor.watching());

    SyntheticUser user(server.display());
    user.key(XK_Control_L, true);
    user.key(XK_Control_L, false, 100);
    user.key(XK_Control_L, false, 10);
    user.key(XK_Control_L, true, 100);
    user.key(XK_Control_L, false, 100);
    user.key(XK_Control_L, false, 10);
    user.finish();
    queue.runFor(0.3);
    EXPECT_EQ(taps, 1);
}

TEST(HotkeyCenterOnX11, ATemporaryEscapeFiresOnceAndNeverAfterUnregister) {
    testsupport::XvfbServer server(320, 240);
    platform::MainQueue queue;
    HotkeyCenter center(platform::input::HotkeyGrabs::live(queue, server.display()));
    int escapes = 0;
    auto id = center.registerTemporary(XK_Escape, 0, [&] { ++escapes; });
    ASSERT_EQ(id, 1u);
    SyntheticUser user(server.display());
    user.key(XK_Escape, true);
    user.key(XK_Escape, false);
    user.finish();
    ASSERT_TRUE(queue.runUntil([&] { return escapes > 0; }, 10));
    queue.runFor(0.2);
    EXPECT_EQ(escapes, 1);
    center.unregister(*id);
    user.key(XK_Escape, true);
    user.key(XK_Escape, false);
    user.finish();
    queue.runFor(0.3);
    EXPECT_EQ(escapes, 1);
}

// Another application with a line edit and a password field on a private display, listed
// on a private accessibility bus.
struct OtherApplication {
    testsupport::XvfbServer server{640, 480};
    testsupport::SessionBus bus;
    testsupport::TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable display{"DISPLAY", server.display()};
    testsupport::ScopedEnvironmentVariable session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
    testsupport::ScopedEnvironmentVariable a11yBus{"AT_SPI_BUS_ADDRESS", std::nullopt};
    std::unique_ptr<testsupport::LineProcess> fields;

    void start() {
        fields = std::make_unique<testsupport::LineProcess>(testsupport::ServerProcess::Options{
            {"bin/text-fields-app"},
            {{"QT_QPA_PLATFORM", "xcb"}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}},
            folder / "fields.log",
            {}});
        if (fields->readLine() != "ready") throw std::runtime_error("the fields did not start");
    }
};

// Asks again until the answer holds: focus events travel over the bus, and those sent
// before the application was listed on it are lost, so the tests move the focus again.
bool eventually(const std::function<bool()>& answer, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (answer()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return answer();
}

TEST(CaretLocatorOnX11, TheCaretOfALineEditAndTheSubroleOfAPasswordField) {
    OtherApplication other;
    const auto effects = CaretLocator::Effects::live();
    ASSERT_TRUE(eventually([&] { return effects.accessibility->reachable(); }));
    EXPECT_EQ(CaretLocator::focus(effects), ::dictation::PasswordFieldPolicy::Focus::unreadable());
    other.start();

    ::dictation::Anchor anchor;
    ASSERT_TRUE(eventually([&] {
        other.fields->ask("focus password");
        other.fields->ask("focus plain");
        anchor = CaretLocator::anchor(effects);
        return anchor.kind == ::dictation::Anchor::Kind::caret;
    })) << other.fields->log();
    std::istringstream caret(other.fields->ask("caret"));
    double x = 0, y = 0, width = 0, height = 0;
    caret >> x >> y >> width >> height;
    // The screen is 480 high: the caret's bottom edge, y growing upwards.
    EXPECT_NEAR(anchor.rect.x, x, 3);
    EXPECT_NEAR(anchor.rect.maxY(), 480 - y, height);
    EXPECT_GT(anchor.rect.height, 0);
    EXPECT_EQ(CaretLocator::focus(effects), ::dictation::PasswordFieldPolicy::Focus::field(std::nullopt));

    other.fields->ask("focus password");
    EXPECT_TRUE(eventually([&] {
        return CaretLocator::focus(effects) == ::dictation::PasswordFieldPolicy::Focus::field("AXSecureTextField");
    }));
}

// What the clipboard offers now, read by another client.
std::string clipboard(const std::string& target) {
    return testsupport::runCommand({"xclip", "-selection", "clipboard", "-o", "-t", target}).output;
}

void copyWithXclip(const std::string& target, const std::string& bytes) {
    auto result = testsupport::runCommand(
        {"sh", "-c", "xclip -selection clipboard -i -t " + target + " >/dev/null 2>&1"}, bytes);
    ASSERT_EQ(result.status, 0);
    ASSERT_TRUE(eventually([&] { return clipboard(target) == bytes; }));
}

TEST(TextInserterOnX11, TypesIntoTheFocusedFieldAndPutsTheClipboardBack) {
    OtherApplication other;
    testsupport::LineProcess probe(
        {{"bin/dictation-probe"}, {{"QT_QPA_PLATFORM", "xcb"}}, other.folder / "probe.log", {}});
    ASSERT_EQ(probe.readLine(), "ready") << probe.log();
    other.start();
    const std::string png("\x89PNG\r\n\x1a\nnot really", 18);
    copyWithXclip("image/png", png);

    ASSERT_TRUE(eventually([&] {
        other.fields->ask("focus password");
        other.fields->ask("focus plain");
        return probe.ask("focus") == "field";
    })) << probe.log();
    EXPECT_EQ(probe.ask("insert hello there"), "pasted") << probe.log();
    EXPECT_EQ(other.fields->ask("text"), "before hello there");
    // The user's image is back on the clipboard, under its own type.
    EXPECT_NE(clipboard("TARGETS").find("image/png"), std::string::npos);
    EXPECT_EQ(clipboard("image/png"), png);

    // Someone copying during the wait keeps what they copied (what the field pasted
    // depends on whether it asked before or after the copy).
    copyWithXclip("UTF8_STRING", "older text");
    EXPECT_EQ(probe.ask("insert-copying newer and"), "pasted") << probe.log();
    EXPECT_EQ(clipboard("UTF8_STRING"), "newer");

    // A password field gets nothing, and the clipboard stays as it is.
    ASSERT_TRUE(eventually([&] {
        other.fields->ask("focus password");
        return probe.ask("focus") == "field AXSecureTextField";
    }));
    EXPECT_EQ(probe.ask("insert secret"), "passwordField");
    EXPECT_EQ(clipboard("UTF8_STRING"), "newer");
    probe.writeLine("quit");
}

// What the primary selection offers now, read by another client.
std::string primarySelection() {
    return testsupport::runCommand({"xclip", "-selection", "primary", "-o", "-t", "UTF8_STRING"}).output;
}

// xterm pastes only the primary selection (with Shift-Insert): dictated text reaches `cat`
// running in it, and the user's clipboard and selection are theirs again afterwards.
TEST(TextInserterOnX11, TypesIntoXtermThroughThePrimarySelectionAndPutsBothBack) {
    OtherApplication other;
    const auto typed = other.folder / "typed.txt";
    // Without line editing, cat gets each character as it is typed.
    testsupport::ServerProcess xterm({{"xterm", "-geometry", "60x10+0+0", "-e", "sh", "-c",
                                       "stty -icanon; exec cat > " + typed.string()},
                                      {},
                                      other.folder / "xterm.log",
                                      {}});
    testsupport::LineProcess probe({{"bin/dictation-probe"}, {{"QT_QPA_PLATFORM", "xcb"}}, other.folder / "probe.log", {}});
    ASSERT_EQ(probe.readLine(), "ready") << probe.log();
    // No window manager here: the keys go to the window under the pointer.
    SyntheticUser user(other.server.display());
    user.move(100, 60);
    user.finish();
    ASSERT_TRUE(eventually([&] { return probe.ask("window-class") == "xterm XTerm"; })) << xterm.log();
    const auto typedSoFar = [&] {
        std::ifstream in(typed);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The text stays on the selection for 0.4 s only, and a loaded machine can take longer
    // than that for xterm to finish starting (its window shows before it reads its events):
    // a key typed by the user that reaches cat says xterm and the terminal are ready.
    user.key(XK_x, true);
    user.key(XK_x, false);
    user.finish();
    ASSERT_TRUE(eventually([&] { return typedSoFar() == "x"; })) << typedSoFar() << "\n" << xterm.log();
    copyWithXclip("UTF8_STRING", "the user's copy");
    ASSERT_EQ(testsupport::runCommand({"sh", "-c", "xclip -selection primary -i >/dev/null 2>&1"}, "the user's pick").status, 0);
    ASSERT_TRUE(eventually([&] { return primarySelection() == "the user's pick"; }));

    EXPECT_EQ(probe.ask("insert hello from dictation"), "pasted") << probe.log();
    EXPECT_TRUE(eventually([&] { return typedSoFar() == "xhello from dictation"; })) << typedSoFar() << "\n" << xterm.log() << probe.log();
    EXPECT_EQ(clipboard("UTF8_STRING"), "the user's copy");
    EXPECT_EQ(primarySelection(), "the user's pick");

    // The user selects something and dictates before the program has heard of the
    // selection: the dictated text still wins the selection for the paste, and the new pick
    // comes back after it.
    EXPECT_EQ(probe.ask("insert-after-selecting newpick and more"), "pasted") << probe.log();
    EXPECT_TRUE(eventually([&] { return typedSoFar() == "xhello from dictationand more"; }))
        << typedSoFar() << "\n" << probe.log();
    EXPECT_EQ(primarySelection(), "newpick");
    probe.writeLine("quit");
}

TEST(DictationOnX11, SpeechIntoTheMicrophoneIsTypedIntoTheFocusedField) {
    OtherApplication other;
    // The microphone is the monitor of a sink that a spoken sentence is played into.
    testsupport::PulseServer pulse;
    pulse.pactl({"load-module", "module-null-sink", "sink_name=speech", "rate=48000", "channels=1"});
    pulse.pactl({"set-default-source", "speech.monitor"});
    const auto speech = other.folder / "speech.wav";
    ASSERT_EQ(testsupport::runCommand({"espeak-ng", "-w", speech.string(), "hello from quill bay"}).status, 0);
    // The user's vocabulary spells the product's name.
    std::ofstream(other.folder / "vocabulary.md") << "- Quillbay: quill bay\n";

    testsupport::LineProcess probe({{"bin/dictation-probe"},
                                    {{"QT_QPA_PLATFORM", "xcb"},
                                     {"PULSE_SERVER", pulse.address()},
                                     {"QUILL_HOME", other.folder.path().string()}},
                                    other.folder / "probe.log",
                                    {}});
    ASSERT_EQ(probe.readLine(), "ready") << probe.log();
    other.start();
    ASSERT_TRUE(eventually([&] {
        other.fields->ask("focus password");
        other.fields->ask("focus plain");
        return probe.ask("focus") == "field";
    })) << probe.log();
    ASSERT_EQ(probe.ask("dictate hello from quill bay"), "watching") << probe.log();

    SyntheticUser user(other.server.display());
    user.key(XK_Control_L, true);
    user.key(XK_Control_L, false, 100);
    user.key(XK_Control_L, true, 100);
    user.key(XK_Control_L, false, 100);
    user.finish();
    ASSERT_TRUE(eventually([&] { return probe.ask("pill") == "listening "; })) << probe.log();
    // The pill floats beside the caret without taking the keyboard from the field.
    const std::string window = probe.ask("pill-window");
    EXPECT_EQ(window.rfind("on screen ", 0), 0u) << window;
    EXPECT_EQ(window.substr(window.size() - 3), " 32") << window;
    const auto played =
        testsupport::runCommand({"paplay", "--server=" + pulse.address(), "--device=speech", speech.string()});
    ASSERT_EQ(played.status, 0) << played.error;

    const std::string states = probe.ask("dictation-wait 20");
    EXPECT_EQ(states.rfind("ended: ", 0), 0u) << states;
    EXPECT_NE(states.find("listening hello from"), std::string::npos) << states;
    EXPECT_NE(states.find("typing"), std::string::npos) << states;
    EXPECT_EQ(other.fields->ask("text"), "before hello from Quillbay") << states;
    EXPECT_TRUE(eventually([&] { return probe.ask("pill-window") == "off screen"; })) << probe.log();
    probe.writeLine("quit");
}

// Dictation switches the accessibility bus on, so a Qt application started afterwards
// exports its fields with nothing forcing its bridge on: its password field is refused.
TEST(DictationOnX11, APasswordFieldOfAnApplicationStartedAfterDictationIsRefused) {
    testsupport::ScopedEnvironmentVariable forced{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", std::nullopt};
    // The bus launcher keeps the switch in the settings: in memory here, not the tester's own.
    testsupport::ScopedEnvironmentVariable settings{"GSETTINGS_BACKEND", "memory"};
    testsupport::XvfbServer server{640, 480};
    testsupport::SessionBus bus;
    testsupport::TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable display{"DISPLAY", server.display()};
    testsupport::ScopedEnvironmentVariable session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
    testsupport::ScopedEnvironmentVariable a11yBus{"AT_SPI_BUS_ADDRESS", std::nullopt};
    testsupport::PulseServer pulse;
    pulse.pactl({"load-module", "module-null-sink", "sink_name=speech", "rate=48000", "channels=1"});
    pulse.pactl({"set-default-source", "speech.monitor"});
    auto isEnabled = [&] {
        return testsupport::runCommand({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                        "org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status", "string:IsEnabled"})
            .output;
    };
    EXPECT_NE(isEnabled().find("boolean false"), std::string::npos);

    testsupport::LineProcess probe({{"bin/dictation-probe"},
                                    {{"QT_QPA_PLATFORM", "xcb"},
                                     {"PULSE_SERVER", pulse.address()},
                                     {"QUILL_HOME", folder.path().string()}},
                                    folder / "probe.log",
                                    {}});
    ASSERT_EQ(probe.readLine(), "ready") << probe.log();
    ASSERT_EQ(probe.ask("dictate never typed"), "watching") << probe.log();
    // Switched on in the background, once the bus's launcher has started.
    EXPECT_TRUE(eventually([&] { return isEnabled().find("boolean true") != std::string::npos; })) << isEnabled();

    testsupport::LineProcess fields(testsupport::ServerProcess::Options{
        {"bin/text-fields-app"}, {{"QT_QPA_PLATFORM", "xcb"}}, folder / "fields.log", {}});
    ASSERT_EQ(fields.readLine(), "ready") << fields.log();
    ASSERT_TRUE(eventually([&] {
        fields.ask("focus plain");
        fields.ask("focus password");
        return probe.ask("focus") == "field AXSecureTextField";
    })) << probe.log();

    SyntheticUser user(server.display());
    // What the screen shows before the pill comes.
    auto colourAt = [&](XImage* image, int px, int py) {
        if (!image || px < 0 || py < 0 || px >= image->width || py >= image->height) return std::string("none");
        return fmt::format("#{:06X}", XGetPixel(image, px, py) & 0xffffff);
    };
    auto grab = [&] { return XGetImage(user.display(), DefaultRootWindow(user.display()), 0, 0, 640, 480, AllPlanes, ZPixmap); };
    XImage* before = grab();
    user.key(XK_Control_L, true);
    user.key(XK_Control_L, false, 100);
    user.key(XK_Control_L, true, 100);
    user.key(XK_Control_L, false, 100);
    user.finish();
    EXPECT_TRUE(eventually([&] { return probe.ask("pill") == DictationTexts::passwordField; })) << probe.log();
    EXPECT_EQ(fields.ask("text"), "before ");
    // No compositing manager runs: around the pill the desktop keeps its colour (no black
    // box of its shadow), and the pill's body is drawn.
    std::istringstream placed(probe.ask("pill-window"));
    std::string on, screen;
    double x = 0, y = 0, width = 0, height = 0;
    placed >> on >> screen >> x >> y >> width >> height;
    ASSERT_EQ(on + " " + screen, "on screen");
    const int left = int(x), top = int(480 - y - height), right = int(x + width), bottom = int(480 - y);
    // Once the pill's body shows, and a while later, when it has settled.
    const int middleX = (left + right) / 2, middleY = (top + bottom) / 2;
    eventually([&] {
        XImage* now = grab();
        const bool drawn = colourAt(now, middleX, middleY) != colourAt(before, middleX, middleY);
        if (now) XDestroyImage(now);
        return drawn;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    XImage* after = grab();
    // Beside each edge, and every pixel of its window more than a pixel outside the
    // capsule it draws (a bar with half-round ends), as the screen showed them before.
    std::vector<std::pair<int, int>> outside{
        {left - 3, middleY}, {right + 2, middleY}, {middleX, top - 3}, {middleX, bottom + 2}};
    const double radius = (bottom - top) / 2.0, centreY = top + radius;
    for (int py = top; py < bottom; ++py)
        for (int px = left; px < right; ++px) {
            const double cx = std::clamp(px + 0.5, left + radius, right - radius);
            if (std::hypot(px + 0.5 - cx, py + 0.5 - centreY) > radius + 1) outside.push_back({px, py});
        }
    ASSERT_GT(outside.size(), 4u);
    int changed = 0;
    for (const auto& [px, py] : outside)
        if (colourAt(after, px, py) != colourAt(before, px, py) && ++changed <= 5)
            ADD_FAILURE() << px << "," << py << " by the pill at " << left << "," << top << ": " << colourAt(after, px, py)
                          << " where the screen showed " << colourAt(before, px, py);
    EXPECT_EQ(changed, 0) << "of " << outside.size() << " pixels outside the pill";
    EXPECT_NE(colourAt(after, middleX, middleY), colourAt(before, middleX, middleY));
    if (before) XDestroyImage(before);
    if (after) XDestroyImage(after);
    probe.writeLine("quit");
    fields.writeLine("quit");
    // Put back as it was once dictation is gone.
    EXPECT_TRUE(eventually([&] { return isEnabled().find("boolean false") != std::string::npos; })) << isEnabled();
}

// A desktop with no accessibility bus (no session bus, so nothing starts
// at-spi-bus-launcher): speech is still typed into the focused line edit, the pill follows
// the pointer, and each stand-in is traced once.
TEST(DictationOnX11, WithoutTheAccessibilityBusSpeechIsStillTypedIntoTheFocusedField) {
    testsupport::XvfbServer server{640, 480};
    testsupport::TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable display{"DISPLAY", server.display()};
    testsupport::ScopedEnvironmentVariable session{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string()};
    testsupport::ScopedEnvironmentVariable a11yBus{"AT_SPI_BUS_ADDRESS", std::nullopt};
    testsupport::PulseServer pulse;
    pulse.pactl({"load-module", "module-null-sink", "sink_name=speech", "rate=48000", "channels=1"});
    pulse.pactl({"set-default-source", "speech.monitor"});
    const auto speech = folder / "speech.wav";
    ASSERT_EQ(testsupport::runCommand({"espeak-ng", "-w", speech.string(), "typed without a bus"}).status, 0);
    const auto trace = folder / "trace.txt";

    testsupport::LineProcess fields(testsupport::ServerProcess::Options{
        {"bin/text-fields-app"}, {{"QT_QPA_PLATFORM", "xcb"}}, folder / "fields.log", {}});
    ASSERT_EQ(fields.readLine(), "ready") << fields.log();
    testsupport::LineProcess probe({{"bin/dictation-probe", "--without-accessibility"},
                                    {{"QT_QPA_PLATFORM", "xcb"},
                                     {"PULSE_SERVER", pulse.address()},
                                     {"QUILL_HOME", folder.path().string()},
                                     {"DUDID_TRACE", trace.string()}},
                                    folder / "probe.log",
                                    {}});
    ASSERT_EQ(probe.readLine(), "ready") << probe.log();
    EXPECT_EQ(fields.ask("focus plain"), "focused");
    EXPECT_EQ(probe.ask("focus"), "unreadable");
    ASSERT_EQ(probe.ask("dictate typed without a bus"), "watching") << probe.log();

    SyntheticUser user(server.display());
    user.key(XK_Control_L, true);
    user.key(XK_Control_L, false, 100);
    user.key(XK_Control_L, true, 100);
    user.key(XK_Control_L, false, 100);
    user.finish();
    ASSERT_TRUE(eventually([&] { return probe.ask("pill") == "listening "; })) << probe.log();
    EXPECT_EQ(probe.ask("pill-window").rfind("on screen ", 0), 0u);
    const auto played =
        testsupport::runCommand({"paplay", "--server=" + pulse.address(), "--device=speech", speech.string()});
    ASSERT_EQ(played.status, 0) << played.error;
    const std::string states = probe.ask("dictation-wait 20");
    EXPECT_EQ(states.rfind("ended: ", 0), 0u) << states;
    EXPECT_EQ(fields.ask("text"), "before typed without a bus") << states;

    // The trace is written on a queue of its own.
    std::string lines;
    EXPECT_TRUE(eventually([&] {
        std::ifstream in(trace);
        lines.assign(std::istreambuf_iterator<char>(in), {});
        return lines.find(CaretLocator::pillWithoutBus) != std::string::npos &&
               lines.find(CaretLocator::passwordWithoutBus) != std::string::npos;
    })) << lines;
    probe.writeLine("quit");
    for (const char* line : {CaretLocator::pillWithoutBus, CaretLocator::passwordWithoutBus}) {
        std::size_t count = 0;
        for (auto at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1)) ++count;
        EXPECT_EQ(count, 1u) << line << "\n" << lines;
    }
    fields.writeLine("quit");
}

// The pill fades in, and the notch panel gets its glow, only while a compositing manager
// runs, as one comes and goes; Qt follows the manager's selection from its events, so
// neither asks the server whether one runs.
TEST(DictationPillOnX11, FadesAndTheGlowIsMadeOnlyWithACompositingManagerWithoutAskingTheServer) {
    testsupport::XvfbServer server{640, 480};
    testsupport::TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable display{"DISPLAY", server.display()};
    testsupport::LineProcess probe({{"bin/dictation-probe", "--without-accessibility"},
                                    {{"QT_QPA_PLATFORM", "xcb"},
                                     {"HOME", folder.path().string()},
                                     {"XDG_CONFIG_HOME", (folder / "config").string()},
                                     {"QUILL_HOME", folder.path().string()}},
                                    folder / "probe.log",
                                    {}});
    ASSERT_EQ(probe.readLine(), "ready") << probe.log();
    Display* manager = XOpenDisplay(server.display().c_str());
    ASSERT_NE(manager, nullptr);
    const Atom selection = XInternAtom(manager, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(manager))).c_str(), False);
    XSync(manager, False);
    testsupport::RequestCounter queries(server.display(), X_GetSelectionOwner, X_GetSelectionOwner,
                                        [&](const unsigned char* request, std::size_t length, XID) {
                                            return testsupport::RequestCounter::word(request, length, 4) == selection;
                                        });
    const auto expectNone = [&] {
        EXPECT_TRUE(eventually([&] { return probe.ask("glow") == "none"; })) << probe.log();
        EXPECT_EQ(probe.ask("pill-show"), "opacity 1");
        EXPECT_EQ(probe.ask("pill-hide"), "off screen");
    };
    {
        SCOPED_TRACE("no manager");
        expectNone();
    }
    // Owning the manager's selection is what makes one a compositing manager to its clients.
    const Window owner = XCreateSimpleWindow(manager, DefaultRootWindow(manager), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(manager, selection, owner, CurrentTime);
    XSync(manager, False);
    {
        SCOPED_TRACE("a manager came");
        EXPECT_TRUE(eventually([&] { return probe.ask("glow") == "made"; })) << probe.log();
        EXPECT_EQ(probe.ask("pill-show"), "opacity 0");
        // It fades out, and goes once it has.
        EXPECT_EQ(probe.ask("pill-hide").rfind("on screen", 0), 0u);
        EXPECT_TRUE(eventually([&] { return probe.ask("pill-window") == "off screen"; })) << probe.log();
    }
    XSetSelectionOwner(manager, selection, 0, CurrentTime);
    XDestroyWindow(manager, owner);
    XSync(manager, False);
    {
        SCOPED_TRACE("the manager went");
        expectNone();
    }
    EXPECT_EQ(queries.count(), 0);
    probe.writeLine("quit");
    XCloseDisplay(manager);
}

// The one trust answer needs the input extensions, not the accessibility bus: an X server
// with no session bus and no AT-SPI is trusted, and no X server is not.
TEST(DictationTrust, TheKeysAndThePasteAreTheAnswer) {
    testsupport::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testsupport::ScopedEnvironmentVariable accessibility("AT_SPI_BUS_ADDRESS", std::nullopt);
    {
        testsupport::XvfbServer server(320, 240);
        testsupport::ScopedEnvironmentVariable display("DISPLAY", server.display());
        EXPECT_TRUE(program::Trust::live());
    }
    testsupport::ScopedEnvironmentVariable nowhere("DISPLAY", ":" + std::to_string(9000 + ::getpid() % 500));
    EXPECT_FALSE(program::Trust::live());
}

// The answer leaves no connection of its own open: the keyboard's closes once XTest has
// answered, and asking again opens no more than the key monitor's probe.
TEST(DictationTrust, TheAnswerLeavesNoConnectionOpen) {
    testsupport::XvfbServer server(320, 240, true);
    testsupport::ScopedEnvironmentVariable display("DISPLAY", server.display());
    const pid_t self = ::getpid();
    EXPECT_TRUE(program::Trust::live());
    EXPECT_TRUE(program::Trust::live());
    EXPECT_GE(server.connectionsFrom(self), 2u);
    // The server logs a client's going once it has read the close.
    std::size_t open = server.openConnectionsFrom(self);
    for (int wait = 0; wait < 200 && open > 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        open = server.openConnectionsFrom(self);
    }
    EXPECT_EQ(open, 0u);
}

}  // namespace
}  // namespace quillbay::dictation
