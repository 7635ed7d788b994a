/*
 * Drives the live panel with a synthetic pointer and logs how the panel answers. A scenario step
 * sets intent and moves PerfPointer; the wrapped hover callback, the presentation observer and the
 * per-frame checkVeto then append entries that copy that state. harnessCalling and
 * harnessOpenWaiting carry across those calls whether the harness caused an event. The fields have
 * no lock, so everything stays on the main thread. The callbacks hold self_ weakly, so one that
 * fires after the rig has gone skips its logging.
 */
#include "quillbay/harness/perf-rig.hpp"

#include <utility>

#include <sys/syscall.h>
#include <unistd.h>

#include "quillbay/harness/perf-harness.hpp"
#include "quillbay/harness/perf-pointer.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/program/perf-probe.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/shell/diagnostics.hpp"
#include "quillbay/shell/dudid-window-controller.hpp"

namespace quillbay::PerfHarness {

namespace {

constexpr double watchdogInterval = 0.008;
constexpr double stallThreshold = 0.010;
constexpr double diagnosticsSeconds = 1.0;

double now() { return PerfProbe::mediaTime(); }

platform::ui::Point syntheticPointer() { return PerfPointer::virtualLocation.value_or(platform::ui::Point{0, 0}); }

}  // namespace

std::string_view rawValue(Rig::Intent intent) {
    switch (intent) {
    case Rig::Intent::away: return "away";
    case Rig::Intent::housing: return "housing";
    case Rig::Intent::bodyEdge: return "body-edge";
    case Rig::Intent::bodyCenter: return "body-center";
    case Rig::Intent::leaving: return "leaving";
    }
    return {};
}

// held starts true, so a frame the check does not apply to re-arms it, and a miss is reported only
// on the frame that turns true into false. With a body from x 100 to 300 and the pointer at x 300,
// the first frame gives held false and missed true; the next one, with vetoHeld now false, gives
// missed false.
VetoCheck vetoCheck(bool expanded, Rig::Intent intent, const std::optional<platform::ui::Point>& pointer,
                    const platform::ui::Rect& body, bool vetoHeld) {
    bool held = true;
    const bool over = intent == Rig::Intent::housing || intent == Rig::Intent::bodyEdge || intent == Rig::Intent::bodyCenter;
    // Left and bottom edges inside, right and top edges outside.
    if (expanded && over && pointer) held = body.contains(*pointer);
    return {held, !held && vetoHeld};
}

// mainThread is the id of the thread that constructs the rig. lastExpanded starts from the present
// state, so a first notification without a change is not logged.
Rig::Rig(std::shared_ptr<Library> library, std::shared_ptr<Session> session, DudidWindowController& controller)
    : library(std::move(library)),
      session(std::move(session)),
      controller(controller),
      watchdog(watchdogInterval, stallThreshold, platform::MainQueue::shared()),
      mainThread(static_cast<pid_t>(::syscall(SYS_gettid))),
      lastExpanded(controller.presentation().expanded()) {}

Rig::~Rig() {
    // Expires the weak pointers first: the wrapped hover callback stays in the controller and from
    // here on only forwards.
    self_.reset();
    if (expandedSubscription_) controller.presentation().unsubscribe(expandedSubscription_);
}

void Rig::wrapHover() {
    auto& onHover = controller.islandCallbacks().onHover;
    // Keeps the earlier callback as previous and calls it whether or not the rig lives. Wrapping
    // twice would log each call twice.
    onHover = [weak = std::weak_ptr<Rig*>(self_), previous = onHover](bool inside) {
        if (auto self = weak.lock()) {
            Rig& rig = **self;
            const bool expanded = rig.controller.presentation().expanded();
            const platform::ui::Point real = PerfPointer::realLocation ? PerfPointer::realLocation() : platform::ui::Point{0, 0};
            rig.hoverCalls.push_back({now(), inside, rig.harnessCalling, syntheticPointer(), real, expanded});
        }
        if (previous) previous(inside);
    };
}

void Rig::observeExpanded() {
    // The model tells its observers after a change, so the rig compares with its own copy.
    expandedSubscription_ = controller.presentation().subscribe([weak = std::weak_ptr<Rig*>(self_)] {
        auto self = weak.lock();
        if (!self) return;
        Rig& rig = **self;
        if (rig.controller.presentation().expanded() == rig.lastExpanded) return;
        rig.lastExpanded = !rig.lastExpanded;
        const double t = now();
        // An open that comes after callHover returned still counts as asked for, once: exchange
        // clears the flag. A close does not reach the exchange.
        const bool asked = rig.harnessCalling || (rig.lastExpanded && std::exchange(rig.harnessOpenWaiting, false));
        rig.transitions.push_back({t, rig.lastExpanded, syntheticPointer(), t - PerfPointer::movedAt, rig.intent, asked});
    });
}

platform::ui::Rect Rig::targetBody() const { return heldBody(controller.panel().frame(), controller.presentation()); }

void Rig::checkVeto() {
    const VetoCheck check = vetoCheck(controller.presentation().expanded(), intent, PerfPointer::virtualLocation, targetBody(), vetoHeld);
    if (check.missed) vetoMisses.push_back({now(), intent, syntheticPointer(), targetBody()});
    vetoHeld = check.held;
}

void Rig::callHover(bool inside) {
    harnessCalling = true;
    if (const auto& onHover = controller.islandCallbacks().onHover) onHover(inside);
    harnessCalling = false;
    // The callback returned without opening the panel, so the next open is credited to this call;
    // callHover(false) clears the mark.
    harnessOpenWaiting = inside && !controller.presentation().expanded();
}

void Rig::callTab(Presentation::Mode mode) {
    harnessCalling = true;
    if (const auto& onTab = controller.islandCallbacks().onTab) onTab(mode);
    harnessCalling = false;
}

void Rig::moveAway() {
    intent = Intent::away;
    PerfPointer::moveTo(awayPoint(controller.geometry()));
}

void Rig::hoverOpen() {
    const platform::ui::Rect housing = collapsedBodyRect(controller.geometry());
    PerfPointer::moveTo({housing.midX(), housing.midY()});
    // Set before callHover, because an open inside that call copies intent into its transition.
    intent = Intent::housing;
    callHover(true);
}

platform::ui::Rect Rig::moveToBodyCenter() {
    const platform::ui::Rect body = targetBody();
    PerfPointer::moveTo({body.midX(), body.midY()});
    intent = Intent::bodyCenter;
    return body;
}

void Rig::leave(const platform::ui::Rect& body) {
    intent = Intent::leaving;
    // y grows upward: a body with minY 900 puts the pointer at y 740.
    PerfPointer::moveTo({body.midX(), body.minY() - 160});
}

// Sleeps in 5 ms slices that run the event loop, so the panel's own work goes on meanwhile. Gives
// up silently after 3 s.
void Rig::waitForCollapse() {
    const double start = now();
    while (controller.presentation().expanded() && now() <= start + 3.0) sleep(0.005);
}

Window Rig::window(double start, double length, double early, double attribution) const {
    const std::vector<PerfWatchdog::Latency> latencies = watchdog.latencies();
    const std::vector<PerfStackSample> stacks = watchdog.stacks();
    const std::vector<PerfStackSample> profile = profiler ? profiler->samples() : std::vector<PerfStackSample>{};
    Recordings recordings;
    recordings.frames = frames.timestamps;
    recordings.refreshInterval = frames.refreshInterval;
    recordings.turns = runLoop.spans;
    recordings.latencies = latencies;
    recordings.stacks = stacks;
    recordings.profile = profile;
    recordings.events = PerfProbe::events();
    recordings.clocks = frames.clocks;
    return PerfHarness::window(recordings, start, length, early, attribution);
}

void Rig::startDiagnosticsTimer() {
    diagnosticsTimer_ = std::make_unique<platform::MainQueueTimer>();
    resumeDiagnosticsTimer();
}

void Rig::holdDiagnosticsTimer() {
    // Keeps the timer object, so resumeDiagnosticsTimer can schedule it again; without one, both
    // do nothing.
    if (diagnosticsTimer_) diagnosticsTimer_->invalidate();
}

void Rig::resumeDiagnosticsTimer() {
    if (!diagnosticsTimer_) return;
    // The application's own timer builds the same snapshot every second; the harness drops it.
    diagnosticsTimer_->scheduleRepeating(platform::Scheduler::seconds(diagnosticsSeconds), [weak = std::weak_ptr<Rig*>(self_)] {
        static const shell::DiagnosticsFacts facts = shell::DiagnosticsFacts::live();
        if (auto self = weak.lock()) (void)shell::Diagnostics::snapshot((*self)->session.get(), &(*self)->controller, facts);
    });
}

void Rig::stopDiagnosticsTimer() { diagnosticsTimer_.reset(); }

}  // namespace quillbay::PerfHarness
