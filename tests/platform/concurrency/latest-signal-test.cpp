/*
 * Checks a signal that keeps at most one pending wake, which wait() consumes and answers with
 * true. With nothing pending, an end or the waiter's own stop makes it answer false.
 */
#include "platform/concurrency/latest-signal.hpp"

#include <future>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(LatestSignal, SignalsBeforeAWaitCountAsOneAndTheLastSurvivesTheEnd) {
    LatestSignal signal;
    signal.signal();
    signal.signal();
    signal.signal();
    EXPECT_TRUE(signal.wait());
    signal.signal();
    signal.finish();
    signal.signal();  // after the end: dropped
    EXPECT_TRUE(signal.isFinished());
    // The signal given before finish() is still pending and is handed out before the end shows.
    EXPECT_TRUE(signal.wait());
    EXPECT_FALSE(signal.wait());
    EXPECT_FALSE(signal.wait());
}

TEST(LatestSignal, AWaiterWakesForASignalAnEndOrItsStop) {
    LatestSignal signal;
    auto woken = std::async(std::launch::async, [&] { return signal.wait(); });
    // Works whether or not the other thread is already waiting, because an early signal is kept.
    signal.signal();
    EXPECT_TRUE(woken.get());

    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return signal.wait(stop.get_token()); });
    stop.request_stop();
    EXPECT_FALSE(stopped.get());

    auto ended = std::async(std::launch::async, [&] { return signal.wait(); });
    signal.finish();
    EXPECT_FALSE(ended.get());
}

}  // namespace
}  // namespace platform
