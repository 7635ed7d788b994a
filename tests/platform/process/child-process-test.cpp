/*
 * Checks the ways of starting a program: silently, collecting one of its output streams, or
 * detached. Each test writes a small shell script into a temporary folder, makes it executable and
 * compares what the script saw or printed with what the caller got back. Each start is also tried
 * with a missing program, which the functions report in different ways.
 */
#include "platform/process/child-process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <system_error>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

TEST(ChildProcess, ArgumentsArriveAsGivenAndTheStatusComesBack) {
    TemporaryFolder folder;
    auto script = folder / "tool";
    // The script records its arguments in brackets beside itself, so empty ones and embedded
    // spaces stay visible. Given "kill", it ends by signal before it reaches exit 3.
    writeFile(script, "#!/bin/sh\nprintf '[%s]' \"$@\" > \"$(dirname \"$0\")/seen\"\necho noise\necho more >&2\n"
                      "[ \"$1\" = kill ] && kill -TERM $$\nexit 3\n");
    ::chmod(script.c_str(), 0700);
    EXPECT_TRUE(isExecutableFile(script));

    EXPECT_EQ(runSilently(script, {"a b", "$(touch pwned)", "'\"", ""}), 3);
    EXPECT_EQ(readFile(folder / "seen"), "[a b][$(touch pwned)]['\"][]");
    // Had a shell expanded the argument, touch would have left this file in the script's folder or
    // in the working directory.
    EXPECT_FALSE(fs::exists(folder / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    // Death by a signal is reported as 128 plus its number, here 15 for SIGTERM, so 143.
    EXPECT_EQ(runSilently(script, {"kill"}), 128 + 15);

    writeFile(folder / "plain", "");
    ::chmod((folder / "plain").c_str(), 0600);
    EXPECT_FALSE(isExecutableFile(folder / "plain"));
    // A directory may carry execute bits as well, so permission alone cannot decide.
    EXPECT_FALSE(isExecutableFile(folder.path()));
    EXPECT_FALSE(isExecutableFile(folder / "missing"));
    // No status at all sets a program that never started apart from one that ran and failed.
    EXPECT_EQ(runSilently(folder / "missing", {}), std::nullopt);
}

TEST(ChildProcess, StandardErrorIsCollectedWhole) {
    TemporaryFolder folder;
    auto script = folder / "tool";
    // More than a pipe holds, so that reading must go on while the child writes.
    writeFile(script, "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x >&2\necho \" $1\" >&2\nexit 2\n");
    ::chmod(script.c_str(), 0700);
    auto run = runCollectingStandardError(script, {"end"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.standardError, std::string(200000, 'x') + " end\n");

    try {
        runCollectingStandardError(folder / "missing", {});
        FAIL() << "a missing program started";
    } catch (const std::system_error& error) {
        // This variant throws, and the error carries the errno of the failed start.
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST(ChildProcess, StandardOutputIsCollectedWholeWhileAFullStandardErrorIsDrained) {
    TemporaryFolder folder;
    auto script = folder / "tool";
    // Each stream more than a pipe holds: a child blocked on either would never end.
    writeFile(script, "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' e >&2\nhead -c 200000 /dev/zero | tr '\\0' o\n"
                      "printf '\\n%s' \"$1\"\nexit 4\n");
    ::chmod(script.c_str(), 0700);
    auto run = runCollectingStandardOutput(script, {"a b"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 4);
    // The text comes back unchanged, without a newline added at the end and with nothing from
    // standard error mixed in.
    EXPECT_EQ(run->standardOutput, std::string(200000, 'o') + "\na b");
    EXPECT_EQ(runCollectingStandardOutput(folder / "missing", {}), std::nullopt);
}

TEST(ChildProcess, ADetachedProgramRunsInASessionOfItsOwnWithoutBeingWaitedFor) {
    TemporaryFolder folder;
    auto script = folder / "tool";
    // Waits for the go file, so that the start returns before the program ends.
    writeFile(script, "#!/bin/sh\nwhile [ ! -e \"$1/go\" ]; do sleep 0.01; done\n"
                      "read -r pid comm state ppid group sid rest < /proc/$$/stat\n"
                      "echo \"$sid\" > \"$1/sid.part\" && mv \"$1/sid.part\" \"$1/sid\"\n");
    ::chmod(script.c_str(), 0700);
    EXPECT_EQ(startDetached(script, {folder.path().string()}), std::nullopt);
    // The script is still waiting for the go file, so a missing sid file shows that the start
    // returned while the program ran.
    EXPECT_FALSE(fs::exists(folder / "sid"));
    writeFile(folder / "go", "");
    // Polls for up to 500 x 10 ms, about five seconds. The script renames the finished file into
    // place, so once it exists it can be read whole.
    for (int i = 0; i < 500 && !fs::exists(folder / "sid"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(folder / "sid"));
    EXPECT_NE(readFile(folder / "sid"), std::to_string(::getsid(0)) + "\n");
    // Even a detached start reports a program that cannot be run, as the system's error text.
    EXPECT_EQ(startDetached(folder / "missing", {}), std::string(std::strerror(ENOENT)));
}

}  // namespace
}  // namespace platform
