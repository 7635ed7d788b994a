// The tray item on a private X server and session bus, with a StatusNotifier watcher that
// reads it as a panel does (tests/support/status_notifier_watcher.py), driven through
// tests/tools/panel-window-probe.cpp.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/line-process.hpp"
#include "support/status-notifier-watcher.hpp"
#include "support/support.hpp"
#include "support/xvfb-server.hpp"

namespace platform::ui {
namespace {

TEST(StatusItem, TheWaitForTheHostEndsWhenItReadsTheMenuElseAfterItsTime) {
    struct Case {
        const char* name;
        double seconds;  // the longest wait the item is given
        bool readsProperties;  // the watcher reads the item's icon
        bool readsMenu;  // the watcher reads what a panel reads to show the item, its menu last
    };
    const Case cases[] = {
        {"a panel shows it", 60, true, true},
        {"only its icon is read", 0.5, true, false},
        {"nothing reads it", 0.5, false, false},
    };
    testsupport::XvfbServer display(640, 480);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder folder;
        testsupport::StatusNotifierWatcher watcher;
        testsupport::LineProcess probe({{(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "panel-window-probe").string()},
                                        {{"DISPLAY", display.display()},
                                         {"DBUS_SESSION_BUS_ADDRESS", watcher.address()},
                                         {"QT_QPA_PLATFORM", "xcb"}},
                                        folder / "probe.log",
                                        {}});
        ASSERT_EQ(probe.ask("tray " + std::to_string(c.seconds)), "ok") << probe.log();
        const std::string item = watcher.waitForItem(20);
        ASSERT_FALSE(item.empty()) << probe.log();
        // Registered, nothing read yet: the item still waits.
        EXPECT_EQ(probe.ask("isread"), "0");
        if (c.readsProperties) {
            EXPECT_GT(watcher.shades(item).opaque, 0);
            EXPECT_EQ(probe.ask("isread"), "0");
        }
        if (c.readsMenu) {
            EXPECT_EQ(watcher.show(item), 1);
        }
        const double after = std::stod(probe.ask("waitread 30", 40));
        ASSERT_GE(after, 0) << "the wait never ended; " << probe.log();
        if (c.readsMenu) EXPECT_LT(after, c.seconds * 1000);
        else EXPECT_GE(after, c.seconds * 1000);
    }
}

// A start asks for the tray's host while it makes what comes before its item; the answer
// serves that first item only. An item made before any panel ran looks again on its own,
// and a panel that comes later gets it.
TEST(StatusItem, TheHostAskedAheadAnswersTheFirstItemOnly) {
    struct Case {
        const char* name;
        bool panelFirst;  // the watcher runs before the question is asked
    };
    testsupport::XvfbServer display(640, 480);
    for (const Case c : {Case{"the panel runs already", true}, Case{"the panel comes after the question", false}}) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder folder;
        testsupport::StatusNotifierWatcher watcher(c.panelFirst);
        testsupport::LineProcess probe({{(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "panel-window-probe").string()},
                                        {{"DISPLAY", display.display()},
                                         {"DBUS_SESSION_BUS_ADDRESS", watcher.address()},
                                         {"QT_QPA_PLATFORM", "xcb"}},
                                        folder / "probe.log",
                                        {}});
        ASSERT_EQ(probe.ask("trayahead"), "ok") << probe.log();
        ASSERT_EQ(probe.ask("tray 0.5"), "ok") << probe.log();
        EXPECT_EQ(probe.ask("waitintray 0"), c.panelFirst ? "1" : "0") << probe.log();
        if (!c.panelFirst) watcher.startWatching();
        EXPECT_EQ(probe.ask("waitintray 20", 30), "1") << probe.log();
        EXPECT_FALSE(watcher.waitForItem(20).empty()) << probe.log();
    }
}

// A desktop portal on the watcher's bus whose appearance setting answers color-scheme as
// given (the second variant wraps the value, as Read does); it says "ready" once its name
// is owned, and ends with its input.
constexpr const char* colorSchemePortal = R"(
import os, sys
import dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
class Portal(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.exceptions.DBusException("no", name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(int(sys.argv[1]), variant_level=2)
portal = Portal(bus, "/org/freedesktop/portal/desktop")
bus.request_name("org.freedesktop.portal.Desktop")
print("ready", flush=True)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, lambda *_: os._exit(0))
GLib.MainLoop().run()
)";

