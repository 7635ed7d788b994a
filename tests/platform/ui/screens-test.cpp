// Screens in screen coordinates (y up), the simulated list, Reduce Motion, text metrics and
// the spring's settling bound, on the offscreen platform.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/ui/animation.hpp"
#include "platform/ui/reduce-motion.hpp"
#include "platform/ui/screens.hpp"
#include "platform/ui/text-metrics.hpp"
#include "support/line-process.hpp"
#include "support/support.hpp"
#include "support/xsettings-owner.hpp"
#include "support/xvfb-server.hpp"

namespace platform::ui {
namespace {

TEST(Screens, LiveScreensAreFlippedAndTheSimulatedListReplacesThem) {
    const auto live = screens();
    ASSERT_FALSE(live.empty());
    EXPECT_TRUE(live.front().isMain);
    EXPECT_EQ(live.front().frame.y, 0);  // the primary screen's bottom edge is y 0
    EXPECT_EQ(live.front().safeAreaTop, 0);  // X11 screens have no housing
    EXPECT_FALSE(live.front().auxiliaryTopLeftArea);

    int told = 0;
    const long observation = observeScreens([&] { ++told; });
    simulateScreens(notchedLaptopScreens());
    EXPECT_EQ(told, 1);
    const auto simulated = screens();
    ASSERT_EQ(simulated.size(), 1u);
    EXPECT_EQ(simulated.front().frame, (Rect{0, 0, 1512, 982}));
    EXPECT_EQ(simulated.front().auxiliaryTopRightArea->minX() - simulated.front().auxiliaryTopLeftArea->maxX(), 185);
    simulateScreens(std::nullopt);
    EXPECT_EQ(told, 2);
    EXPECT_EQ(screens(), live);
    stopObservingScreens(observation);
    simulateScreens(std::nullopt);
    EXPECT_EQ(told, 2);

    // The flip is its own inverse, about the primary screen's top edge.
    const double top = live.front().frame.maxY();
    EXPECT_EQ(windowSystemRect(Rect{10, top - 50, 30, 20}), (Rect{10, 30, 30, 20}));
    EXPECT_EQ(windowSystemRect(windowSystemRect(Rect{7, 3, 11, 13})), (Rect{7, 3, 11, 13}));
}

// GNOME's switch as its own tool writes it (to a key file), read in a fresh copy of this
// program that is given the opposite in the variable: GIO comes into the process only once
// the switch is first read.
TEST(ReduceMotion, ReadsGnomesSwitchThroughGioThatIsLoadedOnlyWhenTheSwitchIsFirstRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto loaded = [] { return ::dlopen("libgio-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD) != nullptr; };
    for (const bool animations : {false, true}) {
        SCOPED_TRACE(animations);
        testsupport::TemporaryFolder folder;
        const std::string config = (folder / "config").string();
        const auto written = testsupport::runCommand({"env", "XDG_CONFIG_HOME=" + config, "GSETTINGS_BACKEND=keyfile", "gsettings", "set",
                                                      "org.gnome.desktop.interface", "enable-animations", animations ? "true" : "false"});
        ASSERT_EQ(written.status, 0) << written.error;
        EXPECT_EXIT(
            {
                ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
                ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
                ::setenv("QUILLBAY_REDUCE_MOTION", animations ? "1" : "0", 1);
                if (loaded()) std::_Exit(1);
                if (reduceMotion() == animations) std::_Exit(2);
                if (!loaded()) std::_Exit(3);
                std::_Exit(reduceMotion() == animations ? 4 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A desktop's settings daemon publishes the switch on the display, where it is followed
// without GIO: a change reaches the reads once the probe has handled the display's notice of
// it, and reads in between ask nothing of the server. GNOME's own setting is read only where no
// manager publishes it. Driven in a program of its own (tests/tools/panel-window-probe.cpp) on
// a private display.
// GNOME's setting (animations off) is the opposite of what the manager says where it says
// animate, and the variable the opposite of GNOME's, so each row holds only when its source
// was the one read. Each row reads the opposite of the row before it, so it holds only once
// the probe has handled the notice of its change. A change's notices come from one request
// of the test's (a new manager's property is set before it announces itself), so none is
// still to come when the reads are counted.
TEST(ReduceMotion, TheDisplaysSettingsManagerIsReadLiveAndGnomesSwitchOnlyWithoutIt) {
    testsupport::TemporaryFolder folder;
    const std::string config = (folder / "config").string();
    const auto written = testsupport::runCommand({"env", "XDG_CONFIG_HOME=" + config, "GSETTINGS_BACKEND=keyfile", "gsettings", "set",
                                                  "org.gnome.desktop.interface", "enable-animations", "false"});
    ASSERT_EQ(written.status, 0) << written.error;
    testsupport::XvfbServer display(320, 240);
    auto manager = std::make_optional<testsupport::XSettingsOwner>(
        display.display(), std::map<std::string, std::int32_t>{{"Gtk/CursorBlinkTime", 1200}, {"Gtk/EnableAnimations", 1}});
    testsupport::LineProcess probe({{(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "panel-window-probe").string()},
                                    {{"DISPLAY", display.display()},
                                     {"QT_QPA_PLATFORM", "xcb"},
                                     {"XDG_CONFIG_HOME", config},
                                     {"GSETTINGS_BACKEND", "keyfile"},
                                     {"QUILLBAY_REDUCE_MOTION", "0"}},
                                    folder / "probe.log",
                                    {}});
    struct Step {
        const char* name;
        std::function<void()> change;
        const char* reduce;  // what the probe reads after the change
        const char* gio;  // whether GIO is in the probe after it
    };
    const Step steps[] = {
        {"the manager says animate", [] {}, "0", "0"},
        {"it says not to", [&] { manager->publish({{"Gtk/CursorBlinkTime", 1200}, {"Gtk/EnableAnimations", 0}}); }, "1", "0"},
        {"and to again", [&] { manager->publish({{"Gtk/EnableAnimations", 1}}); }, "0", "0"},
        {"no manager: GNOME's", [&] { manager.reset(); }, "1", "1"},
        {"a new manager says animate",
         [&] { manager.emplace(display.display(), std::map<std::string, std::int32_t>{{"Gtk/EnableAnimations", 1}}); }, "0", "1"},
        {"it publishes no switch: GNOME's", [&] { manager->publish({{"Gtk/CursorBlinkTime", 1200}}); }, "1", "1"},
        {"it says animate again", [&] { manager->publish({{"Gtk/EnableAnimations", 1}}); }, "0", "1"},
        {"that manager goes: GNOME's", [&] { manager.reset(); }, "1", "1"},
    };
    // The probe handles the display's events while it waits between commands.
    const auto readOnceHandled = [&](const std::string& expected) {
        std::string read = probe.ask("reducemotion");
        for (int tries = 0; read != expected && tries < 250; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            read = probe.ask("reducemotion");
        }
        return read;
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(readOnceHandled(step.reduce), step.reduce) << probe.log();
        EXPECT_EQ(probe.ask("xrequests 20"), "0");
        EXPECT_EQ(probe.ask("gio"), step.gio);
    }
}

// Runs the probe of GNOME's switch (tests/tools/reduce-motion-probe.cpp) with the variable
// opposite to what GNOME's setting will say at first, so a read holds only when it came from
// GNOME's setting.
testsupport::LineProcess gnomeSwitchProbe(const testsupport::TemporaryFolder& folder, const std::string& backend,
                                          std::map<std::string, std::string> environment) {
    environment.insert({{"HOME", folder.path().string()},
                        {"XDG_CONFIG_HOME", (folder / "config").string()},
                        {"XDG_RUNTIME_DIR", folder.path().string()},
                        {"QT_QPA_PLATFORM", "offscreen"},
                        {"QUILLBAY_PROBE_BACKEND", backend},
                        {"QUILLBAY_REDUCE_MOTION", "0"}});
    return testsupport::LineProcess({{(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "reduce-motion-probe").string()},
                                     environment,
                                     folder / "probe.log",
                                     {}});
}

// What the probe reads once it has run its events long enough to hear of a change.
std::string reduceMotionOnceHandled(testsupport::LineProcess& probe, const std::string& expected) {
    std::string read = probe.ask("reducemotion");
    for (int tries = 0; read != expected && tries < 250; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        read = probe.ask("reducemotion");
    }
    return read;
}

// Without a settings manager on the display, GNOME's switch as its own tool writes it from
// another process (to the key file): the probe's answer is kept, with no read of the settings
// backend, until the settings' notice of a change has come through the application's events;
// a thread of its own asks the backend at every read.
TEST(ReduceMotion, GnomesSwitchIsKeptUntilItsSettingsSayItChanged) {
    testsupport::TemporaryFolder folder;
    const auto write = [&](bool animations) {
        const auto written = testsupport::runCommand({"env", "XDG_CONFIG_HOME=" + (folder / "config").string(), "GSETTINGS_BACKEND=keyfile",
                                                      "gsettings", "set", "org.gnome.desktop.interface", "enable-animations",
                                                      animations ? "true" : "false"});
        ASSERT_EQ(written.status, 0) << written.error;
    };
    write(false);
    testsupport::LineProcess probe = gnomeSwitchProbe(folder, "keyfile", {{"QT_NO_GLIB", ""}});
    struct Step {
        bool animations;  // what is written before it
        const char* reduce;
    };
    for (const Step step : {Step{false, "1"}, Step{true, "0"}, Step{false, "1"}}) {
        SCOPED_TRACE(step.reduce);
        write(step.animations);
        EXPECT_EQ(reduceMotionOnceHandled(probe, step.reduce), step.reduce) << probe.log();
        EXPECT_EQ(probe.ask("reads 50"), "0");
        EXPECT_EQ(probe.ask("threadreads 5"), std::string(step.reduce) + " 5");
    }
}

// Where the application's thread does not run GLib's main context (Qt without its GLib
// dispatcher) no notice of a change would come: every read asks the backend, and a write sees
// the next read.
TEST(ReduceMotion, GnomesSwitchIsAskedAtEveryReadWhereItsNoticesWouldNotCome) {
    struct Row {
        const char* name;
        const char* noGlib;  // QT_NO_GLIB
        const char* reads;  // backend reads of 20 reads of Reduce Motion, one write after the last
    };
    for (const Row& row : {Row{"GLib's dispatcher", "", "0"}, Row{"Qt's own dispatcher", "1", "20"}}) {
        SCOPED_TRACE(row.name);
        testsupport::TemporaryFolder folder;
        testsupport::LineProcess probe = gnomeSwitchProbe(folder, "memory", {{"QT_NO_GLIB", row.noGlib}});
        EXPECT_EQ(probe.ask("reducemotion"), "0") << probe.log();  // the schema's default: animate
        for (const char* animations : {"false", "true"}) {
            SCOPED_TRACE(animations);
            EXPECT_EQ(probe.ask(std::string("set ") + animations), "ok");
            EXPECT_EQ(probe.ask("reducemotion"), std::string(animations) == "true" ? "0" : "1");
            EXPECT_EQ(probe.ask("reads 20"), row.reads);
        }
    }
}

// The property's bytes as the protocol lays them out, made by Python's struct in either byte
// order: (type, name, value) for integers (0), strings (1) and colours (2), cut to a length.
TEST(ReduceMotion, TheSwitchIsFoundInTheSettingsManagersPropertyInEitherByteOrder) {
    struct Case {
        const char* name;
        const char* order;  // "<" least significant byte first, ">" most
        const char* settings;
        int cut;  // bytes to drop from the end
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"off, least first", "<", "[(0, 'Gtk/EnableAnimations', 0)]", 0, false},
        {"on, most first", ">", "[(0, 'Gtk/EnableAnimations', 1)]", 0, true},
        {"after a string and a colour", "<",
         "[(1, 'Net/ThemeName', 'Adwaita-dark'), (2, 'Gtk/Colour', (1, 2, 3, 65535)), (0, 'Xft/DPI', 98304), "
         "(0, 'Gtk/EnableAnimations', 0)]",
         0, false},
        {"after them, most first", ">", "[(1, 'Net/IconThemeName', 'hicolor'), (2, 'A', (0, 0, 0, 0)), (0, 'Gtk/EnableAnimations', 7)]",
         0, true},
        {"not published", "<", "[(0, 'Gtk/CursorBlink', 1), (1, 'Net/ThemeName', 'Adwaita')]", 0, std::nullopt},
        {"published as a string", "<", "[(1, 'Gtk/EnableAnimations', '0')]", 0, std::nullopt},
        {"a longer name", "<", "[(0, 'Gtk/EnableAnimationsToo', 0)]", 0, std::nullopt},
        {"cut inside its value", "<", "[(0, 'Gtk/EnableAnimations', 0)]", 2, std::nullopt},
        {"cut inside a string before it", "<", "[(1, 'Net/ThemeName', 'Adwaita'), (0, 'Gtk/EnableAnimations', 0)]", 36, std::nullopt},
        {"no settings", ">", "[]", 0, std::nullopt},
        {"cut inside the header", "<", "[]", 4, std::nullopt},
    };
    const std::string encoder = R"(import struct, sys
order, settings, cut = sys.argv[1], eval(sys.argv[2]), int(sys.argv[3])
out = bytes([0 if order == '<' else 1, 0, 0, 0]) + struct.pack(order + 'II', 5, len(settings))
pad = lambda b: b + bytes(-len(b) % 4)
for kind, name, value in settings:
    out += struct.pack(order + 'BBH', kind, 0, len(name)) + pad(name.encode()) + struct.pack(order + 'I', 3)
    if kind == 0: out += struct.pack(order + 'i', value)
    elif kind == 1: out += struct.pack(order + 'I', len(value)) + pad(value.encode())
    else: out += struct.pack(order + 'HHHH', *value)
sys.stdout.write((out[:len(out) - cut] if cut else out).hex())
)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = testsupport::runCommand({testsupport::systemPython(), "-c", encoder, c.order, c.settings, std::to_string(c.cut)});
        ASSERT_EQ(made.status, 0) << made.error;
        std::string bytes;
        for (std::size_t at = 0; at + 1 < made.output.size(); at += 2)
            bytes.push_back(static_cast<char>(std::stoi(made.output.substr(at, 2), nullptr, 16)));
        EXPECT_EQ(enableAnimationsInXSettings(bytes), c.expected);
    }
}

TEST(ReduceMotion, TheDesktopsSwitchFirstThenTheVariableThenOff) {
    EXPECT_TRUE(reduceMotionFrom(false, nullptr));
    EXPECT_FALSE(reduceMotionFrom(true, "1"));  // the desktop's setting wins
    EXPECT_TRUE(reduceMotionFrom(std::nullopt, "1"));
    EXPECT_TRUE(reduceMotionFrom(std::nullopt, "true"));
    EXPECT_TRUE(reduceMotionFrom(std::nullopt, "yes"));
    EXPECT_FALSE(reduceMotionFrom(std::nullopt, "0"));
    EXPECT_FALSE(reduceMotionFrom(std::nullopt, ""));
    EXPECT_FALSE(reduceMotionFrom(std::nullopt, nullptr));
    poseReduceMotion(true);
    EXPECT_TRUE(reduceMotion());
    poseReduceMotion(false);
    EXPECT_FALSE(reduceMotion());
    poseReduceMotion(std::nullopt);
}

TEST(TextMetrics, LinesWrapWithinTheWidth) {
    const Font font = Font::system(11);
    const auto one = measureText("Mg", font, std::nullopt);
    EXPECT_EQ(one.lineCount, 1);
    EXPECT_GT(one.height, 10);
    EXPECT_EQ(one.height, std::ceil(one.height));
    const auto wrapped = measureText("one two three four five six seven eight nine ten", font, 60);
    EXPECT_GT(wrapped.lineCount, 2);
    EXPECT_LE(wrapped.width, 60);
    EXPECT_EQ(measureText("one two three four five six seven eight nine ten", font, 60, 2).lineCount, 2);
    EXPECT_EQ(measureText("", font, 100).lineCount, 1);
}

TEST(Springs, TheSettlingTimeHonoursAFinerShare) {
    const Spring spring = Spring::fromDurationBounce(0.25, 0.58);
    const double coarse = spring.settlingTime(), fine = spring.settlingTime(0, 1e-4);
    EXPECT_GT(fine, coarse);
    for (double t = fine; t < fine + 2; t += 0.001) ASSERT_LT(std::abs(spring.value(1, 0, t) - 1), 1e-4) << t;
}

}  // namespace
}  // namespace platform::ui
