/*
 * Checks where a log message ends up and in what form: the system log takes what passes the
 * minimum level, and standard error mirrors warnings and above. The fixture swaps in a memory sink
 * and points the process's standard error at a file, the tests log through AppLogger, and then
 * both are read back. Level, mirror switch and default subsystem are static settings, so the
 * fixture puts them back after each test. Tests in one process cannot run at the same time here,
 * because the descriptors are shared as well.
 */
#include "sonavel/shared/app-logger.hpp"

#include <cstdio>
#include <fcntl.h>
#include <regex>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::SystemLogType;

// Captures the process's standard error and system log for one test.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<platform::MemoryLogSink>();
        previousSink_ = platform::replaceSystemLogSink(sink_);
        // Flushing before the switch sends text still buffered to the real standard error and not
        // into the captured file.
        std::fflush(stderr);
        savedStderr_ = ::dup(STDERR_FILENO);
        // After dup2 the file stays open through the standard error descriptor, so the extra
        // descriptor can be closed at once.
        int fd = ::open((folder_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    void TearDown() override {
        ::dup2(savedStderr_, STDERR_FILENO);
        ::close(savedStderr_);
        // Runs after standard error is back, and puts back the sink that was in place before
        // SetUp.
        platform::replaceSystemLogSink(previousSink_);
        AppLogger::setMinimumLevel(AppLogger::Level::debug);
        AppLogger::setMirrorsToConsole(true);
        AppLogger::setDefaultSubsystem("com.corvanta");
    }
    std::string capturedStderr() { return testsupport::readFile(folder_ / "stderr"); }

    testsupport::TemporaryFolder folder_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
    std::shared_ptr<platform::SystemLogSink> previousSink_;
    int savedStderr_ = -1;
};

TEST_F(LoggerTest, MirrorsWarningsAndAboveInTheFixedLineFormat) {
    AppLogger logger("ASR");
    logger.notice("quiet");
    logger.warning("two\nlines");
    logger.fault("gone");
    // Read before any checks, while the redirection is in place. The notice is missing from the
    // expected text because it lies below the mirror's threshold, but it is the first of the three
    // records in the sink.
    std::string err = capturedStderr();
    std::regex line(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[WARN\] \[Sonavel\.ASR\] two\nlines\n)"
                    R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[FAULT\] \[Sonavel\.ASR\] gone\n)");
    EXPECT_TRUE(std::regex_match(err, line)) << err;

    auto records = sink_->records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (platform::SystemLogRecord{"com.corvanta", "ASR", SystemLogType::standard, "quiet", false}));
    // The system log type is coarser than the level: a warning is recorded as an error.
    EXPECT_EQ(records[1].type, SystemLogType::error);
    EXPECT_EQ(records[2].type, SystemLogType::fault);
}

TEST_F(LoggerTest, MinimumLevelFiltersBothDestinations) {
    AppLogger::setMinimumLevel(AppLogger::Level::error);
    AppLogger logger("TDT");
    // A warning is mirrored by default, so its absence from both places is the work of the minimum
    // level.
    logger.warning("dropped");
    logger.error("kept");
    auto records = sink_->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "kept");
    std::string err = capturedStderr();
    EXPECT_EQ(err.find("dropped"), std::string::npos);
    EXPECT_NE(err.find("[ERROR] [Sonavel.TDT] kept\n"), std::string::npos);
}

TEST_F(LoggerTest, MirrorSwitchOnlyAffectsStandardError) {
    AppLogger::setMirrorsToConsole(false);
    AppLogger("VadManager").error("not mirrored");
    EXPECT_EQ(capturedStderr(), "");
    EXPECT_EQ(sink_->records().size(), 1u);
}

TEST_F(LoggerTest, SubsystemIsTakenWhenTheLoggerIsMade) {
    AppLogger before("Diarizer");
    AppLogger::setDefaultSubsystem("org.example");
    AppLogger after("Diarizer");
    AppLogger explicitOne("com.other", "ModelRegistry");
    EXPECT_EQ(before.subsystem(), "com.corvanta");
    EXPECT_EQ(after.subsystem(), "org.example");
    // The console prefix stays "Sonavel." plus the category even with another subsystem; only the
    // system log record carries the subsystem.
    explicitOne.warning("w");
    EXPECT_NE(capturedStderr().find("[WARN] [Sonavel.ModelRegistry] w\n"), std::string::npos);
    EXPECT_EQ(sink_->records().at(0).subsystem, "com.other");
}

TEST_F(LoggerTest, FailedMirrorWriteNeverReachesStandardOutput) {
    // Both duplicates and the file are opened while standard error is still open. A new descriptor
    // takes the lowest free number, so closing standard error first would let one of them land in
    // its place and the write would succeed.
    std::fflush(stdout);
    int savedStdout = ::dup(STDOUT_FILENO);
    int out = ::open((folder_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::close(out);
    ::close(STDERR_FILENO);  // every write to standard error now fails

    AppLogger("ASR").warning("lost");

    // Flushed before the descriptor is switched back, so that anything wrongly printed to standard
    // output reaches the file being checked.
    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    EXPECT_EQ(testsupport::readFile(folder_ / "stdout"), "");
    auto records = sink_->records();
    // The message itself is recorded, followed by a second record about the failed write.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].message.rfind("Failed to write to stderr: ", 0), 0u);
}

TEST(AppLoggerLevel, RawValues) {
    EXPECT_EQ(AppLogger::levelFromRawValue(0), AppLogger::Level::debug);
    EXPECT_EQ(AppLogger::levelFromRawValue(5), AppLogger::Level::fault);
    // Values outside 0 to 5 give an empty optional instead of being clamped to the nearest level.
    EXPECT_FALSE(AppLogger::levelFromRawValue(6));
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1));
    EXPECT_LT(AppLogger::Level::notice, AppLogger::Level::warning);
}

}  // namespace
}  // namespace sonavel
