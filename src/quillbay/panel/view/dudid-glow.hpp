#pragma once
// The glow halo: a warm light around the collapsed notch body (the housing, widened by the
// recording tab, or the capsule of a screen without one) while the application listens. It
// lives in a click-through floating window of its own, stacked directly below the notch
// panel, and may reach past the top of the screen. The notch panel's controller decides
// whether it exists, where it sits and whether it shows. Main thread only.

#include <functional>
#include <memory>
#include <optional>

#include "platform/concurrency/scheduler.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/path.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/panel/model/panel-motion.hpp"

namespace platform {
class MainQueue;
class MainQueueTimer;
}
namespace platform::ui {
class PanelWindow;
}

namespace quillbay {

class DudidPanel;

// The outline of the body grown by grow points on the left, the right and below, flush with
// the top: the housing (and the recording tab beside it when the body is wider) with square
// top corners and rounded bottom ones. View coordinates, y down.
struct GlowSilhouette {
    std::optional<double> housingWidth;
    double grow = 0;

    platform::ui::Path path(const platform::ui::Rect& rect) const;
    platform::ui::Shape shape() const;
};

// The halo's five layers at the size of its window: the body grown by 60 points left, right
// and down with a housing (on all four sides without one).
struct DudidGlow {
    static constexpr double reach = 60;  // how far the light may go beyond the body

    bool hasDudid = false;
    std::optional<double> housingWidth;

    platform::ui::View body() const;
    bool operator==(const DudidGlow&) const = default;
};

// What the halo's canvas reads: the body's shape and the halo's size.
class GlowLayout final : public platform::ui::ObservableObject {
public:
    explicit GlowLayout(bool hasDudid) : hasDudid_(hasDudid) {}
    bool hasDudid() const { return hasDudid_; }
    const std::optional<double>& housingWidth() const { return housingWidth_; }
    platform::ui::Size size() const { return size_; }
    void setHasDudid(bool value) { assign(hasDudid_, value); }
    void setHousingWidth(std::optional<double> value) { assign(housingWidth_, value); }
    void setSize(platform::ui::Size value) { assign(size_, value); }

private:
    bool hasDudid_;
    std::optional<double> housingWidth_;
    platform::ui::Size size_;
};

class DudidGlowWindow {
public:
    struct Effects {
        platform::MainQueue* queue = nullptr;  // where its timers run
        std::shared_ptr<platform::Scheduler> scheduler;  // their clock
        std::function<bool()> reduceMotion;  // read afresh at every frame

        static Effects live();
    };

    static constexpr double showSeconds = 0.35;
    static constexpr double hideSeconds = 0.2;
    static constexpr double dismissSeconds = 0.45;
    // Breathing: the opacity from 1 down to 0.6 and back, 1.5 s each way.
    static constexpr double breathSeconds = 1.5;
    static constexpr double breathLow = 0.6;
    static constexpr double frameSeconds = 1.0 / 30;  // between the fades' and breath's frames
    static constexpr const char* windowTitle = "Quillbay glow";

    // Hidden (clear, off the screen) until shown; behind is the notch panel it sits below.
    DudidGlowWindow(bool hasDudid, DudidPanel& behind, Effects effects = Effects::live());
    ~DudidGlowWindow();
    DudidGlowWindow(const DudidGlowWindow&) = delete;
    DudidGlowWindow& operator=(const DudidGlowWindow&) = delete;

    // Moves the halo to frame (screen coordinates, y up) for the body's shape: with motion,
    // a change that keeps the top-left corner grows the window to both frames, springs the
    // halo's size and shrinks the window at the motion's settle; any other change is at once.
    void place(const platform::ui::Rect& frame, bool hasDudid, std::optional<double> housingWidth,
               std::optional<Motion::Kind> motion);
    // Fades in below the notch panel (0.35 s) or out (0.2 s).
    void setShown(bool shown);
    // Fades out for good (0.45 s); the window leaves the screen at the end.
    void dismiss();
    // Whether a dismissal's fade has ended (the object may go).
    bool dismissed() const;

    platform::JsonValue diagnostics() const;

    bool isShown() const { return isShown_; }
    bool breathing() const { return breathing_; }
    const platform::ui::Rect& target() const { return target_; }
    bool settlePending() const;
    const GlowLayout& layout() const { return *layout_; }
    platform::ui::PanelWindow& window() { return *panel_; }

private:
    void settleWindow();
    // Starts a fade of the window's opacity to alpha over seconds; done runs at its end.
    void fadeTo(double alpha, double seconds, std::function<void()> done);
    void tick();
    void updateBreath();

    Effects effects_;
    std::shared_ptr<GlowLayout> layout_;
    std::unique_ptr<platform::ui::PanelWindow> panel_;
    DudidPanel& anchor_;
    platform::ui::Rect target_;
    std::unique_ptr<platform::MainQueueTimer> settle_;
    bool settleScheduled_ = false;
    bool isShown_ = false;
    bool dismissing_ = false;
    bool dismissed_ = false;

    // The fade: from, to, its start and length on the scheduler's clock, what runs at its end.
    struct Fade {
        double from = 0;
        double to = 0;
        platform::Scheduler::TimePoint start;
        double seconds = 0;
        std::function<void()> done;
    };
    std::optional<Fade> fade_;
    double fadeAlpha_ = 0;  // the opacity the fades have reached
    bool breathing_ = false;
    platform::Scheduler::TimePoint breathStart_;
    std::unique_ptr<platform::MainQueueTimer> frames_;
    bool framesRunning_ = false;
};

}  // namespace quillbay
