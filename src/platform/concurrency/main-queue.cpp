/*
 * Hands work from any thread to the one that drains the queue. Posting appends under the lock,
 * then notifies sleepers and calls the wake handler; the run methods first claim the calling
 * thread as the main one, then take jobs out under the lock and run them outside it. The timer
 * builds on this: its scheduler callback only posts, and the posted job checks its generation
 * before acting.
 */
#include "platform/concurrency/main-queue.hpp"

#include <utility>

namespace platform {

MainQueue::MainQueue() : mainThread_(std::this_thread::get_id()) {}

MainQueue& MainQueue::shared() {
    // Never destroyed: threads nobody joins (a look for installed apps, a model load) may post
    // into it while the process ends, after the statics are gone.
    static MainQueue* queue = new MainQueue;
    return *queue;
}

void MainQueue::post(std::function<void()> job) {
    // Copied under the lock and called after it is released, so the handler may itself use the
    // queue, and replacing it meanwhile cannot destroy the one being called.
    std::shared_ptr<std::function<void()>> wake;
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
        wake = wake_;
    }
    posted_.notify_all();
    if (wake && *wake) (*wake)();
}

void MainQueue::postAfter(Scheduler::Duration delay, std::function<void()> job,
                          const std::shared_ptr<Scheduler>& scheduler) {
    // The callback holds a bare pointer to this queue, so the queue must outlive the delay.
    scheduler->scheduleAt(scheduler->now() + delay, [this, job = std::move(job)]() mutable { post(std::move(job)); });
}

bool MainQueue::isCurrent() const {
    std::lock_guard guard(lock_);
    return mainThread_ == std::this_thread::get_id();
}

void MainQueue::becomeCurrent() {
    std::lock_guard guard(lock_);
    mainThread_ = std::this_thread::get_id();
}

bool MainQueue::runOne(std::chrono::steady_clock::time_point deadline) {
    std::function<void()> job;
    {
        std::unique_lock guard(lock_);
        // The predicate is tested before the time, so a queued job is taken even once the deadline
        // has passed; false means the queue was still empty then.
        if (!posted_.wait_until(guard, deadline, [this] { return !jobs_.empty(); })) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    // Runs with the lock released, so a job may post more or drain the queue itself.
    job();
    return true;
}

std::size_t MainQueue::runFor(double seconds) {
    becomeCurrent();
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    std::size_t ran = 0;
    while (runOne(deadline)) ++ran;
    return ran;
}

bool MainQueue::runUntil(const std::function<bool()>& done, double seconds) {
    becomeCurrent();
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    while (!done()) {
        // Asked once more, as the condition may have come true while this thread slept.
        if (!runOne(deadline)) return done();
    }
    return true;
}

std::size_t MainQueue::runPending() {
    becomeCurrent();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(lock_);
        // Jobs posted by the batch land in the emptied queue and wait for the next drain: with two
        // queued that each post one, this returns 2 and leaves 2.
        batch.swap(jobs_);
    }
    for (auto& job : batch) job();
    return batch.size();
}

void MainQueue::setWakeHandler(std::function<void()> wake) {
    std::lock_guard guard(lock_);
    wake_ = std::make_shared<std::function<void()>>(std::move(wake));
}

// Held strongly by the timer object alone; posted jobs keep weak references, so they find nothing
// once it is gone.
struct MainQueueTimer::State {
    explicit State(std::shared_ptr<Scheduler> scheduler) : timer(std::move(scheduler)) {}
    Timer timer;
};

MainQueueTimer::MainQueueTimer(MainQueue& queue, std::shared_ptr<Scheduler> scheduler)
    : queue_(queue), state_(std::make_shared<State>(std::move(scheduler))) {}

MainQueueTimer::~MainQueueTimer() { state_->timer.invalidate(); }

Timer::Action MainQueueTimer::onMainQueue(std::function<void()> action) {
    // Shared, so that each tick of a repeating timer runs the same action object, keeping whatever
    // state it holds.
    auto shared = std::make_shared<std::function<void()>>(std::move(action));
    std::weak_ptr<State> weak = state_;
    MainQueue* queue = &queue_;
    return [queue, weak, shared](Timer::Generation generation) {
        // If generation 1 is posted and a new schedule makes 2 current before the queue drains,
        // the job for 1 fails the check and does nothing.
        queue->post([weak, shared, generation] {
            // Both the check and every invalidate happen on the main thread, so a stale
            // action can never run after the schedule that replaced it.
            auto state = weak.lock();
            if (state && state->timer.isCurrent(generation)) (*shared)();
        });
    };
}

void MainQueueTimer::scheduleOnce(Scheduler::Duration delay, std::function<void()> action) {
    state_->timer.scheduleOnce(delay, onMainQueue(std::move(action)));
}

void MainQueueTimer::scheduleRepeating(Scheduler::Duration interval, std::function<void()> action) {
    state_->timer.scheduleRepeating(interval, onMainQueue(std::move(action)));
}

void MainQueueTimer::invalidate() { state_->timer.invalidate(); }

}  // namespace platform
