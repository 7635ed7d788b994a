#pragma once
// A view host's frame clock read from a (manual) scheduler, so that timers and animations
// of a test run on one clock.

#include <chrono>
#include <memory>

#include "platform/concurrency/scheduler.hpp"
#include "platform/ui/animation.hpp"

namespace testsupport {

inline double schedulerSeconds(const platform::Scheduler& scheduler) {
    return std::chrono::duration<double>(scheduler.now().time_since_epoch()).count();
}

class SchedulerFrameClock final : public platform::ui::FrameClock {
public:
    explicit SchedulerFrameClock(std::shared_ptr<platform::Scheduler> scheduler) : scheduler_(std::move(scheduler)) {}
    double now() const override { return schedulerSeconds(*scheduler_); }

private:
    std::shared_ptr<platform::Scheduler> scheduler_;
};

}  // namespace testsupport
