/*
 * Draws a glowing halo around the housing or the capsule and runs the window that carries it.
 * GlowSilhouette builds the outline, DudidGlow stacks blurred copies of it and cuts out the
 * middle, and glowCanvas() lays that out at the size held in the shared GlowLayout. place() keeps
 * the layout and the window frame in step, with a timer that trims the window after a motion.
 * setShown() and dismiss() start fades, and tick() multiplies fade and breath into the window's
 * alpha.
 */
#include "quillbay/panel/view/dudid-glow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/panel-window.hpp"
#include "platform/ui/reduce-motion.hpp"
#include "quillbay/design/dudid-geometry.hpp"
#include "quillbay/design/dudid-shape.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/panel/view/dudid-panel.hpp"

namespace quillbay {

using platform::JsonValue;
using platform::ui::Color;
using platform::ui::EdgeInsets;
using platform::ui::Path;
using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::View;

namespace {

constexpr double widerThanHousing = 0.01;  // points the body must exceed the housing by
constexpr double tabMaximumWidth = 128;
constexpr double capsuleCorner = 14;
constexpr double rimWidth = 2.5;

// Square top corners, rounded bottom ones of the radius.
Path squareTopped(const Rect& r, double radius) {
    const double k = 0.5523 * 1.1;  // a little fuller than a quarter circle, as continuous corners are
    // The radius is held to half the width and to the height, so the two bottom curves cannot
    // cross: a rectangle 20 wide and 30 high takes at most 10.
    const double rad = std::clamp(radius, 0.0, std::min(r.width / 2, r.height));
    Path p;
    p.moveTo({r.minX(), r.minY()});
    p.lineTo({r.maxX(), r.minY()});
    p.lineTo({r.maxX(), r.maxY() - rad});
    p.cubicTo({r.maxX(), r.maxY() - rad + rad * k}, {r.maxX() - rad + rad * k, r.maxY()}, {r.maxX() - rad, r.maxY()});
    p.lineTo({r.minX() + rad, r.maxY()});
    p.cubicTo({r.minX() + rad - rad * k, r.maxY()}, {r.minX(), r.maxY() - rad + rad * k}, {r.minX(), r.maxY() - rad});
    p.closeSubpath();
    return p;
}

}  // namespace

Path GlowSilhouette::path(const Rect& rect) const {
    const double g = grow;
    const double bottomRadius = 7 + g;
    if (!housingWidth) return squareTopped(rect, bottomRadius);
    // Takes the growth off again to recover the body: g from each side and from the bottom,
    // nothing from the top, which stays flush.
    const Rect inner(rect.x + g, rect.y, rect.width - 2 * g, rect.height - g);
    // A body no wider than the housing has no tab to outline; the small margin absorbs rounding.
    if (inner.width <= *housingWidth + widerThanHousing) return squareTopped(rect, bottomRadius);
    // The housing and the recording tab at the body's right end; both wind the same way,
    // so the non-zero fill is their union.
    Path united = squareTopped(Rect(rect.x, rect.y, *housingWidth + 2 * g, rect.height), bottomRadius);
    // The tab ends at the body's right edge and is at most 128 wide. A body from 10 to 210 puts
    // its left edge at 82, while one from 10 to 100 is narrower than that, so the tab starts at
    // 10.
    const double tabLeft = std::max(inner.minX(), inner.maxX() - tabMaximumWidth);
    // Grown by g at both sides and below, like the housing, so the halo is equally thick around
    // the two.
    const Rect tab(tabLeft - g, inner.y, inner.maxX() - tabLeft + 2 * g, inner.height + g);
    united.addPath(RecordingTabShape{6 + g, 7 + g}.path(tab));
    return united;
}

platform::ui::Shape GlowSilhouette::shape() const {
    // body() calls this on temporaries, so the lambda must own a copy instead of holding this.
    const GlowSilhouette self = *this;
    return platform::ui::Shape::custom([self](const Rect& r) { return self.path(r); });
}

View DudidGlow::body() const {
    const DudidGlow self = *this;
    // The body grown by g: flush with the top beside a housing, all round for the capsule.
    const auto placed = [self](View band, double g) {
        // The view extends past the body by reach, so a band grown by g is padded by what remains;
        // at g = 0 that is the whole reach.
        const double inset = reach - g;
        return band.padding(self.hasDudid ? EdgeInsets{0, inset, inset, inset} : EdgeInsets::all(inset));
    };
    const auto outline = [self](double g) {
        return self.hasDudid ? GlowSilhouette{self.housingWidth, g}.shape() : CapsuleBody{capsuleCorner + g, 0}.shape();
    };
    const auto band = [&](double g, Color colour) { return placed(Fill(outline(g), colour), g); };
    // Layers are painted back to front, and the last erases what the blurred ones left inside the
    // body, so it has to stay last. The compositing group confines that erasing to this stack.
    return platform::ui::ZStack({
                                    band(12, Ink::honey).blur(16).opacity(0.7),
                                    band(6, Ink::honey).blur(7),
                                    band(2, Ink::honey).blur(2),
                                    placed(Stroke(outline(0), Ink::cream, rimWidth), 0).blur(0.5),
                                    // Only light outside the body stays; the panel covers the body.
                                    band(0, Color::black()).blendMode(platform::ui::BlendMode::destinationOut),
                                })
        .compositingGroup()
        .allowsHitTesting(false)
        .accessibilityHidden();
}

namespace {

// The halo at the layout's size, pinned to the window's top-left corner: while the window
// holds two frames the halo grows or shrinks from there.
View glowCanvas(std::shared_ptr<GlowLayout> layout) {
    return platform::ui::Component<std::shared_ptr<GlowLayout>>(
        "GlowCanvas", std::move(layout), [](const std::shared_ptr<GlowLayout>& layout, platform::ui::ViewContext& context) {
            context.observe(*layout);
            // Reading the size through animated() lets a size set inside place()'s withAnimation
            // glide to its new value.
            const double width = context.animated("width", layout->size().width);
            const double height = context.animated("height", layout->size().height);
            return DudidGlow{layout->hasDudid(), layout->housingWidth()}
                .body()
                .frame(width, height)
                .frame(platform::ui::FrameSpec()
                           .maxWidth(std::numeric_limits<double>::infinity())
                           .maxHeight(std::numeric_limits<double>::infinity())
                           .alignment(platform::ui::Alignment::topLeading()));
        });
}

}  // namespace

// Supplies the shared queue, the shared scheduler and the desktop's Reduce Motion query; the
// window takes its clock and timers from whatever Effects it is given.
DudidGlowWindow::Effects DudidGlowWindow::Effects::live() {
    Effects live;
    live.queue = &platform::MainQueue::shared();
    live.scheduler = platform::Scheduler::shared();
    live.reduceMotion = platform::ui::reduceMotion;
    return live;
}

// The parameter is moved from first, so the timers are built from effects_. Members are
// initialized in the order of their declaration, so effects_ must be declared before the timers,
// and layout_ before panel_.
DudidGlowWindow::DudidGlowWindow(bool hasDudid, DudidPanel& behind, Effects effects)
    : effects_(std::move(effects)),
      layout_(std::make_shared<GlowLayout>(hasDudid)),
      panel_(std::make_unique<platform::ui::PanelWindow>(glowCanvas(layout_), Rect{},
                                                         platform::ui::PanelWindow::Options{windowTitle, true})),
      anchor_(behind),
      settle_(std::make_unique<platform::MainQueueTimer>(*effects_.queue, effects_.scheduler)),
      frames_(std::make_unique<platform::MainQueueTimer>(*effects_.queue, effects_.scheduler)) {
    panel_->setAlpha(0);
}

DudidGlowWindow::~DudidGlowWindow() {
    // Both timers' callbacks capture this, so neither may fire once the window is gone.
    settle_->invalidate();
    frames_->invalidate();
}

void DudidGlowWindow::place(const Rect& frame, bool hasDudid, std::optional<double> housingWidth,
                            std::optional<Motion::Kind> motion) {
    const bool sameShape = hasDudid == layout_->hasDudid() && housingWidth == layout_->housingWidth();
    // A repeated call with the same frame and shape returns before the settle timer is touched, so
    // a motion in progress is not prolonged.
    if (frame == target_ && sameShape) return;
    const Rect current = panel_->frame();
    // The canvas is pinned to this corner, so a halo can spring between two frames only if both
    // share it.
    const bool keepsAnchor = sameShape && frame.minX() == current.minX() && frame.maxY() == current.maxY();
    // settleWindow() reads target_ when it fires, so an older timer would trim the window to the
    // new frame while the halo is still moving.
    settle_->invalidate();
    settleScheduled_ = false;
    target_ = frame;
    if (motion && keepsAnchor && isShown_ && !effects_.reduceMotion()) {
        // The window holds both sizes while the halo springs, and is cut to the target once
        // the motion has settled.
        const Rect both = current.united(frame);
        // Shrinking from 300 to 200 wide keeps the window at 300 for now; growing from 200 to 300
        // widens it at once, before the halo gets there.
        if (both != current) panel_->setFrame(both);
        const double response = Motion::tuning(Motion::preset, *motion).height.duration;
        panel_->host().withAnimation(platform::ui::Animation::spring(response, 1.0, 0),
                                     [&] { layout_->setSize(frame.size()); });
        settleScheduled_ = true;
        settle_->scheduleOnce(platform::Scheduler::seconds(Motion::settle(*motion)), [this] { settleWindow(); });
        return;
    }
    // A new shape, a moved corner, a hidden halo, Reduce Motion or a call without a motion ends
    // here: shape and size change in one transaction and the window goes straight to its frame.
    panel_->host().withTransaction(platform::ui::Transaction{std::nullopt, true}, [&] {
        layout_->setHasDudid(hasDudid);
        layout_->setHousingWidth(housingWidth);
        layout_->setSize(frame.size());
    });
    if (current != frame) panel_->setFrame(frame);
}

void DudidGlowWindow::settleWindow() {
    settleScheduled_ = false;
    if (panel_->frame() != target_) panel_->setFrame(target_);
}

bool DudidGlowWindow::settlePending() const { return settleScheduled_; }

void DudidGlowWindow::setShown(bool shown) {
    // Once dismiss() has begun, later calls are ignored, so nothing can bring the window back up
    // during its last fade.
    if (shown == isShown_ || dismissing_) return;
    isShown_ = shown;
    if (shown) {
        panel_->orderFront();
        // Directly below the notch panel when that is on the screen.
        if (platform::ui::PanelWindow* anchor = anchor_.floatingWindow(); anchor && anchor_.isVisible()) panel_->orderBelow(*anchor);
        // Runs ahead of the fade so that breathing_ is already right at the first tick.
        updateBreath();
        fadeTo(1, showSeconds, {});
        return;
    }
    fadeTo(0, hideSeconds, [this] {
        // A show since the fade began keeps the window up.
        if (isShown_) return;
        panel_->orderOut();
        breathing_ = false;
    });
}

void DudidGlowWindow::dismiss() {
    // With isShown_ false, tick() stops the frame timer when this fade ends; dismissed() turns
    // true only at that point, not at the call.
    isShown_ = false;
    dismissing_ = true;
    settle_->invalidate();
    settleScheduled_ = false;
    fadeTo(0, dismissSeconds, [this] {
        panel_->orderOut();
        breathing_ = false;
        dismissed_ = true;
    });
}

bool DudidGlowWindow::dismissed() const { return dismissed_; }

void DudidGlowWindow::fadeTo(double alpha, double seconds, std::function<void()> done) {
    // Starts from the present fade level, so a show that interrupts a hide at 0.4 rises from 0.4.
    // Replacing the record also discards the older fade's done, so an interrupted hide does not
    // order the window out.
    fade_ = Fade{fadeAlpha_, alpha, effects_.scheduler->now(), seconds, std::move(done)};
    // One repeating timer serves fades and breath; if it is running, its next tick picks up the
    // new fade.
    if (framesRunning_) return;
    framesRunning_ = true;
    frames_->scheduleRepeating(platform::Scheduler::seconds(frameSeconds), [this] { tick(); });
}

void DudidGlowWindow::tick() {
    const auto now = effects_.scheduler->now();
    if (fade_) {
        const double t = std::chrono::duration<double>(now - fade_->start).count() / fade_->seconds;
        if (t >= 1) {
            fadeAlpha_ = fade_->to;
            // Moved out and cleared before the call, so a callback that starts another fade would
            // not have it wiped afterwards.
            auto done = std::move(fade_->done);
            fade_.reset();
            if (done) done();
        } else {
            fadeAlpha_ = fade_->from + (fade_->to - fade_->from) * platform::ui::curveValue(platform::ui::UnitCurve::easeInOut, t);
        }
    }
    // Asked again on each frame, which is how a change of Reduce Motion takes effect while the
    // halo is up.
    updateBreath();
    double breath = 1;
    if (breathing_) {
        // 1 → 0.6 → 1 every three seconds, eased both ways.
        const double phase = std::fmod(std::chrono::duration<double>(now - breathStart_).count(), 2 * breathSeconds) / breathSeconds;
        const double down = phase <= 1 ? phase : 2 - phase;
        breath = 1 - (1 - breathLow) * platform::ui::curveValue(platform::ui::UnitCurve::easeInOut, down);
    }
    // The factors are independent: half faded in at the deepest breath gives 0.5 × 0.6 = 0.3.
    const double alpha = fadeAlpha_ * breath;
    if (panel_->alpha() != alpha) panel_->setAlpha(alpha);
    // While shown the frames go on: the breath, and a change of Reduce Motion either way.
    if (!fade_ && !isShown_) {
        // Reached after the hiding fade and its done have finished; clearing the flag lets the
        // next fadeTo() start the timer again.
        frames_->invalidate();
        framesRunning_ = false;
    }
}

void DudidGlowWindow::updateBreath() {
    if (!isShown_ || effects_.reduceMotion()) {
        breathing_ = false;
        return;
    }
    if (breathing_) return;  // a breath already running is not restarted
    breathing_ = true;
    // A breath begins at phase 0, where its factor is 1, so starting one causes no jump in
    // brightness.
    breathStart_ = effects_.scheduler->now();
}

JsonValue DudidGlowWindow::diagnostics() const {
    // The two frames can differ while a settle is pending, since the window then still covers both
    // the old and the new size.
    return JsonValue::object({
        {"shown", JsonValue::boolean(isShown_)},
        {"frame", rectDict(panel_->frame())},
        {"target_frame", rectDict(target_)},
        {"level", JsonValue::integer(panel_->level())},
        {"ignores_mouse_events", JsonValue::boolean(panel_->clickThrough())},
        {"breathing", JsonValue::boolean(breathing_)},
    });
}

}  // namespace quillbay
