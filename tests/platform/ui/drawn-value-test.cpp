// Values an animation moves while the part they draw stands: the same values over time as a
// body that animates them gives, the same pixels, and at each frame no body run, no layout
// and nothing drawn again beyond the part.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui/host.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "support/support.hpp"

namespace platform::ui {
namespace {

// The value of an ease-in-out pass (the cubic Bézier of (0.42, 0) and (0.58, 1)) repeated for
// ever and turned back every other pass, from low to high, at each of the times: scipy's root
// finder solves the curve's x for the time.
std::vector<double> pulseOracle(double pass, double low, double high, const std::vector<double>& times) {
    std::ostringstream program;
    program.precision(17);
    program << "import math\nfrom scipy.optimize import brentq\n"
            << "b = lambda p1, p2, t: 3*(1-t)**2*t*p1 + 3*(1-t)*t*t*p2 + t**3\n"
            << "def curve(x):\n"
            << "    return b(0, 1, brentq(lambda t: b(0.42, 0.58, t) - x, 0, 1, xtol=1e-15))\n"
            << "def value(t):\n"
            << "    n = math.floor(t / " << pass << ")\n"
            << "    f = curve(t / " << pass << " - n)\n"
            << "    if n % 2: f = 1 - f\n"
            << "    return " << low << " + (" << high << " - " << low << ") * f\n";
    for (double t : times) program << "print(repr(value(" << t << ")))\n";
    auto result = testsupport::runCommand({testsupport::systemPython(), "-c", program.str()});
    EXPECT_EQ(result.status, 0) << result.error;
    std::vector<double> values;
    std::istringstream in(result.output);
    for (double v; in >> v;) values.push_back(v);
    return values;
}

// A square that pulses from 0.4 to full opacity and back for ever, 0.7 s each way, among other
// views, moved by a drawn value or by its body; bodies counts the runs of its body.
// The room above it, set through lower, is the state of a component around it all.
View pulsingScene(bool drawn, std::optional<DrawnValue>& seen, int& bodies, std::optional<State<bool>>& pulses,
                  std::optional<State<double>>& lower) {
    View pulse = Component<int>("Pulse", 0, [drawn, &seen, &bodies, &pulses](const int&, ViewContext& context) {
        ++bodies;
        auto on = context.state("on", false);
        pulses = context.state("pulses", true);
        context.onAppear([on] { on.set(true); });
        View square = ColorFill(Color::srgb(1, 0.2, 0.1)).frame(20, 20).shadow(Color::black(0.6), 3);
        if (!pulses->get()) return square;
        const Animation motion = Animation::easeInOut(0.7).repeatForever(true);
        const double target = on.get() ? 1.0 : 0.4;
        // A shadow inside the pulse and one cast by it, which pulses with it.
        if (!drawn) return square.opacity(context.animated("pulse", target, motion)).shadow(Color::srgb(0, 0, 0.5, 0.8), 2, 1, 2);
        seen = context.drawnAnimated("pulse", target, motion);
        return square.opacity(*seen).shadow(Color::srgb(0, 0, 0.5, 0.8), 2, 1, 2);
    });
    return Component<int>("Scene", 0, [pulse, &lower](const int&, ViewContext& context) {
        lower = context.state("lower", 0.0);
        return VStack({ColorFill(Color::clear()).frame(10, lower->get()), Text("Recording"),
                       HStack({pulse, Fill(Shape::circle(), Color::srgb(0.2, 0.5, 0.9)).frame(30, 30)}, VerticalAlignment::center, 12)},
                      HorizontalAlignment::leading, 6)
            .padding(10)
            .background(ColorFill(Color::srgb(0.95, 0.95, 0.9)));
    });
}

bool holds(const Rect& outer, const Rect& inner) {
    constexpr double slack = 1e-9;
    return inner.minX() >= outer.minX() - slack && inner.minY() >= outer.minY() - slack && inner.maxX() <= outer.maxX() + slack &&
           inner.maxY() <= outer.maxY() + slack;
}

Rect frameOf(ViewHost& host, const std::string& kind) {
    for (const ElementFrame& f : host.frames())
        if (f.kind == kind) return f.frame;
    ADD_FAILURE() << "no " << kind;
    return {};
}

// The pulse moved by a drawn value beside the same pulse moved by its body, each host on a
// clock of its own, both shown and then started at 0 by the body that starts the pulse.
struct PulsePair {
    std::optional<DrawnValue> seen, unused;
    int drawnBodies = 0, referenceBodies = 0;
    std::optional<State<bool>> drawnPulses, referencePulses;
    std::optional<State<double>> drawnLower, referenceLower;
    ManualFrameClock clock, referenceClock;
    ViewHost host{pulsingScene(true, seen, drawnBodies, drawnPulses, drawnLower), {140, 90}, &clock};
    ViewHost reference{pulsingScene(false, unused, referenceBodies, referencePulses, referenceLower), {140, 90}, &referenceClock};
    PulsePair() {
        for (ViewHost* h : {&host, &reference}) h->update(), h->update();
    }
    void advance(double seconds) {
        clock.advance(seconds);
        referenceClock.advance(seconds);
    }
};

TEST(DrawnValues, APulseMovesAsItsEasingSaysWithoutItsBodyAndDrawsAsItsBodyWould) {
    PulsePair pair;
    auto& [seen, unused, drawnBodies, referenceBodies, drawnPulses, referencePulses, drawnLower, referenceLower, clock, referenceClock, host,
           reference] = pair;
    ASSERT_TRUE(seen);
    // Steps across both turns of the pulse, a long frame and a run of short ones.
    const std::vector<double> steps = {1.0 / 60, 0.2, 0.31, 0.137, 0.05, 0.9, 1.0 / 60, 1.0 / 60, 2.45, 0.333};
    std::vector<double> times;
    double t = 0;
    for (double step : steps) times.push_back(t += step);
    const std::vector<double> expected = pulseOracle(0.7, 0.4, 1, times);
    ASSERT_EQ(expected.size(), times.size());
    // The shadows reach three times their radius beyond the square, the outer one moved by its
    // offset as well.
    const Rect square = frameOf(host, "opacity").insetBy(-(9 + 6 + 2), -(9 + 6 + 2));
    Image kept, whole, drawnWhole;
    host.renderChanges(kept, 2, Color::black());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(times[i]);
        pair.advance(steps[i]);
        const int bodiesBefore = drawnBodies;
        const UpdateStats stats = host.update();
        EXPECT_NEAR(seen->value(), expected[i], 1e-9);
        EXPECT_EQ(stats.bodiesEvaluated, 0);
        EXPECT_EQ(drawnBodies, bodiesBefore);
        EXPECT_FALSE(stats.laidOut);
        EXPECT_EQ(stats.elementsPlaced, 0);
        EXPECT_EQ(stats.elementsCreated, 0);
        EXPECT_EQ(stats.damage, square);
        EXPECT_TRUE(host.isAnimating());
        // The kept picture mends only the square, and it holds what the body would draw.
        const Rect drawn = host.renderChanges(kept, 2, Color::black());
        EXPECT_FALSE(drawn.isEmpty());
        EXPECT_TRUE(holds(square.insetBy(-3, -3), drawn)) << drawn.x << " " << drawn.y << " " << drawn.width << " " << drawn.height;
        reference.render(whole, 2, Color::black());
        host.render(drawnWhole, 2, Color::black());
        EXPECT_EQ(kept.words(), whole.words());
        EXPECT_EQ(drawnWhole.words(), whole.words());
    }
    EXPECT_GT(referenceBodies, static_cast<int>(steps.size()));
    // What holds the square is made afresh and moves it down: the pulse goes on where it now is.
    drawnLower->set(7);
    referenceLower->set(7);
    for (double step : {0.0, 0.1, 0.2}) {
        SCOPED_TRACE(step);
        pair.advance(step);
        host.renderChanges(kept, 2, Color::black());
        reference.render(whole, 2, Color::black());
        EXPECT_EQ(kept.words(), whole.words());
    }
}

TEST(DrawnValues, OneTheBodyNoLongerReadsLetsTheHostRestAndResumesAsAnAnimatedValue) {
    PulsePair pair;
    auto& [seen, unused, drawnBodies, referenceBodies, drawnPulses, referencePulses, drawnLower, referenceLower, clock, referenceClock, host,
           reference] = pair;
    const auto step = [&](double seconds) {
        pair.advance(seconds);
        host.update();
        reference.update();
    };
    step(0.3);
    // Stopped: the square stands at full opacity and nothing moves the host.
    drawnPulses->set(false);
    referencePulses->set(false);
    step(0);
    EXPECT_FALSE(host.isAnimating());
    EXPECT_FALSE(reference.isAnimating());
    step(1.1);
    EXPECT_FALSE(host.update().bodiesEvaluated);
    // Pulsing again it goes on from where the motion stands by now, as the body's own value does.
    drawnPulses->set(true);
    referencePulses->set(true);
    step(0);
    EXPECT_TRUE(host.isAnimating());
    Image drawnPicture, referencePicture;
    for (double seconds : {0.0, 0.25, 0.4, 1.0 / 60}) {
        SCOPED_TRACE(seconds);
        step(seconds);
        host.render(drawnPicture, 1, Color::black());
        reference.render(referencePicture, 1, Color::black());
        EXPECT_EQ(drawnPicture.words(), referencePicture.words());
    }
    const std::vector<double> expected = pulseOracle(0.7, 0.4, 1, {clock.now()});
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_NEAR(seen->value(), expected[0], 1e-9);
}

// A dot scaled from 1 to 2.5 times in a second, well beyond the row that holds it, which a
// press on its grown edge reaches.
// Hide hides it.
View growingScene(bool drawn, int& taps, std::function<void()>& hide) {
    View dot = Component<int>("Grow", 0, [drawn, &taps, &hide](const int&, ViewContext& context) {
        auto grown = context.state("grown", false);
        auto shown = context.state("shown", true);
        hide = [shown] { shown.set(false); };
        context.onAppear([grown] { grown.set(true); });
        if (!shown.get()) return ColorFill(Color::clear()).frame(16, 16);
        View shape = Fill(Shape::circle(), Color::srgb(0.9, 0.5, 0.1)).frame(16, 16).onTapGesture([&taps] { ++taps; });
        const double target = grown.get() ? 2.5 : 1.0;
        const Animation motion = Animation::linear(1);
        if (drawn) return shape.scaleEffect(context.drawnAnimated("scale", target, motion));
        return shape.scaleEffect(context.animated("scale", target, motion));
    });
    return VStack({HStack({ColorFill(Color::srgb(0.3, 0.3, 0.3)).frame(40, 16), dot}, VerticalAlignment::center, 4), Text("below")},
                  HorizontalAlignment::leading, 20)
        .padding(30)
        .background(ColorFill(Color::srgb(0.9, 0.9, 0.95)));
}

TEST(DrawnValues, AScaleMovesWhatIsInsideAndDrawsItAsFarAsItReaches) {
    int taps = 0, referenceTaps = 0;
    ManualFrameClock clock, referenceClock;
    std::function<void()> hide, hideReference;
    ViewHost host(growingScene(true, taps, hide), {160, 120}, &clock);
    ViewHost reference(growingScene(false, referenceTaps, hideReference), {160, 120}, &referenceClock);
    for (ViewHost* h : {&host, &reference}) h->update(), h->update();
    const Rect dot = frameOf(host, "transform");
    Image kept, whole, drawnWhole;
    host.renderChanges(kept, 2, Color::black());
    for (double seconds : {0.1, 0.25, 0.3, 1.0 / 60, 0.2, 0.5}) {
        SCOPED_TRACE(referenceClock.now() + seconds);
        clock.advance(seconds);
        referenceClock.advance(seconds);
        const UpdateStats stats = host.update();
        EXPECT_EQ(stats.bodiesEvaluated, 0);
        EXPECT_FALSE(stats.laidOut);
        // The scale and what is inside it, no more.
        EXPECT_GT(stats.elementsPlaced, 0);
        EXPECT_LE(stats.elementsPlaced, 4);
        // What it covers now, within the host.
        const double scale = std::min(2.5, 1 + 1.5 * clock.now());
        const double reach = dot.width * scale / 2;
        const Rect now{dot.midX() - reach, dot.midY() - reach, 2 * reach, 2 * reach};
        EXPECT_TRUE(holds(stats.damage, now));
        host.renderChanges(kept, 2, Color::black());
        reference.render(whole, 2, Color::black());
        host.render(drawnWhole, 2, Color::black());
        EXPECT_EQ(drawnWhole.words(), whole.words());
        EXPECT_EQ(kept.words(), whole.words());
    }
    EXPECT_FALSE(host.isAnimating());
    // The grown dot takes a press where only its growth reaches, as the body's own does.
    const Point edge{dot.midX() + dot.width * 1.1, dot.midY()};
    for (ViewHost* h : {&host, &reference}) h->pointerPressed(edge), h->pointerReleased(edge);
    EXPECT_EQ(referenceTaps, 1);
    EXPECT_EQ(taps, 1);
    // Gone, it leaves nothing of its grown self in the kept picture.
    hide();
    hideReference();
    host.renderChanges(kept, 2, Color::black());
    reference.render(whole, 2, Color::black());
    EXPECT_EQ(kept.words(), whole.words());
}

// A pulse among views made anew around it while its own component is kept: the same root set
// again, or a new host environment where the part above the pulse sets its own. By a drawn value
// or by its body.
View keptPulseScene(bool drawn) {
    View pulse = Component<int>("KeptPulse", 0, [drawn](const int&, ViewContext& context) {
        auto on = context.state("on", false);
        context.onAppear([on] { on.set(true); });
        const Animation motion = Animation::easeInOut(0.7).repeatForever(true);
        const double target = on.get() ? 1.0 : 0.4;
        View square = ColorFill(Color::srgb(1, 0.2, 0.1)).frame(20, 20);
        if (drawn) return square.opacity(context.drawnAnimated("pulse", target, motion));
        return square.opacity(context.animated("pulse", target, motion));
    });
    return VStack({Text("Recording"), pulse.environment(StandardEnvironment::colorScheme, ColorScheme::light)})
        .padding(10)
        .shadow(Color::black(0.5), 4)
        .background(ColorFill(Color::srgb(0.95, 0.95, 0.9)));
}

TEST(DrawnValues, APulseWhoseComponentIsKeptInATreeMadeAnewDrawsAsItsBodyWould) {
    struct Case {
        const char* name;
        std::function<void(ViewHost&, bool)> remake;
    };
    const std::vector<Case> cases = {
        {"the root set again", [](ViewHost& h, bool drawn) { h.setRoot(keptPulseScene(drawn)); }},
        {"a new environment", [](ViewHost& h, bool) { h.environment().set(StandardEnvironment::colorScheme, ColorScheme::dark); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualFrameClock clock, referenceClock;
        ViewHost host(keptPulseScene(true), {140, 90}, &clock);
        ViewHost reference(keptPulseScene(false), {140, 90}, &referenceClock);
        for (ViewHost* h : {&host, &reference}) h->update(), h->update();
        Image kept, whole, first;
        host.renderChanges(kept, 2, Color::black());
        reference.render(first, 2, Color::black());
        bool moved = false;
        for (double step : {0.1, 0.1, 0.1, 0.2}) {
            if (clock.now() > 0.15 && clock.now() < 0.25) c.remake(host, true), c.remake(reference, false);
            clock.advance(step);
            referenceClock.advance(step);
            host.renderChanges(kept, 2, Color::black());
            reference.render(whole, 2, Color::black());
            EXPECT_EQ(kept.words(), whole.words()) << "at " << clock.now();
            moved = moved || whole.words() != first.words();
        }
        EXPECT_TRUE(moved);
    }
}

}  // namespace
}  // namespace platform::ui
