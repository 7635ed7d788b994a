/*
 * Checks that jobs posted from many threads run singly and keep each poster's order, and that run
 * hands back a job's result or exception, even when called from inside another job.
 */
#include "platform/concurrency/serial-executor.hpp"

#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(SerialExecutor, RunsJobsOneAtATimeInTheOrderEachPosterHandedThemIn) {
    constexpr int posters = 8, perPoster = 5000;
    std::vector<std::pair<int, int>> log;  // unguarded on purpose: only the executor touches it
    {
        SerialExecutor executor;
        std::vector<std::thread> threads;
        for (int p = 0; p < posters; ++p) {
            threads.emplace_back([&executor, &log, p] {
                for (int i = 0; i < perPoster; ++i) executor.post([&log, p, i] { log.emplace_back(p, i); });
            });
        }
        // The posters use the executor by reference, so they must end before it goes out of scope.
        for (auto& thread : threads) thread.join();
    }  // destruction runs what is still queued
    ASSERT_EQ(log.size(), static_cast<std::size_t>(posters * perPoster));
    std::vector<int> next(posters, 0);
    // Posters may interleave, so only each one's own sequence counts: next[p] is the i due from p.
    for (auto [p, i] : log) EXPECT_EQ(i, next[p]++);
}

TEST(SerialExecutor, RunReturnsResultsAndFailuresAndMayBeNested) {
    SerialExecutor executor;
    EXPECT_EQ(executor.run([] { return 42; }), 42);
    EXPECT_THROW(executor.run([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_FALSE(executor.isCurrent());
    // Waiting here for a queued job would never end, since the executor's thread is the one
    // waiting.
    int inner = executor.run([&executor] { return executor.isCurrent() ? executor.run([] { return 7; }) : -1; });
    EXPECT_EQ(inner, 7);
}

}  // namespace
}  // namespace platform
