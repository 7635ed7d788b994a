#pragma once
// A scheduler whose actions run on the application's thread from its event loop, woken by
// one of the loop's own timers: for the timers of the main queue (MainQueueTimer), whose
// work waits for the loop anyway, so that a tick does not wake a second thread first.

#include <memory>

#include "platform/concurrency/scheduler.hpp"

namespace platform::ui {

// The process's one, made on first use (on the application's thread). Scheduling and
// cancelling work from any thread; actions run only while the event loop (or processEvents)
// runs, earliest first, and never before their deadline.
std::shared_ptr<Scheduler> loopScheduler();

}  // namespace platform::ui
