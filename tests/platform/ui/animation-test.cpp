// Curves and springs against scipy, and animated values driven by a hand-stepped clock.

#include <gtest/gtest.h>

#include <sstream>

#include "platform/ui/host.hpp"
#include "support/support.hpp"

namespace platform::ui {
namespace {

// Runs the program and collects the numbers it prints, separated by any white space. A failed run
// only records a test failure and still returns what was parsed, and parsing stops at the first
// word that is no number, so callers check the count before they index.
std::vector<double> python(const std::string& program) {
    auto result = testsupport::runCommand({testsupport::systemPython(), "-c", program});
    EXPECT_EQ(result.status, 0) << result.error;
    std::vector<double> values;
    std::istringstream in(result.output);
    for (double v; in >> v;) values.push_back(v);
    return values;
}

TEST(UnitCurves, MatchTheirCubicBezierTimingCurves) {
    const std::vector<double> xs = {0.1, 0.25, 0.5, 0.75, 0.9};
    // The reference finds the parameter t at which the curve's x equals the wanted x, then
    // evaluates y there. brentq needs a sign change between its ends: the difference is -x at t =
    // 0 and 1 - x at t = 1, which holds for x strictly between 0 and 1. The tuples stand in the
    // order of the curves array below, five numbers to a row.
    auto expected = python(
        "from scipy.optimize import brentq\n"
        "def curve(x1, y1, x2, y2, x):\n"
        "    b = lambda p1, p2, t: 3*(1-t)**2*t*p1 + 3*(1-t)*t*t*p2 + t**3\n"
        "    t = brentq(lambda t: b(x1, x2, t) - x, 0, 1, xtol=1e-14)\n"
        "    return b(y1, y2, t)\n"
        "for c in [(0.42, 0, 1, 1), (0, 0, 0.58, 1), (0.42, 0, 0.58, 1)]:\n"
        "    print(' '.join(repr(curve(*c, x)) for x in [0.1, 0.25, 0.5, 0.75, 0.9]))\n");
    ASSERT_EQ(expected.size(), 15u);
    const UnitCurve curves[] = {UnitCurve::easeIn, UnitCurve::easeOut, UnitCurve::easeInOut};
    for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < xs.size(); ++i) {
            // The trace packs both indices into one number: curve 2 at sample 3 shows as 23 and is
            // compared with expected[13].
            SCOPED_TRACE(c * 10 + static_cast<int>(i));
            EXPECT_NEAR(curveValue(curves[c], xs[i]), expected[static_cast<size_t>(c) * 5 + i], 1e-9);
        }
    EXPECT_EQ(curveValue(UnitCurve::linear, 0.3), 0.3);
    // Past the end of the unit interval the curve holds at exactly 1.
    EXPECT_EQ(curveValue(UnitCurve::easeOut, 1.7), 1);
}

TEST(Springs, FollowTheDampedOscillatorScipyIntegrates) {
    struct Case {
        double response, damping, velocity;
    };
    // Damping below, at and above 1 takes the spring through its underdamped, critical and
    // overdamped forms; the last case adds a starting velocity.
    const std::vector<Case> cases = {{0.34, 0.55, 0}, {0.28, 1.0, 0}, {0.5, 1.4, 0}, {0.3, 0.7, 6}};
    const std::vector<double> times = {0.02, 0.05, 0.1, 0.2, 0.4};
    std::ostringstream program;
    // Integrates y'' = -2zwy' - w²(y - 1) from y = 0 towards 1, with w = 2π / response, about 12.6
    // for a response of 0.5. The t_eval list must match times above, since results are paired by
    // position.
    program << "import numpy as np\nfrom scipy.integrate import solve_ivp\n"
            << "def run(response, z, v0):\n"
            << "    w = 2*np.pi/response\n"
            << "    f = lambda t, y: [y[1], -2*z*w*y[1] - w*w*(y[0] - 1)]\n"
            << "    s = solve_ivp(f, [0, 0.4], [0, v0], t_eval=[0.02, 0.05, 0.1, 0.2, 0.4], rtol=1e-11, atol=1e-12)\n"
            << "    print(' '.join(repr(v) for v in s.y[0]))\n";
    for (const auto& c : cases) program << "run(" << c.response << ", " << c.damping << ", " << c.velocity << ")\n";
    auto expected = python(program.str());
    ASSERT_EQ(expected.size(), times.size() * cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].damping);
        Spring spring(cases[k].response, cases[k].damping);
        for (size_t i = 0; i < times.size(); ++i)
            EXPECT_NEAR(spring.value(1, cases[k].velocity, times[i]), expected[k * times.size() + i], 1e-7);
    }
    // Duration and bounce: bounce 0 is critical damping, positive bounces, negative overdamps.
    EXPECT_DOUBLE_EQ(Spring::fromDurationBounce(0.3, 0.45).dampingFraction(), 0.55);
    EXPECT_DOUBLE_EQ(Spring::fromDurationBounce(0.3, 0).dampingFraction(), 1);
    // Negative bounce does not follow the 1 - bounce of the positive side, which would give 1.5
    // here; 2 is 1 / (1 + bounce).
    EXPECT_DOUBLE_EQ(Spring::fromDurationBounce(0.3, -0.5).dampingFraction(), 2);
}

