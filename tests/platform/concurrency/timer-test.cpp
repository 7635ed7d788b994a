/*
 * Checks the schedulers and the timer built on them. ManualScheduler runs actions on the calling
 * thread as advance moves its clock, so timing can be checked exactly; LiveScheduler runs them on
 * a thread of its own, so those tests rely on locks and promises. A Timer gives each schedule a
 * generation, and a newer schedule, invalidate or destruction makes the pending one stale.
 */
#include "platform/concurrency/timer.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualScheduler, RunsDueActionsEarliestFirstWhenTheClockMoves) {
    ManualScheduler scheduler;
    std::vector<int> ran;
    scheduler.scheduleAt(scheduler.now() + 3s, [&] { ran.push_back(3); });
    scheduler.scheduleAt(scheduler.now() + 1s, [&] {
        ran.push_back(1);
        // now() must read this action's due time, start + 1s, and not the 2.5s the advance is
        // heading for: 2 then falls at start + 2s, while start + 3.5s would miss this advance.
        scheduler.scheduleAt(scheduler.now() + 1s, [&] { ran.push_back(2); });  // due within the same advance
    });
    auto dropped = scheduler.scheduleAt(scheduler.now() + 2s, [&] { ran.push_back(-1); });
    scheduler.cancel(dropped);
    scheduler.advance(2500ms);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    scheduler.advance(1s);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(Timer, ANewScheduleOrInvalidateSupersedesThePendingAction) {
    auto scheduler = std::make_shared<ManualScheduler>();
    Timer timer(scheduler);
    std::vector<Timer::Generation> fired;
    auto record = [&](Timer::Generation g) { fired.push_back(g); };
    auto first = timer.scheduleOnce(1s, record);
    // Both are due at the same moment, so only the generation passed to record shows which one
    // fired.
    auto second = timer.scheduleOnce(1s, record);
    EXPECT_FALSE(timer.isCurrent(first));
    scheduler->advance(1s);
    EXPECT_EQ(fired, (std::vector<Timer::Generation>{second}));
    timer.scheduleOnce(1s, record);
    timer.invalidate();
    scheduler->advance(5s);
    EXPECT_EQ(fired.size(), 1u);
}

TEST(Timer, RepeatingTicksKeepACadenceUntilInvalidated) {
    auto scheduler = std::make_shared<ManualScheduler>();
    Timer timer(scheduler);
    std::vector<Scheduler::TimePoint> ticks;
    auto start = scheduler->now();
    timer.scheduleRepeating(2s, [&](Timer::Generation) {
        ticks.push_back(scheduler->now());
        // Invalidating from inside the tick must stop the next one, though the 20s advance has
        // room for ten.
        if (ticks.size() == 3) timer.invalidate();
    });
    scheduler->advance(20s);
    // Each tick sees the clock at its own due time, even though a single advance covers them all.
    EXPECT_EQ(ticks, (std::vector<Scheduler::TimePoint>{start + 2s, start + 4s, start + 6s}));
    EXPECT_THROW(timer.scheduleRepeating(0s, [](Timer::Generation) {}), std::invalid_argument);
}

TEST(Timer, DestroyedTimerNeverFires) {
    auto scheduler = std::make_shared<ManualScheduler>();
    // This and the scheduler outlive the timer, so a late action would still be seen.
    bool fired = false;
    {
        Timer timer(scheduler);
        timer.scheduleOnce(1s, [&](Timer::Generation) { fired = true; });
    }
    scheduler->advance(2s);
    EXPECT_FALSE(fired);
}

