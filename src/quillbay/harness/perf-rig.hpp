#pragma once
// The --perf run's hold on the live application: the library, session and notch panel it
// built, the instruments that watch them, and the logs of every hover call, every open and
// close of the panel and every time the synthetic pointer left the body that holds the
// panel open while the harness meant it to be over it. Main thread only.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/geometry.hpp"
#include "quillbay/harness/perf-instruments.hpp"
#include "quillbay/harness/perf-window.hpp"
#include "quillbay/panel/model/presentation.hpp"

namespace quillbay {
class DudidWindowController;
class Library;
class Session;
}

namespace quillbay::PerfHarness {

class Rig {
public:
    enum class Intent { away, housing, bodyEdge, bodyCenter, leaving };

    struct HoverCall {
        double time;
        bool inside;
        bool fromHarness;
        platform::ui::Point pointer;      // (0, 0) without a synthetic pointer
        platform::ui::Point realPointer;  // (0, 0) without a way to read it
        bool expanded;                    // before the panel handled the call
    };
    struct Transition {
        double time;
        bool expanded;  // the new state
        platform::ui::Point pointer;
        double pointerStillFor;  // seconds since the synthetic pointer last moved
        Intent intent;
        bool duringHarnessCall;  // or the open a harness's hover call left waiting
    };
    struct VetoMiss {
        double time;
        Intent intent;
        platform::ui::Point pointer;
        platform::ui::Rect rect;  // the held body then
    };

    // The controller outlives the rig.
    Rig(std::shared_ptr<Library> library, std::shared_ptr<Session> session, DudidWindowController& controller);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Logs every call of the island view's hover callback, the harness's and the panel's own.
    void wrapHover();
    // Logs every change of the presentation's open state.
    void observeExpanded();
    // One display frame's check of the held body.
    void checkVeto();
    // Where the open body holds the panel open now.
    platform::ui::Rect targetBody() const;

    // The harness's own calls into the island view, marked as such in the hover log.
    void callHover(bool inside);
    void callTab(Presentation::Mode mode);

    // The scenario steps, as a user's pointer would take them.
    // The pointer parked far from the notch.
    void moveAway();
    // The pointer on the collapsed notch, and the panel's hover callback told so.
    void hoverOpen();
    // The pointer in the middle of the open body; returns that body.
    platform::ui::Rect moveToBodyCenter();
    // The pointer 160 points below the body, so that the panel closes.
    void leave(const platform::ui::Rect& body);
    // Until the panel is closed, 3 s at most.
    void waitForCollapse();

    // The recordings cut to [start, start + length] (see PerfHarness::window).
    Window window(double start, double length, double early, double attribution) const;

    // The 1.0 s diagnostics timer (its ticks build the snapshot and drop it); hold keeps it
    // from firing until resume.
    void startDiagnosticsTimer();
    void holdDiagnosticsTimer();
    void resumeDiagnosticsTimer();
    void stopDiagnosticsTimer();
    bool hasDiagnosticsTimer() const { return diagnosticsTimer_ != nullptr; }

    const std::shared_ptr<Library> library;
    const std::shared_ptr<Session> session;
    DudidWindowController& controller;
    PerfFrameRecorder frames;
    PerfRunLoopRecorder runLoop;
    PerfWatchdog watchdog;
    std::unique_ptr<PerfProfiler> profiler;
    const pid_t mainThread;

    std::vector<HoverCall> hoverCalls;
    std::vector<Transition> transitions;
    std::vector<VetoMiss> vetoMisses;
    Intent intent = Intent::away;
    bool harnessCalling = false;
    // A hover call of the harness found the panel's first open waiting for its fonts.
    bool harnessOpenWaiting = false;
    bool lastExpanded;
    bool vetoHeld = true;

private:
    std::shared_ptr<Rig*> self_ = std::make_shared<Rig*>(this);  // held weakly by the callbacks
    long expandedSubscription_ = 0;
    std::unique_ptr<platform::MainQueueTimer> diagnosticsTimer_;
};

std::string_view rawValue(Rig::Intent intent);

// The check of one frame: whether the pointer is where the panel holds itself open (true
// when the check does not apply: collapsed, not meant to be over the body, or no pointer),
// and a miss when it just stopped being so. vetoHeld carries the last frame's answer.
struct VetoCheck {
    bool held;
    bool missed;
};
VetoCheck vetoCheck(bool expanded, Rig::Intent intent, const std::optional<platform::ui::Point>& pointer,
                    const platform::ui::Rect& body, bool vetoHeld);

}  // namespace quillbay::PerfHarness
