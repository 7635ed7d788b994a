// The tray item on a private X server and session bus, with a StatusNotifier watcher that
// reads it as a panel does (tests/support/status_notifier_watcher.py), driven through
// tests/tools/panel-window-probe.cpp.

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace platform::ui
