#include "platform/concurrency/shared-load.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

// A field of this process's status, as the kernel counts it.
long statusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

int threadsNow() { return static_cast<int>(statusField("Threads")); }

// A load of value that, once started, runs until released, counting how often it ran.
struct HeldLoad {
    explicit HeldLoad(int value)
        : load([this, value] {
              ++loads;
              started.count_down();
              release.wait();
              return value;
          }) {}
    std::atomic<int> loads{0};
    std::latch started{1}, release{1};
    SharedLoad<int> load;
};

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
    // The first caller runs the load on a thread of the load's own or on its own.
    for (const bool onThisThread : {false, true}) {
        SCOPED_TRACE(onThisThread ? "getOnThisThread" : "get");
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
        auto first = std::async(std::launch::async, [&] { return onThisThread ? load.getOnThisThread() : load.get(); });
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
}

TEST(SharedLoad, LoadsTriedAgainAndAgainKeepNoStackEach) {
    SharedLoad<int> load([]() -> int { throw std::runtime_error("offline"); });
    EXPECT_THROW(load.get(), std::runtime_error);
    EXPECT_THROW(load.get(), std::runtime_error);
    // Each thread's stack is 8 MiB of address space by default; an ended thread never joined
    // keeps its own, while a joined one's goes back to be used again.
    const long before = statusField("VmSize");
    constexpr int attempts = 20;
    for (int i = 0; i < attempts; ++i) EXPECT_THROW(load.get(), std::runtime_error);
    const long grownKiB = statusField("VmSize") - before;
    EXPECT_LT(grownKiB, 4L * 8192) << "grew by " << grownKiB << " KiB over " << attempts << " attempts";
}

TEST(SharedLoad, ACancelledWaiterLeavesTheLoadRunning) {
    HeldLoad held(5);
    CancellationSource source;
    auto waiter = std::async(std::launch::async, [&] { return held.load.get(source.token()); });
    held.started.wait();
    source.cancel();
    EXPECT_THROW(waiter.get(), CancellationError);
    held.release.count_down();
    EXPECT_EQ(*held.load.get(), 5);
    EXPECT_EQ(held.loads.load(), 1);
}

TEST(SharedLoad, TheFirstCallerOnThisThreadRunsTheLoadWithoutAThreadForIt) {
    struct Case {
        const char* name;
        bool onThisThread;
        int threadsAdded;
    };
    for (const Case& c : {Case{"get", false, 1}, Case{"getOnThisThread", true, 0}}) {
        SCOPED_TRACE(c.name);
        std::thread::id ranOn;
        int threadsDuring = 0;
        SharedLoad<int> load([&] {
            ranOn = std::this_thread::get_id();
            threadsDuring = threadsNow();
            return 3;
        });
        const int before = threadsNow();
        const auto value = c.onThisThread ? load.getOnThisThread() : load.get();
        EXPECT_EQ(*value, 3);
        EXPECT_EQ(ranOn == std::this_thread::get_id(), c.onThisThread);
        // Threads of earlier tests may still be ending as it counts, never starting: a
        // thread started for the load can be missed, but none can be seen that was not.
        EXPECT_LE(threadsDuring - before, c.threadsAdded);
        // Kept: neither way loads again.
        EXPECT_EQ(load.getOnThisThread(), value);
        EXPECT_EQ(load.get(), value);
    }
}

TEST(SharedLoad, CallersJoinALoadRunningOnACallersThread) {
    HeldLoad held(11);
    auto runner = std::async(std::launch::async, [&] { return held.load.getOnThisThread(); });
    held.started.wait();
    auto waiter = std::async(std::launch::async, [&] { return held.load.get(); });
    auto another = std::async(std::launch::async, [&] { return held.load.getOnThisThread(); });
    held.release.count_down();
    const auto a = runner.get();
    EXPECT_EQ(*a, 11);
    EXPECT_EQ(waiter.get(), a);
    EXPECT_EQ(another.get(), a);
    EXPECT_EQ(held.loads.load(), 1);
}

TEST(SharedLoad, ACancelledCallerOnThisThreadWaitsForItsLoadOrRunsNone) {
    std::atomic<int> loads{0};
    std::latch started(1), release(1);
    std::thread::id ranOn;
    SharedLoad<int> load([&] {
        ranOn = std::this_thread::get_id();
        ++loads;
        started.count_down();
        release.wait();
        return 9;
    });
    // Cancelled while it runs the load: it ends with the load, and the value is kept.
    CancellationSource during;
    std::atomic<bool> ended{false};
    auto runner = std::async(std::launch::async, [&] {
        const auto id = std::this_thread::get_id();
        try {
            load.getOnThisThread(during.token());
        } catch (...) {
            ended = true;
            throw;
        }
        return id;
    });
    started.wait();
    during.cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ended.load());
    release.count_down();
    EXPECT_THROW(runner.get(), CancellationError);
    EXPECT_EQ(*load.get(), 9);
    EXPECT_EQ(loads.load(), 1);

    // Cancelled before: the caller runs nothing on its own thread.
    SharedLoad<int> other([&] {
        ranOn = std::this_thread::get_id();
        return 4;
    });
    CancellationSource before;
    before.cancel();
    EXPECT_THROW(other.getOnThisThread(before.token()), CancellationError);
    EXPECT_EQ(*other.get(), 4);
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(SharedLoad, GoingAwayWaitsForALoadOnACallersThread) {
    std::latch started(1), release(1);
    auto load = std::make_unique<SharedLoad<int>>([&] {
        started.count_down();
        release.wait();
        return 1;
    });
    auto runner = std::async(std::launch::async, [&] { return *load->getOnThisThread(); });
    started.wait();
    auto gone = std::async(std::launch::async, [&] { load.reset(); });
    EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.count_down();
    EXPECT_EQ(runner.get(), 1);
    gone.get();
}

}  // namespace
}  // namespace platform