TEST(Animations, DelayRepeatAndAutoreverseShapeTheProgress) {
    // Each leg lasts one second and every second leg runs backwards, so 1.25 is a quarter into the
    // return, at 0.75, and 2.25 is a quarter into the next forward leg.
    auto repeat = Animation::linear(1).repeatForever(true);
    EXPECT_NEAR(repeat.sample(0.25).fraction, 0.25, 1e-9);
    EXPECT_NEAR(repeat.sample(1.25).fraction, 0.75, 1e-9);
    EXPECT_NEAR(repeat.sample(2.25).fraction, 0.25, 1e-9);
    EXPECT_FALSE(repeat.sample(1000.5).finished);
    auto twice = Animation::easeIn(0.5).repeatCount(2, false).delay(0.1);
    EXPECT_EQ(twice.sample(0.05).fraction, 0);
    // Less the delay, 0.85 is 0.75 of running time: one full run of 0.5 and half of the second.
    // Everything ends at 0.1 + 2 * 0.5 = 1.1, before the 1.2 asked below.
    EXPECT_NEAR(twice.sample(0.6 + 0.25).fraction, curveValue(UnitCurve::easeIn, 0.5), 1e-9);
    EXPECT_TRUE(twice.sample(1.2).finished);
    EXPECT_EQ(twice.sample(1.2).fraction, 1);
}

TEST(Animations, AnAnimatedColourStaysInsideItsRangeWhileItsSpringOvershoots) {
    // A bouncy spring from clear to opaque white and back: the value it animates overshoots
    // both ends, and the colour's components stay between 0 and 1.
    std::optional<State<bool>> lit;
    Color presented;
    double raw = 0;
    // The body runs during host updates and leaves the state handle and the presented values in
    // the locals above, where the test reads them after each update.
    View view = Component<int>("Lamp", 0, [&](const int&, ViewContext& context) {
        auto on = context.state("on", false);
        lit = on;
        const Animation bouncy = Animation::spring(0.3, 0.3);
        presented = context.animatedColor("fill", on.get() ? Color::white() : Color::clear(), bouncy);
        // A plain number on the same spring and the same switch serves as the control, showing how
        // far the unclamped value swings.
        raw = context.animated("raw", on.get() ? 1.0 : 0.0, bouncy);
        return ColorFill(presented);
    });
    ManualFrameClock clock;
    ViewHost host(view, {10, 10}, &clock);
    host.update();
    double highest = 0, lowest = 1;
    for (bool on : {true, false}) {
        lit->set(on);
        // Sixty frames of 1/120 s give each direction half a second. This spring first peaks after
        // about 0.16 s, near 1.37, so the overshoot falls well inside the run.
        for (int frame = 0; frame < 60; ++frame) {
            clock.advance(1.0 / 120);
            host.update();
            highest = std::max(highest, raw), lowest = std::min(lowest, raw);
            for (double component : {presented.red, presented.green, presented.blue, presented.alpha}) {
                EXPECT_GE(component, 0) << frame;
                EXPECT_LE(component, 1) << frame;
            }
        }
    }
    // Without a real overshoot at both ends the range checks above would prove nothing.
    EXPECT_GT(highest, 1.05);
    EXPECT_LT(lowest, -0.05);
}

