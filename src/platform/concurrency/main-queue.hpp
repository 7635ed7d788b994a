#pragma once
// The work of the process's main thread: jobs posted from any thread run one at a time,
// in the order posted, on the thread that drains the queue. The application's event loop
// drains it; tests pump it themselves.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/concurrency/scheduler.hpp"
#include "platform/concurrency/timer.hpp"

namespace platform {

class MainQueue {
public:
    // The constructing thread is the main thread until another thread drains the queue.
    MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // The process's queue, made on first use; the application touches it first on its main thread.
    static MainQueue& shared();

    // Queues a job and returns at once; the wake handler, when set, is told.
    void post(std::function<void()> job);
    // Posts job once delay has passed on the scheduler's clock.
    void postAfter(Scheduler::Duration delay, std::function<void()> job,
                   const std::shared_ptr<Scheduler>& scheduler = Scheduler::shared());
    // Whether the caller is the main thread.
    bool isCurrent() const;

    // Runs jobs as they arrive until seconds have passed on the steady clock: one slice
    // of a run loop. Returns the number of jobs run.
    std::size_t runFor(double seconds);
    // Runs jobs until done() holds (checked after each job and at the start) or seconds
    // have passed; returns done().
    bool runUntil(const std::function<bool()>& done, double seconds);
    // Runs the jobs queued now, not those they post. Returns the number run.
    std::size_t runPending();

    // Called, on the posting thread, after every post: an event loop that sleeps uses it
    // to wake and drain the queue.
    void setWakeHandler(std::function<void()> wake);

private:
    bool runOne(std::chrono::steady_clock::time_point deadline);
    void becomeCurrent();

    mutable std::mutex lock_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> jobs_;
    std::thread::id mainThread_;
    std::shared_ptr<std::function<void()>> wake_;
};

// A timer whose actions run on a main queue: the scheduler's thread only posts them, and a
// posted action that a newer schedule or an invalidate has made stale does nothing. Used
// from the main thread.
class MainQueueTimer {
public:
    explicit MainQueueTimer(MainQueue& queue = MainQueue::shared(),
                            std::shared_ptr<Scheduler> scheduler = Scheduler::shared());
    ~MainQueueTimer();
    MainQueueTimer(const MainQueueTimer&) = delete;
    MainQueueTimer& operator=(const MainQueueTimer&) = delete;

    void scheduleOnce(Scheduler::Duration delay, std::function<void()> action);
    // The first tick one interval from now; interval must be positive.
    void scheduleRepeating(Scheduler::Duration interval, std::function<void()> action);
    void invalidate();

private:
    struct State;
    Timer::Action onMainQueue(std::function<void()> action);

    MainQueue& queue_;
    std::shared_ptr<State> state_;
};

}  // namespace platform