// The icon's ink follows the portal's colour scheme whether the first item finds the scheme
// asked ahead, with the tray's host, or asks it itself: light on a dark desktop, dark on a
// light one.
TEST(StatusItem, TheIconsInkFollowsThePortalsSchemeAskedAheadOrNot) {
    struct Case {
        const char* name;
        int scheme;  // 1 dark, 2 light
        bool ahead;  // the questions asked ahead, as a start asks them
    };
    const Case cases[] = {
        {"dark, asked ahead", 1, true},
        {"dark, asked by the item", 1, false},
        {"light, asked ahead", 2, true},
        {"light, asked by the item", 2, false},
    };
    testsupport::XvfbServer display(640, 480);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder folder;
        testsupport::StatusNotifierWatcher watcher;
        testsupport::LineProcess portal({{testsupport::systemPython(), "-c", colorSchemePortal, std::to_string(c.scheme)},
                                         {{"DBUS_SESSION_BUS_ADDRESS", watcher.address()}},
                                         folder / "portal.log",
                                         {}});
        ASSERT_EQ(portal.readLine(30), "ready");
        testsupport::LineProcess probe({{(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "panel-window-probe").string()},
                                        {{"DISPLAY", display.display()},
                                         {"DBUS_SESSION_BUS_ADDRESS", watcher.address()},
                                         {"QT_QPA_PLATFORM", "xcb"}},
                                        folder / "probe.log",
                                        {}});
        if (c.ahead) {
            ASSERT_EQ(probe.ask("trayiconahead"), "ok") << probe.log();
        }
        ASSERT_EQ(probe.ask("tray 0.5"), "ok") << probe.log();
        const std::string item = watcher.waitForItem(20);
        ASSERT_FALSE(item.empty()) << probe.log();
        const auto shades = watcher.shades(item);
        EXPECT_GT(shades.opaque, 0);
        if (c.scheme == 1) {
            EXPECT_EQ(shades.light, shades.opaque);
        } else {
            EXPECT_EQ(shades.dark, shades.opaque);
        }
    }
}

// A StatusNotifier host is told the name of the tray's symbolic icon where the desktop's
// theme holds it, whether a start found it ahead or the item looks itself.
TEST(StatusItem, TheSymbolicIconIsNamedWhereTheThemeHoldsItFoundAheadOrNot) {
    struct Case {
        const char* name;
        bool installed;  // hicolor holds quillbay-symbolic
        bool ahead;  // the questions asked ahead, as a start asks them
        bool askedBefore = false;  // an earlier question ahead still waits for the application
    };
    const Case cases[] = {
        {"installed, found ahead", true, true},
        {"installed, found by the item", true, false},
        {"not installed, looked for ahead", false, true},
        {"not installed, looked for by the item", false, false},
        {"installed, found ahead after an earlier question", true, true, true},
    };
    testsupport::XvfbServer display(640, 480);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder folder;
        const std::filesystem::path hicolor = folder / "share" / "icons" / "hicolor";
        std::filesystem::create_directories(hicolor / "symbolic" / "apps");
        std::ofstream(hicolor / "index.theme") << "[Icon Theme]\nName=Hicolor\nDirectories=symbolic/apps\n\n"
                                                  "[symbolic/apps]\nSize=16\nType=Scalable\n";
        if (c.installed) std::ofstream(hicolor / "symbolic" / "apps" / "quillbay-symbolic.svg") << "<svg/>";
        testsupport::StatusNotifierWatcher watcher;
        testsupport::LineProcess probe({{(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "panel-window-probe").string()},
                                        {{"DISPLAY", display.display()},
                                         {"DBUS_SESSION_BUS_ADDRESS", watcher.address()},
                                         {"QT_QPA_PLATFORM", "xcb"},
                                         {"HOME", (folder / "home").string()},
                                         {"XDG_DATA_HOME", (folder / "data").string()},
                                         {"XDG_DATA_DIRS", (folder / "share").string()}},
                                        folder / "probe.log",
                                        {}});
        if (c.askedBefore) {
            ASSERT_EQ(probe.ask("trayahead"), "ok") << probe.log();
        }
        if (c.ahead) {
            ASSERT_EQ(probe.ask("trayiconahead"), "ok") << probe.log();
        }
        ASSERT_EQ(probe.ask("tray 0.5"), "ok") << probe.log();
        const std::string item = watcher.waitForItem(20);
        ASSERT_FALSE(item.empty()) << probe.log();
        EXPECT_EQ(watcher.iconName(item), c.installed ? "quillbay-symbolic" : "");
    }
}

}  // namespace
}  // namespace platform::ui