TEST(Animations, ValuesMoveOnTheClockAndARetargetedSpringKeepsItsVelocity) {
    // A bar whose width is the animated value.
    struct {
        double presented = 0;
    } bar;
    std::optional<State<double>> target;
    View view = Component<int>("Bar", 0, [&](const int&, ViewContext& context) {
        auto t = context.state("target", 0.0);
        target = t;
        bar.presented = context.animated("width", t.get());
        // The value is recorded before it is clamped, so the test sees what the spring gives while
        // the frame never gets a negative width.
        return ColorFill(Color::white()).frame(std::max(0.0, bar.presented), 4);
    });
    ManualFrameClock clock;
    ViewHost host(view, {200, 10}, &clock);
    // The first update runs the component and so fills target, which is dereferenced next.
    host.update();
    // Without an animation the value jumps.
    target->set(50);
    host.update();
    EXPECT_EQ(bar.presented, 50);
    EXPECT_FALSE(host.isAnimating());
    // Inside a transaction it moves with the transaction's animation.
    host.withAnimation(Animation::spring(0.4, 0.8), [&] { target->set(150); });
    // The clock has not moved, so this update starts the animation at its old value.
    host.update();
    EXPECT_EQ(bar.presented, 50);
    Spring spring(0.4, 0.8);
    double last = 50, velocity = 0;
    for (int frame = 1; frame <= 6; ++frame) {
        clock.advance(1.0 / 60);
        host.update();
        // The unit spring is scaled to the distance from 50 to 150; frame 3, for example, compares
        // at 0.05 s.
        double expected = 50 + 100 * spring.value(1, 0, frame / 60.0);
        EXPECT_NEAR(bar.presented, expected, 1e-6);
        // The change over one frame times 60 frames a second estimates the speed just before the
        // turn.
        velocity = (bar.presented - last) * 60;
        last = bar.presented;
    }
    // Turned back halfway: no jump, and it keeps moving the way it was for a moment.
    host.withAnimation(Animation::spring(0.4, 0.8), [&] { target->set(0); });
    host.update();
    EXPECT_NEAR(bar.presented, last, 1e-9);
    // A step this short leaves the spring little time to brake, so the bar still grows although
    // its target is now 0, at a speed within a fifth of the estimate.
    clock.advance(0.001);
    host.update();
    EXPECT_GT(bar.presented, last);
    EXPECT_NEAR((bar.presented - last) / 0.001, velocity, std::abs(velocity) * 0.2);
    // It comes to rest at the new target and the host stops animating.
    for (int i = 0; i < 200 && host.isAnimating(); ++i) {
        // The limit of 200 frames, about 3.3 s, turns an animation that never rests into a failure
        // instead of a hang.
        clock.advance(1.0 / 60);
        host.update();
    }
    EXPECT_FALSE(host.isAnimating());
    EXPECT_EQ(bar.presented, 0);
}

TEST(Animations, AnAnimationBoundToAValueMovesWhatChangesWithIt) {
    // The outer view holds a value and a width; the bar inside animates its width with no
    // animation of its own, so it takes the transaction of the update.
    struct BarProps {
        double width = 0;
        bool operator==(const BarProps&) const = default;
    };
    struct Case {
        const char* name;
        // Being bound to no animation differs from not being bound: when the value changes,
        // nullopt still overrides the update's animation.
        std::optional<Animation> bound;
        bool valueChanges;
        std::optional<Animation> transaction;  // the update's own, none: a plain update
        double halfway;  // the width presented 0.5 s after the change, from 0 towards 100
    };
    // The durations tell the winner apart at 0.5 s: linear(1) stands at 50, while linear(0.25)
    // would already have reached 100, as a jump does.
    const std::vector<Case> cases = {
        {"the value changes with the width: it moves with the bound animation", Animation::linear(1), true, std::nullopt, 50},
        {"the width alone changes: it jumps", Animation::linear(1), false, std::nullopt, 100},
        {"the bound animation wins over the update's", Animation::linear(1), true, Animation::linear(0.25), 50},
        {"bound to no animation: the change jumps even inside one", std::nullopt, true, Animation::linear(1), 100},
        {"an update the value does not change keeps its own animation", std::nullopt, false, Animation::linear(1), 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double presented = -1;
        std::optional<State<int>> value;
        std::optional<State<double>> width;
        View view = Component<int>("Outer", 0, [&](const int&, ViewContext& context) {
            value = context.state("value", 0);
            width = context.state("width", 0.0);
            View bar = Component<BarProps>("Bar", BarProps{width->get()}, [&](const BarProps& props, ViewContext& inner) {
                presented = inner.animated("width", props.width);
                return ColorFill(Color::white()).frame(std::max(0.0, presented), 4);
            });
            return bar.animation(c.bound, value->get());
        });
        ManualFrameClock clock;
        ViewHost host(view, {200, 10}, &clock);
        // Establishes value 0 and width 0 as the state to change from, and fills the handles that
        // change dereferences.
        host.update();
        const auto change = [&] {
            // Both states are set before the next update, so the bar meets the new width and the
            // new value together.
            width->set(100);
            if (c.valueChanges) value->set(1);
        };
        if (c.transaction) host.withAnimation(*c.transaction, change);
        else change();
        host.update();
        clock.advance(0.5);
        host.update();
        EXPECT_NEAR(presented, c.halfway, 1e-6);
        // This makes 1.5 s since the change, past the longest animation here, so each case must
        // rest at exactly 100.
        clock.advance(1);
        host.update();
        EXPECT_EQ(presented, 100);
    }
}

}  // namespace
}  // namespace platform::ui
