/*
 * Checks that FileLock keeps other threads out while it is held, lets the holding thread take it
 * again, and ends a wait when a stop is requested.
 */
#include "platform/files/file-lock.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/concurrency/cancellation.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(FileLockTest, OtherHoldersWaitWhileTheHoldingThreadMayLockAgain) {
    testsupport::TemporaryFolder folder;
    const auto file = folder / ".repo.lock";
    std::atomic<bool> acquired{false};
    std::optional<std::jthread> other;
    {
        FileLock outer = FileLock::acquire(file);
        FileLock inner = FileLock::acquire(file);  // the same thread: no wait
        other.emplace([&] {
            FileLock lock = FileLock::acquire(file);
            acquired = true;
        });
        // Gives the other thread time to try; a slow start can hide a failure here but not cause
        // one.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(acquired);
    }
    other.reset();  // joins once the lock is free
    EXPECT_TRUE(acquired);
}

TEST(FileLockTest, AStopRequestEndsTheWait) {
    testsupport::TemporaryFolder folder;
    const auto file = folder / ".repo.lock";
    FileLock held = FileLock::acquire(file);
    std::stop_source stop;
    // held outlives this thread, which is joined first, so acquire can end only through the stop.
    std::jthread waiter([&] { EXPECT_THROW(FileLock::acquire(file, stop.get_token()), CancellationError); });
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
}

}  // namespace
}  // namespace platform
