#pragma once
// A double tap of the dictation key: a press shorter than maxPress, a pause shorter than
// maxGap, a second press shorter than maxPress. It fires on the second release and starts
// afresh, so a third tap begins a new sequence. A release with no press before it since
// the last release is ignored.

#include "dictation/modifier-event.hpp"

namespace dictation {

class DoubleTapDetector {
public:
    struct State {
        enum class Kind { idle, firstDown, firstUp, secondDown };
        Kind kind = Kind::idle;
        double at = 0;  // the time of the event that entered the state

        static State idle() { return {}; }
        static State firstDown(double at) { return {Kind::firstDown, at}; }
        static State firstUp(double at) { return {Kind::firstUp, at}; }
        static State secondDown(double at) { return {Kind::secondDown, at}; }
        bool operator==(const State&) const = default;
    };

    DoubleTapDetector(double maxPress, double maxGap) : maxPress_(maxPress), maxGap_(maxGap) {}

    // True when the event completes a double tap. Limits are strict: a press or pause of
    // exactly the limit (or a difference that is not a number) is too long.
    bool handle(const ModifierEvent& event);

    const State& state() const { return state_; }

private:
    double maxPress_;
    double maxGap_;
    State state_;
};

}  // namespace dictation
