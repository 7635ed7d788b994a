#pragma once
// Delayed work: actions run once at a deadline on the scheduler's clock, one at a
// time, unless cancelled first. The live scheduler runs them on a thread of its own,
// made with its first action; the manual one, for tests, runs them when its clock is
// advanced.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Duration = Clock::duration;
    using TaskId = std::uint64_t;

    // A duration given in seconds, to the clock's resolution.
    static Duration seconds(double seconds) {
        return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    }

    virtual ~Scheduler() = default;
    virtual TimePoint now() const = 0;
    // Actions with equal deadlines run in the order they were scheduled.
    virtual TaskId scheduleAt(TimePoint deadline, std::function<void()> action) = 0;
    // Drops an action that has not started; one that is running or done is left alone.
    virtual void cancel(TaskId task) = 0;

    // The process's live scheduler, made on first use.
    static std::shared_ptr<Scheduler> shared();
};

namespace detail {

// Pending actions by (deadline, order of scheduling).
class PendingActions {
public:
    Scheduler::TaskId add(Scheduler::TimePoint deadline, std::function<void()> action);
    void remove(Scheduler::TaskId task);
    bool empty() const { return actions_.empty(); }
    Scheduler::TimePoint earliest() const { return actions_.begin()->first.first; }
    // Takes out the earliest action.
    std::function<void()> takeEarliest();

private:
    std::map<std::pair<Scheduler::TimePoint, Scheduler::TaskId>, std::function<void()>> actions_;
    std::map<Scheduler::TaskId, Scheduler::TimePoint> deadlines_;
    Scheduler::TaskId nextId_ = 1;
};

}  // namespace detail

class LiveScheduler final : public Scheduler {
public:
    LiveScheduler();
    // Drops what is pending and joins the thread; when the last owner lets go inside an
    // action (its captures hold the scheduler), the thread ends once that action returns.
    ~LiveScheduler() override;

    TimePoint now() const override { return Clock::now(); }
    TaskId scheduleAt(TimePoint deadline, std::function<void()> action) override;
    void cancel(TaskId task) override;

private:
    // What the thread works on; it outlives the scheduler when the thread cannot be joined.
    struct Queue {
        std::mutex lock;
        std::condition_variable_any changed;
        detail::PendingActions pending;
    };
    static void work(Queue& queue, std::stop_token stop);

    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::once_flag started_;
    std::jthread worker_;
};

// A clock that stands still until advance() moves it; due actions then run on the
// advancing thread, earliest first, including those that actions schedule meanwhile.
class ManualScheduler final : public Scheduler {
public:
    TimePoint now() const override;
    TaskId scheduleAt(TimePoint deadline, std::function<void()> action) override;
    void cancel(TaskId task) override;
    void advance(Duration by);

private:
    mutable std::mutex lock_;
    TimePoint now_{};
    detail::PendingActions pending_;
};

}  // namespace platform
