#pragma once
// Whether the user is moving through a window with the keyboard: a Tab press says yes,
// a mouse-button press says no, other keys leave it. Windows show focus rings only
// while it holds, so pointer users never see one. Main thread only.

#include <memory>

#include "platform/ui/input-monitor.hpp"
#include "platform/ui/state.hpp"

namespace quillbay {

class FocusVisibility : public platform::ui::ObservableObject {
public:
    FocusVisibility();
    ~FocusVisibility() override;

    bool keyboard() const { return keyboard_; }
    bool isStarted() const { return monitor_.isInstalled(); }
    // Watches the application's input; a second start keeps the one watch.
    void start();
    // Stops watching; keyboard keeps its value.
    void stop();

    // What the watch does with each input.
    void observe(platform::ui::MonitoredInput input);

private:
    bool keyboard_ = false;
    platform::ui::InputMonitor monitor_;
    // The watch reaches the object through this, so it never outlives it.
    std::shared_ptr<FocusVisibility*> self_;
};

}  // namespace quillbay
