/*
 * Keeps one set of replaceable callbacks for the process and routes the layer's calls through
 * them. The hook setters fill a slot, and the functions in detail read it afresh at each call, so
 * a change takes effect from the next call on.
 */
#include "platform/ui/hooks.hpp"

namespace platform::ui {

namespace {

struct Slots {
    std::function<Point()> pointerLocation;
    std::function<bool(const std::function<bool()>&)> reduceMotion;
    std::function<void(const std::function<void()>&)> raiseWindow;
    std::function<void(const std::function<void()>&)> setWindowFrame;
    std::function<void(bool, const std::function<void(bool)>&)> pointerCrossing;
};

// Built on first use, so a hook set while another file's statics are being initialised still finds
// its slot ready.
Slots& slots() {
    static Slots instance;
    return instance;
}

}  // namespace

// An empty function takes the hook out again, here and in the setters below.
void hookPointerLocation(std::function<Point()> location) { slots().pointerLocation = std::move(location); }
void hookReduceMotion(std::function<bool(const std::function<bool()>&)> around) { slots().reduceMotion = std::move(around); }
void hookRaiseWindow(std::function<void(const std::function<void()>&)> around) { slots().raiseWindow = std::move(around); }
void hookSetWindowFrame(std::function<void(const std::function<void()>&)> around) {
    slots().setWindowFrame = std::move(around);
}
void hookPointerCrossing(std::function<void(bool, const std::function<void(bool)>&)> around) {
    slots().pointerCrossing = std::move(around);
}

namespace detail {

// Hands out the slot itself, which may be empty: the caller tests it before calling and finds the
// real location itself.
std::function<Point()>& pointerLocationHook() { return slots().pointerLocation; }

bool reduceMotionThroughHook(const std::function<bool()>& real) {
    return slots().reduceMotion ? slots().reduceMotion(real) : real();
}

// With a hook set, real runs only if the hook calls it. The hook runs from its slot, not from a
// copy, so it must not replace itself meanwhile.
void raiseWindowThroughHook(const std::function<void()>& real) {
    if (slots().raiseWindow) {
        slots().raiseWindow(real);
    } else {
        real();
    }
}

void setWindowFrameThroughHook(const std::function<void()>& real) {
    if (slots().setWindowFrame) {
        slots().setWindowFrame(real);
    } else {
        real();
    }
}

// The hook chooses what real is told: given true, it may pass on false, or nothing.
void pointerCrossingThroughHook(bool entered, const std::function<void(bool)>& real) {
    if (slots().pointerCrossing) {
        slots().pointerCrossing(entered, real);
    } else {
        real(entered);
    }
}

}  // namespace detail

}  // namespace platform::ui
