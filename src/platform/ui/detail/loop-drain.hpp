#pragma once
// The event loop's turn that runs the loop scheduler's actions.

#include <functional>

namespace platform::ui::detail {

// On the loop's thread: runs actions, then, where the loop drains the main queue, the jobs
// they posted there, in the same turn of the loop (another turn, woken for them, would cost
// as much again as the first).
void runThenDrainMainQueue(const std::function<void()>& actions);

}  // namespace platform::ui::detail
