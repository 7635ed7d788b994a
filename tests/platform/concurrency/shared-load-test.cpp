#include "platform/concurrency/shared-load.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(SharedLoad, ConcurrentCallersShareOneLoad) {
    std::atomic<int> loads{0};
    std::latch release(1);
    SharedLoad<int> load([&] {
        ++loads;
        release.wait();
        return 42;
    });
    auto first = std::async(std::launch::async, [&] { return load.get(); });
    auto second = std::async(std::launch::async, [&] { return load.get(); });
    release.count_down();
    const auto a = first.get(), b = second.get();
    EXPECT_EQ(a, b);  // the same object
    EXPECT_EQ(*a, 42);
    EXPECT_EQ(load.get(), a);
    EXPECT_EQ(loads.load(), 1);
}

TEST(SharedLoad, AFailureReachesEveryWaiterAndIsForgotten) {
    std::atomic<int> loads{0};
    std::latch started(1), release(1);
    SharedLoad<int> load([&] {
        if (++loads == 1) {
            started.count_down();
            release.wait();
            throw std::runtime_error("no models");
        }
        return 7;
    });
    auto first = std::async(std::launch::async, [&] { return load.get(); });
    started.wait();
    auto second = std::async(std::launch::async, [&] { return load.get(); });
    release.count_down();
    EXPECT_THROW(first.get(), std::runtime_error);
    // The second caller joined the failing load, or (arriving after it was forgotten) made the next one.
    try {
        EXPECT_EQ(*second.get(), 7);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no models");
    }
    EXPECT_EQ(*load.get(), 7);
    EXPECT_LE(loads.load(), 2);
}

TEST(SharedLoad, ACancelledWaiterLeavesTheLoadRunning) {
    std::atomic<int> loads{0};
    std::latch started(1), release(1);
    SharedLoad<int> load([&] {
        ++loads;
        started.count_down();
        release.wait();
        return 5;
    });
    CancellationSource source;
    auto waiter = std::async(std::launch::async, [&] { return load.get(source.token()); });
    started.wait();
    source.cancel();
    EXPECT_THROW(waiter.get(), CancellationError);
    release.count_down();
    EXPECT_EQ(*load.get(), 5);
    EXPECT_EQ(loads.load(), 1);
}

}  // namespace
}  // namespace platform