// An owner that invalidates and checks under its own lock, as the timer's users do,
// never sees a superseded action act, however the live thread interleaves.
TEST(Timer, LateActionsNeverActOnLiveScheduler) {
    auto scheduler = std::make_shared<LiveScheduler>();
    Timer timer(scheduler);
    std::mutex ownerLock;
    int acted = 0, lateActs = 0;
    bool superseded = false;
    for (int round = 0; round < 2000; ++round) {
        {
            std::lock_guard guard(ownerLock);
            superseded = false;
            // Due at once, but the action blocks on ownerLock until this block ends.
            timer.scheduleOnce(0s, [&](Timer::Generation g) {
                std::lock_guard inner(ownerLock);
                // The check has to happen under ownerLock, which invalidate is also called under:
                // the action either finishes before the invalidation or finds its generation
                // stale.
                if (!timer.isCurrent(g)) return;
                ++acted;
                if (superseded) ++lateActs;
            });
        }
        // Yielding on even rounds gives the action a chance to run first; odd rounds go straight
        // on to invalidate, so both orders get tried.
        if (round % 2 == 0) std::this_thread::yield();
        std::lock_guard guard(ownerLock);
        timer.invalidate();
        superseded = true;
    }
    std::promise<void> drained;
    // Queued behind the rounds' actions, so once it has run the counters can be read without the
    // lock.
    scheduler->scheduleAt(scheduler->now(), [&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_EQ(lateActs, 0);
    // How many rounds acted depends on thread timing, so only the ceiling of one per round is
    // checked.
    EXPECT_LE(acted, 2000);
}

TEST(LiveScheduler, RunsActionsInDeadlineOrder) {
    LiveScheduler scheduler;
    std::mutex lock;
    std::vector<int> ran;
    std::promise<void> done;
    auto base = scheduler.now();
    auto record = [&](int n) {
        std::lock_guard guard(lock);
        ran.push_back(n);
        // The third entry wakes the test, which may then read ran without the lock because no
        // further action is pending.
        if (ran.size() == 3) done.set_value();
    };
    // Handed over as 3, 1, 2, so running them in order of arrival would fail.
    scheduler.scheduleAt(base + 30ms, [&] { record(3); });
    scheduler.scheduleAt(base + 10ms, [&] { record(1); });
    scheduler.scheduleAt(base + 20ms, [&] { record(2); });
    auto never = scheduler.scheduleAt(base + 24h, [&] { record(-1); });
    scheduler.cancel(never);
    done.get_future().wait();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// A scheduler nothing has used yet, or one whose only call was a cancel, holds no thread;
// its first action brings one, which the action runs on.
TEST(LiveScheduler, MakesItsThreadWithItsFirstAction) {
    const auto before = testsupport::threadsOfThisProcess();
    {
        LiveScheduler unused;
        // Nothing has been scheduled, so this id matches no action and the call must do nothing.
        unused.cancel(1);
        EXPECT_LE(testsupport::threadsOfThisProcess(), before);
    }
    LiveScheduler scheduler;
    EXPECT_LE(testsupport::threadsOfThisProcess(), before);
    std::promise<std::thread::id> ranOn;
    scheduler.scheduleAt(scheduler.now(), [&] { ranOn.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
    EXPECT_GE(testsupport::threadsOfThisProcess(), before + 1);
}

TEST(LiveScheduler, MayBeLetGoOfByOneOfItsOwnActions) {
    // What a pending action holds is released when the scheduler is gone and its thread ends.
    struct Probe {
        std::promise<void> released;
        ~Probe() { released.set_value(); }
    };
    auto probe = std::make_shared<Probe>();
    auto released = probe->released.get_future();
    auto scheduler = std::make_shared<LiveScheduler>();
    // A day away, so the action never runs here and the probe can only be released by the
    // scheduler dropping it.
    scheduler->scheduleAt(scheduler->now() + 24h, [probe] {});
    probe.reset();
    // The only owner left is this action, so the scheduler ends on its own thread.
    auto* raw = scheduler.get();
    // Arguments are evaluated in no fixed order, so calling now() through scheduler could come
    // after the move has emptied it; raw stays usable either way.
    raw->scheduleAt(raw->now(), [owner = std::move(scheduler)] {});
    released.wait();
}

}  // namespace
}  // namespace platform
