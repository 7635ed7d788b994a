/*
 * Puts the pill's face in a floating window and fades that window in and out. A show stores state
 * and anchor, gives the window a fresh face, measures and places it, and starts a fade only if the
 * pill was hidden. Hiding clears the shown flag at once but orders the window out when the fade
 * has run, so the flag tells what was asked for and the window what is still visible. Screens,
 * motion settings, clock and queue come in through Effects and can be replaced there.
 */
#include "quillbay/dictation/view/dictation-pill.hpp"

#include "dictation/pill-placement.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/panel-window.hpp"
#include "platform/ui/reduce-motion.hpp"
#include "platform/ui/screens.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/dictation/view/pill-content.hpp"

namespace quillbay::dictation {

using platform::ui::PanelWindow;
using platform::ui::Rect;

DictationPill::Effects DictationPill::Effects::live() {
    Effects live;
    live.screens = [] {
        std::vector<Rect> frames;
        for (const auto& screen : platform::ui::screens()) frames.push_back(screen.visibleFrame);
        return frames;
    };
    live.reduceMotion = platform::ui::reduceMotion;
    live.blends = platform::ui::compositingManagerRuns;
    live.scheduler = platform::Scheduler::shared();
    live.queue = &platform::MainQueue::shared();
    return live;
}

// The queue is dereferenced here, so Effects must carry one. effects_ and state_ are declared
// before window_ and fade_ and are therefore ready when those are built.
DictationPill::DictationPill(Effects effects)
    : effects_(std::move(effects)),
      window_(std::make_unique<PanelWindow>(PillContent{state_}, Rect(0, 0, 1, 1),
                                            PanelWindow::Options{windowTitle, /*clickThrough*/ true, /*notification*/ true})),
      fade_(std::make_unique<platform::MainQueueTimer>(*effects_.queue, effects_.scheduler)) {}

// Defined here because the header only forward-declares the window and timer types. fade_ is
// destroyed before window_, which its callback uses.
DictationPill::~DictationPill() = default;

void DictationPill::show(const PillState& state, const ::dictation::Anchor& anchor) {
    anchor_ = anchor;
    state_ = state;
    window_->host().environment().set(platform::ui::StandardEnvironment::reduceMotion, effects_.reduceMotion());
    window_->setRoot(PillContent{state_});
    layout();
    if (shown_) return;
    shown_ = true;
    window_->orderFront();
    if (!fades()) {
        // A fade-out still running would go on lowering the alpha of the pill just shown.
        fade_->invalidate();
        window_->setAlpha(1);
        return;
    }
    // fadeTo() takes its starting point from the window's alpha, so this must come first.
    window_->setAlpha(0);
    fadeTo(1);
}

void DictationPill::hide() {
    if (!shown_) return;
    shown_ = false;
    anchor_.reset();
    if (!fades()) {
        fade_->invalidate();
        window_->setAlpha(0);
        window_->orderOut();
        return;
    }
    fadeTo(0);
}

void DictationPill::layout() {
    if (!anchor_) return;
    const platform::ui::Size size = window_->host().sizeThatFits(platform::ui::ProposedSize::infinity());
    // A face that reports no size is not placed: the window keeps its frame.
    if (!(size.width > 0 && size.height > 0)) return;
    const auto origin = ::dictation::PillPlacement::origin(size, *anchor_, effects_.screens());
    window_->setFrame(Rect(origin, size));
}

// Without a compositing manager nothing would blend a partly clear pill with what lies below.
bool DictationPill::fades() const { return !effects_.reduceMotion() && effects_.blends(); }

void DictationPill::fadeTo(double alpha) {
    const double from = window_->alpha();
    const auto start = effects_.scheduler->now();
    // Progress follows the clock, not a frame count: a frame 0.03 s after the start gets t = 0.25
    // even if earlier frames came late.
    fade_->scheduleRepeating(platform::Scheduler::seconds(fadeStep), [this, from, alpha, start] {
        const double t = std::chrono::duration<double>(effects_.scheduler->now() - start).count() / fadeSeconds;
        if (t < 1) {
            window_->setAlpha(from + (alpha - from) * platform::ui::curveValue(platform::ui::UnitCurve::easeInOut, t));
            return;
        }
        fade_->invalidate();
        window_->setAlpha(alpha);
        // A show during the fade-out has taken the pill back.
        if (alpha == 0 && !shown_) window_->orderOut();
    });
}

Rect DictationPill::frame() const { return window_->frame(); }
bool DictationPill::isOnScreen() const { return window_->isVisible(); }
double DictationPill::opacity() const { return window_->alpha(); }

}  // namespace quillbay::dictation
