/*
 * Drives a queue that takes jobs from any thread and runs them on the thread that drains it, here
 * the one that created it. Timers sit on top: a manual clock makes an action due, which posts a
 * job, and the action runs only when the queue is drained. Advancing the clock and draining are
 * therefore separate steps, and the tests replace, invalidate or destroy a timer between them.
 */
#include "platform/concurrency/main-queue.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(MainQueue, JobsFromAnyThreadRunInOrderOnTheThreadThatDrains) {
    MainQueue queue;
    EXPECT_TRUE(queue.isCurrent());
    std::vector<int> ran;
    std::atomic<bool> onMain = true;
    std::thread poster([&] {
        EXPECT_FALSE(queue.isCurrent());
        for (int i = 0; i < 100; ++i) queue.post([&, i] {
            ran.push_back(i);
            if (!queue.isCurrent()) onMain = false;
        });
    });
    // Both the jobs and this condition run on the draining thread, so ran needs no lock. The 10 is
    // a limit in seconds, not a pause.
    EXPECT_TRUE(queue.runUntil([&] { return ran.size() == 100; }, 10));
    poster.join();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[std::size_t(i)], i);
    EXPECT_TRUE(onMain);

    // A slice runs what arrives within it and gives up at its end.
    queue.post([&] { queue.post([&] { ran.push_back(-1); }); });
    // Counts both jobs: the outer one and the one it posts while the slice is running.
    EXPECT_EQ(queue.runFor(0.05), 2u);
    EXPECT_EQ(ran.back(), -1);
    EXPECT_FALSE(queue.runUntil([] { return false; }, 0.01));

    // runPending leaves what the pending jobs post for the next turn.
    queue.post([&] { queue.post([&] { ran.push_back(-2); }); });
    // Only the outer job runs in this turn, so the last entry is still the -1 from before.
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(ran.back(), -1);
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(ran.back(), -2);
}

TEST(MainQueue, TheWakeHandlerHearsEveryPost) {
    MainQueue queue;
    int wakes = 0;
    queue.setWakeHandler([&] { ++wakes; });
    queue.post([] {});
    queue.post([] {});
    EXPECT_EQ(wakes, 2);
}

TEST(MainQueueTimer, ActionsRunOnTheQueueAndStaleOnesNever) {
    MainQueue queue;
    auto scheduler = std::make_shared<ManualScheduler>();
    MainQueueTimer timer(queue, scheduler);
    std::vector<int> ran;
    timer.scheduleOnce(1s, [&] { ran.push_back(1); });
    scheduler->advance(1s);
    EXPECT_TRUE(ran.empty());  // posted, not run
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(ran, std::vector<int>{1});

    // Posted but not yet run when a new schedule replaces it: the old action must not run.
    timer.scheduleOnce(1s, [&] { ran.push_back(2); });
    scheduler->advance(1s);
    timer.scheduleOnce(1s, [&] { ran.push_back(3); });
    // Action 2 is already in the queue here, and action 3 is not due until the clock moves another
    // second.
    queue.runPending();
    EXPECT_EQ(ran, std::vector<int>{1});
    scheduler->advance(1s);
    queue.runPending();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));

    timer.scheduleRepeating(1s, [&] { ran.push_back(4); });
    // One advance over three periods posts three actions, one for each second passed.
    scheduler->advance(3s);
    queue.runPending();
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 4, 4, 4}));
    scheduler->advance(1s);
    // The fifth action has been posted but not run, so ran stays at 5 entries: 1, 3, 4, 4, 4.
    timer.invalidate();
    queue.runPending();
    EXPECT_EQ(ran.size(), 5u);
}

TEST(MainQueueTimer, AnActionPostedAfterTheTimerIsGoneDoesNothing) {
    MainQueue queue;
    auto scheduler = std::make_shared<ManualScheduler>();
    bool ran = false;
    {
        MainQueueTimer timer(queue, scheduler);
        timer.scheduleOnce(1s, [&] { ran = true; });
        scheduler->advance(1s);
    }
    // The job outlived its timer in the queue and must notice that when it runs.
    queue.runPending();
    EXPECT_FALSE(ran);

    // This delay belongs to no timer object: nothing is posted after 1 s, one job after 1 + 1 = 2
    // s.
    queue.postAfter(2s, [&] { ran = true; }, scheduler);
    scheduler->advance(1s);
    EXPECT_EQ(queue.runPending(), 0u);
    scheduler->advance(1s);
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace platform
