/*
 * Keeps delayed actions in one ordered queue and runs them either on a background thread against
 * the steady clock or inside advance() against a clock moved by hand. Both schedulers guard their
 * queue with a mutex and take an action out before running it. They run it with the mutex
 * released, so an action may itself schedule or cancel.
 */
#include "platform/concurrency/scheduler.hpp"

#include <algorithm>

namespace platform {

std::shared_ptr<Scheduler> Scheduler::shared() {
    static auto instance = std::make_shared<LiveScheduler>();
    return instance;
}

Scheduler::TaskId detail::PendingActions::add(Scheduler::TimePoint deadline, std::function<void()> action) {
    auto id = nextId_++;
    // Ids only grow, so they break ties between equal deadlines: ids 1 and 2 due together sort as
    // 1, then 2.
    actions_.emplace(std::pair(deadline, id), std::move(action));
    deadlines_.emplace(id, deadline);
    return id;
}

void detail::PendingActions::remove(Scheduler::TaskId task) {
    auto found = deadlines_.find(task);
    if (found == deadlines_.end()) return;
    actions_.erase(std::pair(found->second, task));
    deadlines_.erase(found);
}

std::function<void()> detail::PendingActions::takeEarliest() {
    auto first = actions_.begin();
    auto action = std::move(first->second);
    // The id is read from the node that first points to, so this must come before that node is
    // erased.
    deadlines_.erase(first->first.second);
    actions_.erase(first);
    return action;
}

LiveScheduler::LiveScheduler() = default;

LiveScheduler::~LiveScheduler() {
    if (!worker_.joinable()) return;
    // Both waits in work() take the stop token, so this wakes a sleeping thread at once.
    worker_.request_stop();
    // Joining from the thread itself would throw; the thread keeps its queue and stops.
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

Scheduler::TaskId LiveScheduler::scheduleAt(TimePoint deadline, std::function<void()> action) {
    TaskId id;
    {
        std::lock_guard guard(queue_->lock);
        id = queue_->pending.add(deadline, std::move(action));
    }
    // The thread comes with the first action: a scheduler made at start that nothing uses yet
    // costs the start no thread.
    std::call_once(started_, [this] { worker_ = std::jthread([queue = queue_](std::stop_token stop) { work(*queue, stop); }); });
    // One is enough, as a single thread waits on this queue.
    queue_->changed.notify_one();
    return id;
}

void LiveScheduler::cancel(TaskId task) {
    {
        std::lock_guard guard(queue_->lock);
        queue_->pending.remove(task);
    }
    // If the cancelled action was the earliest, the thread must stop waiting for its deadline and
    // look at the queue afresh.
    queue_->changed.notify_one();
}

void LiveScheduler::work(Queue& queue, std::stop_token stop) {
    std::unique_lock guard(queue.lock);
    while (!stop.stop_requested()) {
        if (queue.pending.empty()) {
            queue.changed.wait(guard, stop, [&] { return !queue.pending.empty(); });
            continue;
        }
        auto deadline = queue.pending.earliest();
        if (Clock::now() < deadline) {
            // Wakes early when an earlier action arrives or the queue changes.
            queue.changed.wait_until(guard, stop, deadline,
                                     [&] { return queue.pending.empty() || queue.pending.earliest() != deadline; });
            continue;
        }
        auto action = queue.pending.takeEarliest();
        guard.unlock();
        action();
        action = nullptr;  // released before the lock is taken again
        guard.lock();
    }
}

Scheduler::TimePoint ManualScheduler::now() const {
    std::lock_guard guard(lock_);
    return now_;
}

Scheduler::TaskId ManualScheduler::scheduleAt(TimePoint deadline, std::function<void()> action) {
    std::lock_guard guard(lock_);
    return pending_.add(deadline, std::move(action));
}

void ManualScheduler::cancel(TaskId task) {
    std::lock_guard guard(lock_);
    pending_.remove(task);
}

void ManualScheduler::advance(Duration by) {
    std::unique_lock guard(lock_);
    auto target = now_ + by;
    // The queue is read anew each turn: advancing from 0 by 10, an action at 3 that schedules
    // another at 7 sees both run, while one at 12 stays.
    while (!pending_.empty() && pending_.earliest() <= target) {
        // Actions see the clock at their own deadline.
        now_ = std::max(now_, pending_.earliest());
        auto action = pending_.takeEarliest();
        guard.unlock();
        action();
        guard.lock();
    }
    // The loop leaves the clock at the last deadline it ran, so the remainder is added here.
    now_ = target;
}

}  // namespace platform
