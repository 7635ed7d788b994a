// The built quillbay program, as a user starts it: its modes without a display, and the tray
// application under a private X server and session bus.

#include <gtest/gtest.h>

#include "support/private-user.hpp"
#include "support/server-process.hpp"
#include "support/status-notifier-watcher.hpp"
#include "support/support.hpp"
#include "support/xvfb-server.hpp"

namespace quillbay::shell {
namespace {

namespace fs = std::filesystem;

fs::path quillbayProgram() { return fs::read_symlink("/proc/self/exe").parent_path() / "quillbay"; }

// A user of its own, with the developer trace in its folder.
struct PrivateUser {
    testsupport::TemporaryFolder folder;
    std::map<std::string, std::string> environment() const {
        auto variables = testsupport::privateUserEnvironment(folder.path());
        variables["DUDID_TRACE"] = (folder / "trace.txt").string();
        return variables;
    }
};

// Runs the program with env-style assignments first, as `env` takes them.
testsupport::CommandResult runQuillbay(const PrivateUser& user, std::vector<std::string> arguments,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "QT_QPA_PLATFORM"};
    for (const auto& [name, value] : user.environment()) argv.push_back(name + "=" + value);
    for (auto& assignment : extra) argv.push_back(std::move(assignment));
    argv.push_back(quillbayProgram().string());
    for (auto& argument : arguments) argv.push_back(std::move(argument));
    return testsupport::runCommand(argv);
}

TEST(QuillbayProgram, ModesRunWithoutADisplay) {
    PrivateUser user;
    const auto help = runQuillbay(user, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("usage: quillbay [MODE]\n", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("--selftest [--seconds <number>] [--keep] [--screen]"), std::string::npos);
    EXPECT_EQ(help.error, "");

    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const Case missing[] = {
        {{"--decode-status", "status.json"}, "quillbay: --decode-status needs the library's status document, which is not built yet\n"},
        {{"--probe"}, "quillbay: --probe needs the diagnostics snapshot, which is not built yet\n"},
        {{"--render", "--out", "x"}, "quillbay: --render needs the render harness, which is not built yet\n"},
    };
    for (const Case& c : missing) {
        SCOPED_TRACE(c.arguments.front());
        const auto result = runQuillbay(user, c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.output, "");
    }

    // No mode (a mode's option without its value is none): the application, which needs X.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--decode-status"}}) {
        const auto result = runQuillbay(user, arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.error, "quillbay: needs an X display, and DISPLAY is not set\n");
    }
    const auto unreachable = runQuillbay(user, {}, {"DISPLAY=:999"});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.error, "quillbay: cannot open the X display :999\n");
}

TEST(QuillbayProgram, PutsItsItemInTheTrayAndRunsOnceAUser) {
    testsupport::XvfbServer display(1512, 982);
    testsupport::StatusNotifierWatcher watcher;
    PrivateUser user;
    std::map<std::string, std::string> environment = user.environment();
    environment["DISPLAY"] = display.display();
    environment["DBUS_SESSION_BUS_ADDRESS"] = watcher.address();
    environment["QT_QPA_PLATFORM"] = "xcb";

    // Two copies started together: the lock lets exactly one run.
    testsupport::ServerProcess first({{quillbayProgram().string()}, environment, user.folder / "first.log", {}});
    testsupport::ServerProcess second({{quillbayProgram().string()}, environment, user.folder / "second.log", {}});
    const std::string item = watcher.waitForItem(20);
    ASSERT_FALSE(item.empty()) << first.log() << second.log();

    std::optional<int> firstExit = first.exitStatusWithin(0);
    std::optional<int> secondExit;
    for (int i = 0; i < 300 && !firstExit && !secondExit; ++i) {
        firstExit = first.exitStatusWithin(0.05);
        secondExit = second.exitStatusWithin(0.05);
    }
    ASSERT_NE(firstExit.has_value(), secondExit.has_value()) << first.log() << second.log();
    testsupport::ServerProcess& running = firstExit ? second : first;
    const std::string yielded = firstExit ? first.log() : second.log();
    EXPECT_EQ(firstExit.value_or(secondExit.value_or(-1)), 0);
    EXPECT_NE(yielded.find("Quillbay is already running (pid " + std::to_string(running.pid()) + "); this copy (pid "),
              std::string::npos)
        << yielded;
    EXPECT_NE(yielded.find(") is handing over to it and exiting\n"), std::string::npos);
    EXPECT_EQ(watcher.items().size(), 1u);

    // The item's menu: twelve entries, in order, with the switches as check marks.
    const auto menu = watcher.menu(item);
    std::vector<std::string> labels;
    for (const auto& entry : menu) labels.push_back(entry.type == "separator" ? "---" : entry.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Start recording", "Library", "Settings\u2026", "---", "Welcome Tour\u2026",
                                                "Check for Updates\u2026", "Open at Login", "Glow While Recording",
                                                "Show the Dudid", "Stealth Mode", "---", "Quit Quillbay"}));
    ASSERT_EQ(menu.size(), 12u);
    EXPECT_FALSE(menu[1].enabled);  // the library is not part of this build yet
    EXPECT_EQ(menu[6].toggleType, "checkmark");
    EXPECT_EQ(menu[6].toggleState, 0);
    EXPECT_EQ(menu[8].toggleState, 1);  // the notch is shown by default
    EXPECT_EQ(menu[11].shortcut, (std::vector<std::vector<std::string>>{{"Control", "Q"}}));

    // SIGTERM ends it at once, with no question.
    EXPECT_EQ(running.stop(SIGTERM), 0) << running.log();
    const std::string trace = testsupport::readFile(user.folder / "trace.txt");
    EXPECT_NE(trace.find("start-up step 5 (Library) is not built yet"), std::string::npos) << trace;
    EXPECT_NE(trace.find("model warm-up settled after"), std::string::npos) << trace;
}

}  // namespace
}  // namespace quillbay::shell
