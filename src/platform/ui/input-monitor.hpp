#pragma once
// A look at the input the application's own windows receive, before they handle it: key
// presses and mouse-button presses. A monitor never takes an event away from its window.

#include <functional>
#include <memory>

namespace platform::ui {

enum class MonitoredInput {
    tabKey,       // Tab or Shift-Tab pressed
    otherKey,     // any other key pressed
    mouseButton,  // a mouse button (left, right or another) pressed
};

class InputMonitor {
public:
    InputMonitor() = default;
    explicit InputMonitor(std::shared_ptr<void> entry) : entry_(std::move(entry)) {}
    bool isInstalled() const { return entry_ != nullptr; }
    void remove() { entry_.reset(); }

private:
    std::shared_ptr<void> entry_;
};

// Calls observer on the main thread for each such event until the token is released.
[[nodiscard]] InputMonitor monitorInput(std::function<void(MonitoredInput)> observer);
// How many monitors are installed.
int installedInputMonitors();

}  // namespace platform::ui
