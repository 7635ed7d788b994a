#pragma once
// One pending action at a time on a scheduler, with a generation counter. Every
// schedule and every invalidate starts a new generation; an action runs with the
// generation it was scheduled in and does nothing once that is stale. An owner that
// invalidates under its own lock and has its action check isCurrent() under the same
// lock knows that a late action can never act on newer state.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/concurrency/scheduler.hpp"

namespace platform {

class Timer {
public:
    using Generation = std::uint64_t;
    using Action = std::function<void(Generation)>;

    explicit Timer(std::shared_ptr<Scheduler> scheduler = Scheduler::shared());
    // Invalidates; an action already running finishes on its own.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Replaces the pending action: runs action once, delay from now.
    Generation scheduleOnce(Scheduler::Duration delay, Action action);
    // Replaces the pending action: runs action every interval (which must be positive),
    // the first time one interval from now. Ticks follow a fixed cadence, never overlap
    // and stop when the generation goes stale.
    Generation scheduleRepeating(Scheduler::Duration interval, Action action);
    // Drops the pending action and starts a new generation.
    Generation invalidate();

    Generation generation() const;
    bool isCurrent(Generation generation) const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace platform
