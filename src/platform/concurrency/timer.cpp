/*
 * Keeps one pending task on a scheduler and numbers every schedule and invalidate, so that a task
 * firing late can tell it was replaced. The state sits in a core that scheduled tasks hold only
 * weakly: once the timer is gone, they find no core and do nothing. A repeating timer schedules
 * each next tick from the tick before it.
 */
#include "platform/concurrency/timer.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>

namespace platform {

namespace {

// now + delay, held within the clock's range.
Scheduler::TimePoint deadlineAfter(Scheduler::TimePoint now, Scheduler::Duration delay) {
    // Comparing with the room left avoids an overflow in the sum: with 5 units left, a delay of 4
    // is added, one of 5 or more gives the maximum.
    auto headroom = Scheduler::TimePoint::max() - now;
    return delay < headroom ? now + delay : Scheduler::TimePoint::max();
}

}  // namespace

struct Timer::Core : std::enable_shared_from_this<Core> {
    explicit Core(std::shared_ptr<Scheduler> scheduler) : scheduler(std::move(scheduler)) {}

    // Caller holds lock.
    Generation invalidateLocked() {
        if (task) scheduler->cancel(*task);
        task.reset();
        return ++generation;
    }

    // Caller holds lock.
    void scheduleLocked(Generation current, Scheduler::TimePoint deadline, std::optional<Scheduler::Duration> interval,
                        std::shared_ptr<Action> action) {
        std::weak_ptr<Core> weak = weak_from_this();
        task = scheduler->scheduleAt(deadline, [weak, current, deadline, interval, action] {
            auto core = weak.lock();
            // The lock is free again when the action runs, so the action may reschedule or
            // invalidate its own timer. The strong pointer keeps the core until the action ends.
            if (!core || !core->isCurrent(current)) return;
            (*action)(current);
            if (!interval) return;
            std::lock_guard guard(core->lock);
            // Checked again, as the action may have ended this generation. The next deadline
            // counts from the last deadline, not from now: with a 10 ms interval, a tick due at
            // 100 that ends at 107 is followed by one due at 110.
            if (core->generation == current) core->scheduleLocked(current, deadlineAfter(deadline, *interval), interval, action);
        });
    }

    bool isCurrent(Generation candidate) {
        std::lock_guard guard(lock);
        return generation == candidate;
    }

    std::shared_ptr<Scheduler> scheduler;
    std::mutex lock;
    Generation generation = 0;
    std::optional<Scheduler::TaskId> task;
};

Timer::Timer(std::shared_ptr<Scheduler> scheduler) : core_(std::make_shared<Core>(std::move(scheduler))) {}

Timer::~Timer() { invalidate(); }

Timer::Generation Timer::scheduleOnce(Scheduler::Duration delay, Action action) {
    std::lock_guard guard(core_->lock);
    auto current = core_->invalidateLocked();
    core_->scheduleLocked(current, deadlineAfter(core_->scheduler->now(), delay), std::nullopt,
                          std::make_shared<Action>(std::move(action)));
    return current;
}

Timer::Generation Timer::scheduleRepeating(Scheduler::Duration interval, Action action) {
    if (interval <= Scheduler::Duration::zero()) throw std::invalid_argument("A repeating timer needs a positive interval.");
    std::lock_guard guard(core_->lock);
    auto current = core_->invalidateLocked();
    core_->scheduleLocked(current, deadlineAfter(core_->scheduler->now(), interval), interval,
                          std::make_shared<Action>(std::move(action)));
    return current;
}

Timer::Generation Timer::invalidate() {
    std::lock_guard guard(core_->lock);
    return core_->invalidateLocked();
}

Timer::Generation Timer::generation() const {
    std::lock_guard guard(core_->lock);
    return core_->generation;
}

bool Timer::isCurrent(Generation generation) const { return core_->isCurrent(generation); }

}  // namespace platform
