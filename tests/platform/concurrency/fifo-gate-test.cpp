/*
 * Lines up five threads behind a held gate and checks that they pass in order of arrival.
 */
#include "platform/concurrency/fifo-gate.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(FifoGateTest, WaitersGetTheGateInTheOrderTheyCame) {
    FifoGate gate;
    gate.acquire();
    std::vector<int> order;
    std::vector<std::jthread> waiters;
    // queued() counts the holder too: 2 once waiter 0 is in line, 6 after waiter 4.
    for (int i = 0; i < 5; ++i) {
        waiters.emplace_back([&, i] {
            FifoGate::Hold hold(gate);
            order.push_back(i);  // guarded by the gate itself
        });
        while (gate.queued() != std::uint64_t(i) + 2) std::this_thread::yield();  // waiter i is in line
    }
    EXPECT_TRUE(order.empty());
    gate.release();
    // Destroying the jthreads joins them, so order is complete when it is read.
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(gate.queued(), 0u);
    FifoGate::Hold again(gate);  // free again
    EXPECT_EQ(gate.queued(), 1u);
}

}  // namespace
}  // namespace platform
