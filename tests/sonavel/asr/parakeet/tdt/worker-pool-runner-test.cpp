/*
 * Drives WorkerPoolRunner through its submit and finish calls, with jobs that block until the test
 * lets them go, so order and cancellation are forced instead of left to timing. Jobs receive a
 * worker index and a cancellation token, the optional callback receives results as they come in,
 * and finish returns them by job or throws. Shared flags are atomics or promises because jobs run
 * off the test's thread.
 */
#include "sonavel/asr/parakeet/tdt/worker-pool-runner.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

// Job 0 waits until job 1's result has been collected, so results arrive out of order;
// no worker ever runs two jobs at once, and each job is reported once.
TEST(WorkerPoolRunnerTest, ResultsStayInJobOrderWhateverFinishesFirst) {
    // Two workers are the least that work here: job 0 occupies one until job 1 has gone through
    // the other and been collected.
    constexpr std::size_t workers = 2;
    constexpr std::size_t jobs = 7;
    std::array<std::atomic<int>, workers> busy{};
    std::atomic<bool> overlapped = false;
    std::promise<void> secondCollected;
    auto secondCollectedFuture = secondCollected.get_future().share();
    std::vector<std::size_t> arrivals;
    WorkerPoolRunner<int> runner(workers, {}, [&](std::size_t job, const int& result) {
        EXPECT_EQ(result, int(job) * 10);
        arrivals.push_back(job);
        // A promise can be set once; a second report of job 1 would throw here.
        if (job == 1) secondCollected.set_value();
    });
    for (std::size_t job = 0; job < jobs; ++job) {
        runner.submit([&, job](std::size_t worker, const platform::CancellationToken&) {
            // fetch_add gives the count before the addition, so anything but 0 means another job
            // is inside the same worker index.
            if (busy[worker].fetch_add(1) != 0) overlapped = true;
            if (job == 0) secondCollectedFuture.wait();
            busy[worker].fetch_sub(1);
            return int(job) * 10;
        });
    }
    const auto results = runner.finish();
    ASSERT_EQ(results.size(), jobs);
    for (std::size_t job = 0; job < jobs; ++job) EXPECT_EQ(results[job], int(job) * 10);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(arrivals.size(), jobs);
    EXPECT_EQ(arrivals.front(), 1u);
}

// A failing job cancels the one still running and its error leaves finish.
TEST(WorkerPoolRunnerTest, AFailureCancelsTheRestAndIsRethrown) {
    std::atomic<bool> sawCancellation = false;
    std::promise<void> started;
    auto startedFuture = started.get_future();
    WorkerPoolRunner<int> runner(2, {});
    runner.submit([&](std::size_t, const platform::CancellationToken& token) {
        std::mutex lock;
        std::condition_variable_any wake;
        std::unique_lock guard(lock);
        started.set_value();
        // The predicate never holds, so this wait ends only when a stop is requested on the token.
        wake.wait(guard, token.stopToken(), [] { return false; });
        sawCancellation = token.isCancelled();
        return 0;
    });
    // Without this wait the failing job could cancel the pool before the first job had begun.
    startedFuture.wait();
    runner.submit([](std::size_t, const platform::CancellationToken&) -> int { throw std::runtime_error("decode failed"); });
    try {
        runner.finish();
        FAIL() << "finish returned";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "decode failed");
    }
    EXPECT_TRUE(sawCancellation);
}

// The job cancels the caller's source and then waits on the token it was given, so it ends only if
// the two are linked; finish must then throw instead of returning 1.
TEST(WorkerPoolRunnerTest, CancellationOfTheCallerStopsTheWait) {
    platform::CancellationSource cancel;
    WorkerPoolRunner<int> runner(1, cancel.token());
    runner.submit([&](std::size_t, const platform::CancellationToken& token) {
        cancel.cancel();
        std::mutex lock;
        std::condition_variable_any wake;
        std::unique_lock guard(lock);
        wake.wait(guard, token.stopToken(), [] { return false; });
        return 1;
    });
    EXPECT_THROW(runner.finish(), platform::CancellationError);
}

}  // namespace
}  // namespace sonavel
