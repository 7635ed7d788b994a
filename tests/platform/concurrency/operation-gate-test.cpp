/*
 * Checks that the gate admits one holder at a time, passes to waiters in arrival order and drops a
 * waiter whose token is cancelled. The test thread holds the gate while four threads queue behind
 * it one by one, cancels the second, then releases and reads the order the others recorded.
 */
#include "platform/concurrency/operation-gate.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// There is no time limit: a condition that never comes true hangs the test instead of failing it.
void waitUntil(const std::function<bool()>& condition) {
    while (!condition()) std::this_thread::yield();
}

TEST(OperationGateTest, HandsOverInArrivalOrderAndCancelledWaitersLeave) {
    OperationGate gate;
    gate.acquire();
    std::mutex lock;
    std::vector<int> order;
    CancellationSource cancelSecond;
    std::vector<std::jthread> callers;
    std::atomic<bool> secondCancelled = false;
    for (int i = 1; i <= 4; ++i) {
        // The count includes the holder, so caller 1 is known to be queued once it reaches 2.
        const auto expectedCount = std::size_t(i);
        callers.emplace_back([&, i] {
            try {
                OperationGate::Hold hold(gate, i == 2 ? cancelSecond.token() : CancellationToken{});
                std::lock_guard guard(lock);
                order.push_back(i);
            } catch (const CancellationError&) {
                secondCancelled = true;
            }
        });
        waitUntil([&] { return gate.operationCount() == expectedCount + 1; });  // queued in this order
    }
    cancelSecond.cancel();
    waitUntil([&] { return secondCancelled.load(); });
    EXPECT_EQ(gate.operationCount(), 4u);  // the holder and waiters 1, 3, 4
    gate.release();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(gate.operationCount(), 0u);

    CancellationSource cancelled;
    cancelled.cancel();
    EXPECT_THROW(gate.acquire(cancelled.token()), CancellationError);
    EXPECT_EQ(gate.operationCount(), 0u);  // a free gate is not taken by a cancelled caller
}

}  // namespace
}  // namespace platform
