/*
 * Turns elapsed seconds into a fraction of the way from an old value to a new one. Sampling takes
 * off the delay, applies the speed, finds the pass the time falls in and hands the time within
 * that pass to a spring or a unit curve. Nothing is stored between samples, so times may be asked
 * for in any order, and the modifiers return altered copies. Springs are solved in closed form,
 * while the velocities of both kinds come from finite differences.
 */
#include "platform/ui/animation.hpp"

#include <algorithm>
#include <cmath>

namespace platform::ui {

namespace {

// One coordinate of a cubic Bézier from 0 to 1 with control coordinates p1, p2.
double bezier(double p1, double p2, double t) {
    double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
}

// The derivative of bezier by t, which the Newton step divides by.
double bezierSlope(double p1, double p2, double t) {
    double u = 1 - t;
    return 3 * u * u * p1 + 6 * u * t * (p2 - p1) + 3 * t * t * (1 - p2);
}

// The curve's y at x: solve x(t) = x by Newton's method, falling back to bisection.
double timingCurve(double x1, double y1, double x2, double y2, double x) {
    double t = x;
    for (int i = 0; i < 8; ++i) {
        double error = bezier(x1, x2, t) - x;
        double slope = bezierSlope(x1, x2, t);
        if (std::abs(error) < 1e-9) return bezier(y1, y2, t);
        // A nearly flat slope would throw the next step far off, so bisection takes over.
        if (std::abs(slope) < 1e-6) break;
        t = std::clamp(t - error / slope, 0.0, 1.0);
    }
    // Halving works because x(t) never falls while x1 and x2 lie in [0, 1].
    double low = 0, high = 1;
    t = x;
    for (int i = 0; i < 60; ++i) {
        double value = bezier(x1, x2, t);
        if (std::abs(value - x) < 1e-12) break;
        (value < x ? low : high) = t;
        t = (low + high) / 2;
    }
    return bezier(y1, y2, t);
}

constexpr double pi = 3.14159265358979323846;

}  // namespace

double curveValue(UnitCurve curve, double x) {
    x = std::clamp(x, 0.0, 1.0);
    switch (curve) {
    case UnitCurve::linear: return x;
    case UnitCurve::easeIn: return timingCurve(0.42, 0, 1, 1, x);
    case UnitCurve::easeOut: return timingCurve(0, 0, 0.58, 1, x);
    case UnitCurve::easeInOut: return timingCurve(0.42, 0, 0.58, 1, x);
    }
    return x;
}

Spring Spring::fromDurationBounce(double duration, double bounce) {
    // Both branches meet at 1 for bounce 0: 0.25 gives damping 0.75, and -0.5 gives 2. bounce must
    // stay above -1, where the divisor reaches zero.
    return Spring(duration, bounce >= 0 ? 1 - bounce : 1 / (1 + bounce));
}

// The displacement x = value − target starts at −target (released at 0) and follows
// x'' + 2ζω x' + ω² x = 0 with ω = 2π / response.
double Spring::value(double target, double v0, double t) const {
    double omega = 2 * pi / response_, zeta = damping_, x0 = -target;
    double x;
    if (zeta < 1) {
        double wd = omega * std::sqrt(1 - zeta * zeta);
        x = std::exp(-zeta * omega * t) * (x0 * std::cos(wd * t) + (v0 + zeta * omega * x0) / wd * std::sin(wd * t));
    } else if (zeta == 1) {
        // Critical damping needs its own form, as wd and root would both be 0 here and are divided
        // by in the other two.
        x = std::exp(-omega * t) * (x0 + (v0 + omega * x0) * t);
    } else {
        double root = omega * std::sqrt(zeta * zeta - 1);
        double r1 = -zeta * omega + root, r2 = -zeta * omega - root;
        // Chosen so that c1 + c2 = x0 and r1 c1 + r2 c2 = v0, the state at release.
        double c2 = (v0 - r1 * x0) / (r2 - r1), c1 = x0 - c2;
        x = c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t);
    }
    return target + x;
}

double Spring::velocity(double target, double v0, double t) const {
    const double h = 1e-5;
    // One-sided near the start, so that no time before the release is asked for.
    if (t < h) return (value(target, v0, t + h) - value(target, v0, t)) / h;
    return (value(target, v0, t + h) - value(target, v0, t - h)) / (2 * h);
}

double Spring::settlingTime(double v0, double bound) const {
    // Step forward until the spring has stayed within the bound for a whole period.
    const double step = response_ / 200;
    double calm = 0;
    for (double t = 0; t < 60; t += step) {
        // Speed counts too, since a swinging spring passes through the target while still moving;
        // times response_ it becomes distance per period, comparable with the bound.
        bool within = std::abs(value(1, v0, t) - 1) < bound && std::abs(velocity(1, v0, t)) * response_ < bound;
        calm = within ? calm + step : 0;
        if (calm >= response_) return t - calm;
    }
    // The cap for springs that don't calm down in time, such as one with damping 0.
    return 60;
}

Animation Animation::spring(double response, double dampingFraction, double blendDuration) {
    (void)blendDuration;
    return Animation(Spring(response, dampingFraction));
}

Animation Animation::delay(double seconds) const {
    Animation a = *this;
    a.delay_ += seconds;
    return a;
}

Animation Animation::speed(double factor) const {
    Animation a = *this;
    a.speed_ *= factor;
    return a;
}

Animation Animation::repeatCount(int count, bool autoreverses) const {
    Animation a = *this;
    // A count below 1 plays once, because a stored 0 means for ever.
    a.repeats_ = std::max(1, count);
    a.autoreverses_ = autoreverses;
    return a;
}

Animation Animation::repeatForever(bool autoreverses) const {
    Animation a = *this;
    a.repeats_ = 0;
    a.autoreverses_ = autoreverses;
    return a;
}

double Animation::passDuration(double v0) const { return spring_ ? spring_->settlingTime(v0) : duration_; }

Animation::Sample Animation::sample(double elapsed, double v0) const {
    // The delay is in real seconds, unaffected by speed: with delay 1 and speed 2, elapsed 1.5
    // gives t = 1.
    double t = (elapsed - delay_) * speed_;
    if (t <= 0) return {0, 0, false};
    double pass = passDuration(v0);
    double local = t;
    bool backwards = false;
    // Must precede the divisions by pass below.
    if (pass <= 0) return {1, 0, true};
    if (repeats_ == 0 || t < pass * repeats_) {
        // With pass 0.5, t = 0.7 is index 1 and local 0.2, run backwards if autoreversing; t = 1.2
        // is index 2, forwards again.
        double index = std::floor(t / pass);
        local = t - index * pass;
        backwards = autoreverses_ && static_cast<long>(index) % 2 == 1;
    } else {
        // Done: the value is the new one, whichever way the last pass ran.
        return {1, 0, true};
    }
    double fraction, velocity;
    if (spring_) {
        fraction = spring_->value(1, v0, local);
        velocity = spring_->velocity(1, v0, local) * speed_;
    } else {
        double x = local / pass;
        fraction = curveValue(curve_, x);
        const double h = 1e-4;
        // Divided by the width left after clipping, which at x = 0 is h rather than 2h.
        velocity = (curveValue(curve_, std::min(1.0, x + h)) - curveValue(curve_, std::max(0.0, x - h))) /
                   ((std::min(1.0, x + h) - std::max(0.0, x - h)) * pass) * speed_;
    }
    if (backwards) fraction = 1 - fraction, velocity = -velocity;
    return {fraction, velocity, false};
}

double SteadyFrameClock::now() const {
    // The steady clock's epoch is arbitrary, so only differences between readings mean anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace platform::ui
