#pragma once
// The harness's hold on what the application asks of the window system: a synthetic
// pointer that every pointer-location read answers while it is set, and timed or counted
// reads of Reduce Motion, windows raised and frames set, all through the view layer's hook
// points. Installed once per process; while the probe is off they only forward.

#include <functional>
#include <optional>

#include "platform/ui/geometry.hpp"

namespace quillbay {

struct PerfPointer {
    // The real pointer, whatever virtualLocation says; set by install().
    static inline std::function<platform::ui::Point()> realLocation;
    // The synthetic pointer (screen coordinates); while set, every read answers it.
    static inline std::optional<platform::ui::Point> virtualLocation;
    // When the synthetic pointer last moved, on the media clock.
    static inline double movedAt = 0;

    // Also keeps the real pointer's window crossings from the application while the
    // synthetic pointer is set: they would say it left a body it is on.
    static void install();
    // Sets the synthetic pointer and stamps movedAt.
    static void moveTo(platform::ui::Point location);
};

struct PerfSwizzles {
    // Each read of Reduce Motion records reduceMotionReads around the real read.
    static void countReduceMotionReads();
    // Each window raised records orderFront around the real call.
    static void timeOrderFront();
    // Each frame set records setFrame around the real call.
    static void timeSetFrame();
};

}  // namespace quillbay
