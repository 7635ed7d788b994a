/*
 * Checks how byte counts become a fraction of a weight, first for files fetched one after another,
 * then for parallel transfers summed in one ConcurrentProgress. A Recorder supplies the handler,
 * the callbacks are driven with made-up counts, and the stored reports are compared in order, so a
 * surplus or missing report fails just as a wrong fraction does.
 */
#include "sonavel/shared/download/progress-reporter.hpp"

#include <gtest/gtest.h>

namespace sonavel {
namespace {

struct Recorder {
    std::vector<DownloadProgress> reports;
    // The lambda holds this, so the Recorder must stay in place and outlive every reporter that
    // was given the handler.
    DownloadProgressHandler handler() {
        return [this](const DownloadProgress& progress) { reports.push_back(progress); };
    }
};

DownloadProgress downloading(double fraction, std::int64_t completed, std::int64_t total) {
    return {fraction, DownloadPhase::downloading(completed, total)};
}

TEST(ProgressReporterTest, ReportsTheBytesOfEarlierFilesAndTheFileInHand) {
    Recorder recorder;
    ProgressReporter reporter{recorder.handler(), 0.5};
    // With 100 of 400 bytes already done, 100 more give (100 + 100) / 400 * 0.5 = 0.25.
    auto callback = reporter.liveBytesCallback(100, 400, 1, 3);
    ASSERT_TRUE(callback);
    callback(100, 300);
    callback(400, 300);  // more than listed: capped at the weight
    reporter.liveBytesCallback(0, 0, 0, 3)(50, 0);  // nothing known to measure against
    reporter.liveBytesCallback(0, 10, 0, 0)(5, 0);   // no files: complete
    EXPECT_EQ(recorder.reports,
              (std::vector<DownloadProgress>{downloading(0.25, 1, 3), downloading(0.5, 1, 3), downloading(0.5, 0, 0)}));
    EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 400, 0, 1));
}

TEST(ConcurrentProgressTest, SumsParallelTransfersAndNeverGoesBack) {
    Recorder recorder;
    ConcurrentProgress progress(ProgressReporter{recorder.handler(), 1.0}, 200, 2);
    auto first = progress.liveBytesCallback(0);
    auto second = progress.liveBytesCallback(1);
    // 50 / 200 = 0.25; file 0 in full makes it 150 / 200 = 0.75, then 190 / 200 = 0.95. The
    // restart would compute 110 / 200 = 0.55, so 0.95 is reported again.
    second(50, 100);
    EXPECT_EQ(progress.completeFile(0, 100), 1);
    second(90, 100);
    second(10, 100);  // the transfer restarted from byte 0
    second(500, 100);  // and wrote more than listed
    EXPECT_EQ(progress.completeFile(1, 100), 2);
    EXPECT_EQ(recorder.reports,
              (std::vector<DownloadProgress>{downloading(0.25, 0, 2), downloading(0.75, 1, 2), downloading(0.95, 1, 2),
                                             downloading(0.95, 1, 2), downloading(1.0, 1, 2), downloading(1.0, 2, 2)}));
}

TEST(ConcurrentProgressTest, FallsBackToFileCountsAndCountsWithoutAHandler) {
    struct Case {
        const char* name;
        std::int64_t totalBytes, totalFiles;
        std::vector<DownloadProgress> expected;
    };
    const Case cases[] = {
        {"sizes unknown", 0, 4, {downloading(0.125, 1, 4), downloading(0.25, 2, 4)}},
        {"no files", 100, 0, {downloading(0.5, 0, 0), downloading(0.5, 1, 0), downloading(0.5, 2, 0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        ConcurrentProgress progress(ProgressReporter{recorder.handler(), 0.5}, c.totalBytes, c.totalFiles);
        progress.liveBytesCallback(0)(30, 0);  // reports only when sizes are known
        // A negative size must not pull the fraction back: by file count it is 1 / 4 * 0.5 =
        // 0.125, then 0.25.
        progress.completeFile(0, -5);
        progress.completeFile(1, 0);
        EXPECT_EQ(recorder.reports, c.expected);
    }

    // Without a handler the live callback is empty, yet completed files are still counted.
    ConcurrentProgress silent(ProgressReporter{}, 100, 2);
    EXPECT_FALSE(silent.liveBytesCallback(0));
    EXPECT_EQ(silent.completeFile(0, 50), 1);
    EXPECT_EQ(silent.completeFile(1, 50), 2);
}

}  // namespace
}  // namespace sonavel
