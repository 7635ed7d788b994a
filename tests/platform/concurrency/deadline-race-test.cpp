/*
 * Races an operation against a deadline on a manually advanced clock, so no test sits out the real
 * time. An operation that ends first hands its value or exception to the caller; otherwise the
 * call returns nothing and the operation's token is cancelled. The held operation reports when it
 * has started, and the tests wait for that before they advance the clock or cancel.
 */
#include "platform/concurrency/deadline-race.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

// An operation that waits until it is cancelled, and tells when it was.
struct Held {
    // Each promise can be set once, so one Held serves a single run.
    std::promise<void> started;
    std::promise<bool> cancelled;

    // The returned function refers to this object, which must outlive the operation, not just the
    // race.
    std::function<int(const CancellationToken&)> operation(int value) {
        return [this, value](const CancellationToken& token) {
            started.set_value();
            std::mutex lock;
            std::condition_variable_any never;
            std::unique_lock guard(lock);
            // The predicate is never true, so only a stop request ends this wait.
            never.wait(guard, token.stopToken(), [] { return false; });
            cancelled.set_value(token.isCancelled());
            return value;
        };
    }
};

TEST(DeadlineRace, TheFirstToEndDecides) {
    auto scheduler = std::make_shared<ManualScheduler>();
    EXPECT_EQ(raceDeadline<int>(1s, [](const CancellationToken&) { return 7; }, scheduler), 7);
    EXPECT_THROW(raceDeadline<int>(1s, [](const CancellationToken&) -> int { throw std::runtime_error("failed"); },
                                   scheduler),
                 std::runtime_error);

    // The deadline: the call returns at once with nothing, and the operation is cancelled.
    Held slow;
    auto racing = std::async(std::launch::async, [&] { return raceDeadline<int>(1s, slow.operation(8), scheduler); });
    slow.started.get_future().wait();
    scheduler->advance(999ms);
    EXPECT_EQ(racing.wait_for(0s), std::future_status::timeout);
    scheduler->advance(1ms);
    EXPECT_EQ(racing.get(), std::nullopt);
    EXPECT_TRUE(slow.cancelled.get_future().get());
    // The operation reports its cancellation before it returns, so it is awaited here, while slow
    // still exists.
    awaitRaceOperations();
}

TEST(DeadlineRace, TheCallersCancellationEndsItToo) {
    auto scheduler = std::make_shared<ManualScheduler>();
    CancellationSource caller;
    Held slow;
    auto racing = std::async(std::launch::async,
                             [&] { return raceDeadline<int>(1h, slow.operation(9), scheduler, caller.token()); });
    slow.started.get_future().wait();
    // The clock never moves in this test, so the hour cannot be what ends the race.
    caller.cancel();
    EXPECT_EQ(racing.get(), std::nullopt);
    EXPECT_TRUE(slow.cancelled.get_future().get());
    awaitRaceOperations();
}

}  // namespace
}  // namespace platform
