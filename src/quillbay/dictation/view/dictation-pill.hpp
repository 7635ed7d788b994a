#pragma once
// The dictation pill on the desktop: a floating window beside the caret holding the pill's
// face. It never takes the keyboard and lets every click through, so the field that will
// receive the text keeps the focus. Showing and hiding fade over 0.12 s where a compositing
// manager blends windows; without one, or when the desktop asks for less motion, the pill
// shows and hides at once. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/concurrency/scheduler.hpp"
#include "platform/ui/geometry.hpp"
#include "quillbay/dictation/model/pill-state.hpp"

namespace platform {
class MainQueue;
class MainQueueTimer;
}
namespace platform::ui {
class PanelWindow;
}

namespace quillbay::dictation {

class DictationPill final : public PillSurface {
public:
    struct Effects {
        // The visible frames of the screens, in the system's order.
        std::function<std::vector<platform::ui::Rect>()> screens;
        std::function<bool()> reduceMotion;  // the desktop asks for less motion
        // Whether a compositing manager blends windows with what lies below them.
        std::function<bool()> blends;
        std::shared_ptr<platform::Scheduler> scheduler;  // the fade's clock
        platform::MainQueue* queue = nullptr;  // where the fade's frames run

        static Effects live();
    };

    static constexpr double fadeSeconds = 0.12;
    static constexpr double fadeStep = 1.0 / 60;  // seconds between the fade's frames
    static constexpr const char* windowTitle = "Quillbay Dictation";

    explicit DictationPill(Effects effects = Effects::live());
    ~DictationPill() override;
    DictationPill(const DictationPill&) = delete;
    DictationPill& operator=(const DictationPill&) = delete;

    // Shows the state beside the anchor; when shown already, changes content and place only.
    void show(const PillState& state, const ::dictation::Anchor& anchor) override;
    // Fades out; a show before the fade ends keeps the window on the screen.
    void hide() override;

    // What it shows and where, for the self-check and tests.
    const PillState& state() const { return state_; }
    bool isShown() const { return shown_; }
    const std::optional<::dictation::Anchor>& anchor() const { return anchor_; }
    platform::ui::Rect frame() const;
    bool isOnScreen() const;  // also while it fades out
    double opacity() const;
    platform::ui::PanelWindow& window() { return *window_; }

private:
    void layout();
    bool fades() const;
    void fadeTo(double alpha);

    Effects effects_;
    PillState state_ = PillState::gettingReady();
    std::optional<::dictation::Anchor> anchor_;
    bool shown_ = false;
    std::unique_ptr<platform::ui::PanelWindow> window_;
    std::unique_ptr<platform::MainQueueTimer> fade_;
};

}  // namespace quillbay::dictation
