/*
 * Checks that a group runs each added task once within its limit, and that a failing task or a
 * cancelled parent stops the rest through the token the tasks receive. wait blocks until the tasks
 * are done and rethrows the first failure. The last test covers tokens and their sleeps on their
 * own.
 */
#include "platform/concurrency/task-group.hpp"

#include <atomic>
#include <latch>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TaskGroup, RunsEveryTaskOnceWithinItsBound) {
    struct Case {
        std::size_t limit;
        std::size_t bound;
    };
    // A limit of 0 must act as 1, or nothing would ever run.
    for (auto c : {Case{1, 1}, Case{3, 3}, Case{0, 1}}) {
        SCOPED_TRACE(c.limit);
        constexpr int tasks = 400;
        std::vector<std::atomic<int>> runs(tasks);
        std::atomic<std::size_t> running = 0, most = 0;
        TaskGroup group(c.limit);
        for (int i = 0; i < tasks; ++i) {
            group.add([&, i](const CancellationToken&) {
                auto now = ++running;
                // Raises most to now unless a higher value is already there; a failed exchange
                // reloads seen, so the comparison is made afresh.
                for (auto seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                ++runs[i];
                --running;
            });
        }
        group.wait();
        EXPECT_LE(most.load(), c.bound);
        for (int i = 0; i < tasks; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
}

TEST(TaskGroup, FirstFailureCancelsTheRestAndIsRethrown) {
    // With one task at a time, the second cannot start until the first has failed and cancelled
    // the group.
    TaskGroup group(1);
    bool laterRan = false;
    group.add([](const CancellationToken&) { throw std::runtime_error("first"); });
    group.add([&](const CancellationToken&) { laterRan = true; });
    EXPECT_THROW(group.wait(), std::runtime_error);
    EXPECT_FALSE(laterRan);
    EXPECT_TRUE(group.token().isCancelled());
}

TEST(TaskGroup, ParentCancellationReachesRunningTasks) {
    CancellationSource parent;
    TaskGroup group(2, parent.token());
    std::atomic<int> stopped = 0;
    // Both tasks must be running before the parent is cancelled, as a cancelled group would start
    // neither and stopped would stay below 2.
    std::latch started(2);
    for (int i = 0; i < 2; ++i) {
        group.add([&](const CancellationToken& token) {
            started.count_down();
            if (!token.sleepFor(std::chrono::hours(1))) ++stopped;
        });
    }
    started.wait();
    parent.cancel();
    group.wait();
    EXPECT_EQ(stopped.load(), 2);
    group.add([](const CancellationToken&) { FAIL() << "a cancelled group starts nothing"; });
    group.wait();
}

TEST(Cancellation, TokenChecksAndSleeps) {
    CancellationToken never;
    EXPECT_FALSE(never.isCancelled());
    EXPECT_NO_THROW(never.throwIfCancelled());
    EXPECT_TRUE(never.sleepFor(std::chrono::milliseconds(1)));

    CancellationSource source;
    auto token = source.token();
    source.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_THROW(token.throwIfCancelled(), CancellationError);
    // A deadline worked out as now plus this longest duration would overflow.
    EXPECT_FALSE(token.sleepFor(std::chrono::nanoseconds::max()));
}

}  // namespace
}  // namespace platform
