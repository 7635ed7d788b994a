/*
 * Exercises Permissions::runTCCUtil with small shell scripts written to a temporary folder in
 * place of the real tool. Both the returned bool and the exact text on standard error are
 * compared, so capturing has to start before each call and be collected right after it. The call
 * that relies on the default path is made where no such executable exists.
 */
#include "quillbay/program/permissions.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace quillbay {
namespace {

// The owner's execute bit is needed because the file is started as a program; a plain written file
// could not be run.
std::filesystem::path script(const testsupport::TemporaryFolder& folder, const std::string& body) {
    const auto path = folder / "tool";
    testsupport::writeFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

TEST(Permissions, RunTCCUtilReportsAFailingToolInOneLine) {
    testsupport::TemporaryFolder folder;
    // The shell's printf turns \377 into the single byte 0xFF, which can never occur in valid
    // UTF-8.
    const auto tool = script(folder, "printf 'no such service \\377' >&2\nexit 1\n");
    testing::internal::CaptureStderr();
    const bool ran = Permissions::runTCCUtil({"reset", "ScreenCapture", "com.tarnwick.dudid"}, tool);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ran);
    // The invalid byte is decoded as U+FFFD.
    EXPECT_EQ(written, tool.string() + " reset ScreenCapture com.tarnwick.dudid exited 1: no such service \uFFFD\n");
}

TEST(Permissions, RunTCCUtilSucceedsQuietlyAndReportsWhatCannotRun) {
    testsupport::TemporaryFolder folder;
    const auto tool = script(folder, "echo ignored\necho \"$1 $2\" > \"$(dirname \"$0\")/arguments\"\nexit 0\n");
    testing::internal::CaptureStderr();
    // The second argument must arrive whole as $2; if it were split at the space, the script would
    // record only "Micro".
    EXPECT_TRUE(Permissions::runTCCUtil({"reset", "Micro phone; rm -rf /"}, tool));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testsupport::readFile(folder / "arguments"), "reset Micro phone; rm -rf /\n");

    const auto missing = folder / "missing";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Permissions::runTCCUtil({"reset"}, missing));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not run " + missing.string() + ": No such file or directory\n");

    // Linux has no privacy database tool: the default path is the cannot-run case.
    if (!std::filesystem::exists(quillbay::TCCReset::executable)) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Permissions::runTCCUtil({"reset", "ScreenCapture", "com.tarnwick.dudid"}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not run /usr/bin/tccutil: No such file or directory\n");
    }
}

}  // namespace
}  // namespace quillbay
