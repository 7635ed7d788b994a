#pragma once
// The notch panel's window as far as its controller can tell: a view host on a manual clock
// and the state a test reads back.

#include <functional>
#include <memory>
#include <optional>

#include "platform/ui/panel-window.hpp"
#include "platform/ui/host.hpp"
#include "quillbay/panel/view/dudid-panel.hpp"
#include "support/scheduler-frame-clock.hpp"

namespace testsupport {

// The window, as far as the controller can tell.
struct StandInPanelState {
    platform::ui::Rect frame;
    bool visible = false;
    bool key = false;
    bool editing = false;
    bool menu = false;  // a context menu of the window is open
    bool becomesKeyOnlyWhenActive = false;
    bool active = true;
    int framesSet = 0;
    int orderedOut = 0;
    std::optional<platform::ui::Rect> inputRegion;
    std::function<void(bool)> pointerInside;  // the window's enter and leave events
};

class StandInPanel final : public quillbay::DudidPanel {
public:
    StandInPanel(platform::ui::View content, std::shared_ptr<platform::Scheduler> scheduler, StandInPanelState& state)
        : clock_(std::move(scheduler)), host_(std::move(content), {1, 1}, &clock_), state_(state) {}

    platform::ui::ViewHost& host() override { return host_; }
    platform::ui::Rect frame() const override { return state_.frame; }
    void setFrame(const platform::ui::Rect& frame) override {
        state_.frame = frame;
        ++state_.framesSet;
        host_.setSize(frame.size());
    }
    void orderFront() override { state_.visible = true; }
    void orderOut() override {
        state_.visible = false;
        state_.key = false;
        ++state_.orderedOut;
    }
    bool isVisible() const override { return state_.visible; }
    void makeKeyAndOrderFront() override {
        state_.visible = true;
        if (!state_.becomesKeyOnlyWhenActive || state_.active) state_.key = true;
    }
    void resignKey() override {}
    bool isKey() const override { return state_.key; }
    int level() const override { return platform::ui::PanelWindow::floatingLevel; }
    void setInputRegion(std::optional<platform::ui::Rect> region) override { state_.inputRegion = region; }
    void onPointerInside(std::function<void(bool)> observer) override { state_.pointerInside = std::move(observer); }
    bool editingText() override { return state_.key && state_.editing; }
    bool menuShowing() override { return state_.menu; }

private:
    SchedulerFrameClock clock_;
    platform::ui::ViewHost host_;
    StandInPanelState& state_;
};

}  // namespace testsupport
