/*
 * Steps a small state machine by one event at a time, measuring each press and pause from the time
 * stored with the current state.
 */
#include "dictation/double-tap-detector.hpp"

namespace dictation {

bool DoubleTapDetector::handle(const ModifierEvent& event) {
    using Kind = State::Kind;
    const double t = event.time;
    switch (event.kind) {
    case ModifierEvent::Kind::otherKey:
        state_ = State::idle();
        return false;
    case ModifierEvent::Kind::commandDown:
        // With a maxGap of 0.3, a press 0.2 s after the release is the second; at 0.3 s it counts
        // as a new first press.
        if (state_.kind == Kind::firstUp && t - state_.at < maxGap_)
            state_ = State::secondDown(t);
        else
            state_ = State::firstDown(t);
        return false;
    case ModifierEvent::Kind::commandUp:
        if (state_.kind == Kind::firstDown) {
            state_ = t - state_.at < maxPress_ ? State::firstUp(t) : State::idle();
            return false;
        }
        if (state_.kind == Kind::secondDown) {
            const bool tapped = t - state_.at < maxPress_;
            state_ = State::idle();
            return tapped;
        }
        // A release repeated with no press between (XTest clients and some input stacks
        // send two) changes nothing.
        return false;
    }
    return false;
}

}  // namespace dictation
