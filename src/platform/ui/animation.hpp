#pragma once
// Motion: unit curves, springs and animations built from them, the frame clock that
// drives them (tests step it by hand), and transactions that carry an animation to the
// changes made inside them.

#include <chrono>
#include <optional>

namespace platform::ui {

// The timing curves of the layer: cubic Bézier curves from (0, 0) to (1, 1) with the
// control points of the common ease-in (0.42, 0), ease-out (0.58, 1) and both.
enum class UnitCurve { linear, easeIn, easeOut, easeInOut };
// The eased progress at fraction x of the time (x clamped to [0, 1]).
double curveValue(UnitCurve curve, double x);

// A damped spring of unit mass toward a target. response is the period in seconds of
// the undamped oscillation; dampingFraction 1 is critical (no overshoot), less bounces.
class Spring {
public:
    Spring(double response, double dampingFraction) : response_(response), damping_(dampingFraction) {}
    // duration is the response; bounce 0 is critical, up to 1 bouncier, below 0 overdamped.
    static Spring fromDurationBounce(double duration, double bounce);

    double response() const { return response_; }
    double dampingFraction() const { return damping_; }
    // The value at time t of a spring released at 0 with initialVelocity toward target.
    double value(double target, double initialVelocity, double time) const;
    double velocity(double target, double initialVelocity, double time) const;
    // The time after which the spring stays within a share of the distance (a thousandth
    // unless given).
    double settlingTime(double initialVelocity = 0, double share = 1e-3) const;

private:
    double response_;
    double damping_;
};

class Animation {
public:
    static Animation linear(double duration) { return Animation(UnitCurve::linear, duration); }
    static Animation easeIn(double duration) { return Animation(UnitCurve::easeIn, duration); }
    static Animation easeOut(double duration) { return Animation(UnitCurve::easeOut, duration); }
    static Animation easeInOut(double duration) { return Animation(UnitCurve::easeInOut, duration); }
    // blendDuration is accepted for the callers' sake; a change of target always keeps
    // the spring's current velocity, which is what blending softens.
    static Animation spring(double response, double dampingFraction, double blendDuration = 0);

    Animation delay(double seconds) const;
    Animation speed(double factor) const;
    // Plays count times (autoreversing runs every other pass backwards).
    Animation repeatCount(int count, bool autoreverses = true) const;
    Animation repeatForever(bool autoreverses = true) const;

    struct Sample {
        double fraction;  // of the way from the old value to the new (a spring may overshoot)
        double velocity;  // fraction per second
        bool finished;
    };
    // The progress elapsed seconds after the change; initialVelocity in fractions per
    // second, taken over from an animation the change interrupted (springs only).
    Sample sample(double elapsed, double initialVelocity = 0) const;
    bool isSpring() const { return spring_.has_value(); }

private:
    Animation(UnitCurve curve, double duration) : curve_(curve), duration_(duration) {}
    explicit Animation(Spring spring) : spring_(spring) {}
    double passDuration(double initialVelocity) const;

    UnitCurve curve_ = UnitCurve::linear;
    double duration_ = 0;
    std::optional<Spring> spring_;
    double delay_ = 0;
    double speed_ = 1;
    int repeats_ = 1;  // 0 for ever
    bool autoreverses_ = false;
};

// Where animations read the time. The real clock is the steady clock; tests advance a
// manual one.
class FrameClock {
public:
    virtual ~FrameClock() = default;
    virtual double now() const = 0;  // seconds
};

class SteadyFrameClock : public FrameClock {
public:
    double now() const override;
};

class ManualFrameClock : public FrameClock {
public:
    double now() const override { return now_; }
    void advance(double seconds) { now_ += seconds; }

private:
    double now_ = 0;
};

// What accompanies a set of changes: the animation they take, if any.
struct Transaction {
    std::optional<Animation> animation;
    bool disablesAnimations = false;
};

}  // namespace platform::ui
