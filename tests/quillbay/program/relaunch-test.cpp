#include "quillbay/program/relaunch.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/process/child-process.hpp"
#include "support/support.hpp"

extern char** environ;

namespace quillbay::program {
namespace {

namespace fs = std::filesystem;

// A stand-in for the application at a path full of shell characters: it writes the
// arguments it was started with, one a line, into the file beside its folder.
fs::path makeStandIn(const fs::path& folder) {
    // If this path were pasted into the script unquoted, its space and quotes would break the
    // command, or touch would run and leave a file named "injected", which the test looks for.
    const fs::path dir = folder / "Quill bay's \"copy\" $(touch injected)";
    fs::create_directories(dir);
    const fs::path standIn = dir / "quillbay";
    // Lines are appended, so a second start would show up as extra text.
    testsupport::writeFile(standIn, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >> \"$(dirname \"$0\")/../started.txt\"\n");
    fs::permissions(standIn, fs::perms(0755));
    return standIn;
}

// The caller must reap the child with waitpid: until then even a finished process still exists for
// kill -0.
pid_t spawnSleep(const char* seconds) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>(seconds), nullptr};
    EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    return pid;
}

platform::CollectedRun runScript(const std::string& script, const fs::path& standIn) {
    return platform::runCollectingStandardError("/bin/sh", {"-c", script, "quillbay-relaunch", standIn.string()});
}

TEST(RelaunchScript, OpensItsArgumentOnceTheProcessHasGone) {
    testsupport::TemporaryFolder folder;
    const fs::path standIn = makeStandIn(folder.path());
    const pid_t child = spawnSleep("0.5");
    platform::CollectedRun run;
    // runScript blocks until the shell ends, while this thread still has to reap the child that
    // the script is waiting for.
    std::thread script([&] { run = runScript(relaunchScript(child), standIn); });
    // Not before the process is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(standIn.parent_path().parent_path() / "started.txt"));
    int status = 0;
    ::waitpid(child, &status, 0);
    // The join comes before run is read, as the other thread writes it.
    script.join();
    EXPECT_EQ(run.status, 0) << run.standardError;
    EXPECT_EQ(testsupport::readFile(standIn.parent_path().parent_path() / "started.txt"), standIn.string() + "\n");
    EXPECT_FALSE(fs::exists(fs::current_path() / "injected"));
    EXPECT_FALSE(fs::exists(standIn.parent_path() / "injected"));
}

TEST(RelaunchScript, GivesUpAfterItsPollsWithoutOpeningAnything) {
    testsupport::TemporaryFolder folder;
    const fs::path standIn = makeStandIn(folder.path());
    // The test's own process cannot go away during the test, so all three polls find it alive and
    // the script ends with status 1.
    const auto script = relaunchScript(static_cast<std::int32_t>(::getpid()), 3);
    const auto run = runScript(script, standIn);
    EXPECT_EQ(run.status, 1) << run.standardError;
    EXPECT_FALSE(fs::exists(standIn.parent_path().parent_path() / "started.txt"));
    // The live script waits on this process by its decimal id and polls 600 times.
    const auto live = relaunchScript(4242);
    EXPECT_NE(live.find("kill -0 4242 2>/dev/null"), std::string::npos);
    EXPECT_NE(live.find("-ge 600"), std::string::npos);
    EXPECT_NE(live.find("sleep 0.1"), std::string::npos);
    EXPECT_NE(live.find("sleep 0.3"), std::string::npos);
}

}  // namespace
}  // namespace quillbay::program
