/*
 * Pins the motion of the panel's outline by building transitions between two silhouettes and
 * sampling them at chosen times, for each preset and kind. Nothing waits on a clock: a test passes
 * the time in, as an age to progress() and as an absolute time to silhouette(). The preset, the
 * Reduce Motion pose and the caches of landings and rooms are process-wide, so a test that depends
 * on them sets or clears them first and puts them back afterwards.
 */
#include "quillbay/panel/model/panel-motion.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ui/reduce-motion.hpp"

namespace quillbay {
namespace {

using Kind = Motion::Kind;
using Preset = Motion::Preset;
using platform::ui::Size;

// Sets the process-wide preset and Reduce Motion for one test, and restores them.
struct MotionScope {
    // Motion::transition, settle and animation take no preset argument, so a test that calls them
    // needs a scope alive first.
    explicit MotionScope(Preset preset, bool reduce = false) {
        Motion::preset = preset;
        platform::ui::poseReduceMotion(reduce);
    }
    ~MotionScope() {
        // Goes back to bouncy, not to the value found on entry. Scopes may follow one another but
        // must not nest, or the inner one's end would change the preset under the outer one.
        Motion::preset = Preset::bouncy;
        platform::ui::poseReduceMotion(std::nullopt);
    }
};

// Written as {{width, height}, offsetX}. Opening from this to openBody travels 323 points in width
// and 466 in height.
const Silhouette closedHousing{{185, 32}, 0};
const Silhouette openBody{{508, 498}, 0};

TEST(PanelMotion, TheTuningTableAndThePresetNames) {
    EXPECT_EQ(Motion::tuning(Preset::bouncy, Kind::reveal), (Motion::Tuning{{0.25, 0.58}, {0.18, 0.30}, 0.30, false}));
    EXPECT_EQ(Motion::tuning(Preset::springy, Kind::collapse), (Motion::Tuning{{0.28, 0.34}, {0.24, 0.10}, 0.30, true}));
    EXPECT_EQ(Motion::tuning(Preset::subtle, Kind::resize), (Motion::Tuning{{0.42, 0.34}, {0.42, 0.34}, 0, false}));
    // A collapse lands and a reveal does not, in each preset. The name must also survive the round
    // trip, or a stored preset would come back as another.
    for (Preset p : Motion::allPresets) {
        EXPECT_TRUE(Motion::tuning(p, Kind::collapse).lands);
        EXPECT_FALSE(Motion::tuning(p, Kind::reveal).lands);
        EXPECT_EQ(Motion::presetNamed(Motion::rawValue(p)), p);
    }
    EXPECT_EQ(Motion::presetNamed(std::nullopt), Preset::bouncy);
    // Lookup is by exact raw value. Anything else falls back to bouncy rather than failing.
    EXPECT_EQ(Motion::presetNamed("Springy"), Preset::bouncy);
    EXPECT_EQ(Motion::presetNamed(""), Preset::bouncy);
}

TEST(PanelMotion, ProgressStartsAtZeroAndAnEaseEndsAtOne) {
    MotionScope scope(Preset::bouncy);
    Motion::Transition t = Motion::transition(Kind::reveal, std::nullopt, closedHousing, openBody, 10);
    EXPECT_EQ(t.progress(0), (Motion::Progress{0, 0, 0}));
    // A time before the start counts as age 0, so the springs are not run backwards.
    EXPECT_EQ(t.progress(-1), (Motion::Progress{0, 0, 0}));
    // Setting eased replaces the springs: the three fractions then share one curve and reach 1
    // exactly, where a spring only comes close.
    t.eased = 0.26;
    EXPECT_EQ(t.progress(0.26), (Motion::Progress{1, 1, 1}));
    EXPECT_EQ(t.progress(5), (Motion::Progress{1, 1, 1}));
    const double v = platform::ui::curveValue(platform::ui::UnitCurve::easeInOut, 0.5);
    // 0.13 of 0.26 s is half the time, so each fraction is the curve's value at 0.5.
    EXPECT_EQ(t.progress(0.13), (Motion::Progress{v, v, v}));
}

TEST(PanelMotion, ATransitionToWhereItIsRestsAfterOneGridStep) {
    for (Preset preset : Motion::allPresets) {
        MotionScope scope(preset);
        for (Kind kind : {Kind::reveal, Kind::resize, Kind::collapse}) {
            const auto t = Motion::transition(kind, std::nullopt, openBody, openBody, 0);
            // With no distance to cover the rest time is still one grid step and not 0.
            EXPECT_EQ(t.duration, Motion::gridStep);
            EXPECT_EQ(t.silhouette(Motion::gridStep), openBody);
        }
    }
}

TEST(PanelMotion, AfterItsRestTimeTheOutlineStaysWithinAQuarterPoint) {
    for (Preset preset : Motion::allPresets) {
        MotionScope scope(preset);
        for (Kind kind : {Kind::reveal, Kind::resize, Kind::collapse}) {
            const Silhouette from = kind == Kind::collapse ? openBody : closedHousing;
            const Silhouette to = kind == Kind::collapse ? closedHousing : openBody;
            Motion::Transition t = Motion::transition(kind, std::nullopt, from, to, 0);
            // Makes sure a real movement is measured, not the one-step transition of equal
            // outlines.
            EXPECT_GT(t.duration, 0.1);
            // Reads progress() past the duration on purpose. silhouette() returns the exact target
            // once the transition rests, which would hide a spring that is still swinging.
            for (double age = t.duration; age < 4; age += 1.0 / 480) {
                const auto p = t.progress(age);
                const double w = from.size.width + p.width * (to.size.width - from.size.width);
                const double h = from.size.height + p.height * (to.size.height - from.size.height);
                // A quarter point is a fraction of about 0.0008 of the 323 points of width, and
                // about 0.0005 of the 466 points of height below, so the longer travel needs the
                // closer fraction.
                ASSERT_LE(std::abs(w - to.size.width), 0.25) << int(preset) << int(kind) << " at " << age;
                ASSERT_LE(std::abs(h - to.size.height), 0.25) << int(preset) << int(kind) << " at " << age;
            }
        }
    }
}

TEST(PanelMotion, ALandingTuningNeverPassesItsTargetAndWidthMayBulge) {
    for (Preset preset : Motion::allPresets) {
        MotionScope scope(preset);
        const auto collapse = Motion::transition(Kind::collapse, std::nullopt, openBody, closedHousing, 0);
        // A height fraction above 1 would fold the panel below its housing: at 1.01 the height is
        // 498 - 1.01 * 466, about 27 points instead of 32.
        for (double age = 0; age < 2; age += 1.0 / 960) ASSERT_LE(collapse.progress(age).height, 1.0) << age;
    }
    MotionScope scope(Preset::bouncy);
    const auto reveal = Motion::transition(Kind::reveal, std::nullopt, closedHousing, openBody, 0);
    bool bulged = false;
    for (double age = 0; age < 1 && !bulged; age += Motion::gridStep) {
        const auto p = reveal.progress(age);
        // The squash shows as a moment when the width is already past its target while the height
        // is still short of it. One such sample is enough.
        bulged = p.width > 1 && p.height < 1;
    }
    EXPECT_TRUE(bulged);
    // Once the height fraction is 1 the squash term is 0: the width is the width spring's.
    Motion::Transition flat = reveal;
    flat.from.size.height = flat.to.size.height;  // the height spring still runs, from 0 to 1
    for (double age : {0.05, 0.1, 0.3}) {
        const auto p = flat.progress(age);
        const double g = Motion::spring(flat.tuning.height).value(1, 0, age);
        // The offset fraction is the width fraction without the squash term, so their difference
        // isolates that term. With g at 0.5 and a squash of 0.30 it is 0.5 * 0.5 * 0.30 = 0.075,
        // its largest value while g is between 0 and 1.
        EXPECT_NEAR(p.width - p.offset, g * (1 - g) * flat.tuning.squash, 1e-12);
    }
}

TEST(PanelMotion, SmallChangesIgnoreTheCarriedVelocity) {
    MotionScope scope(Preset::bouncy);
    // The width changes by 0.3 points and the height by 102, one on each side of the limit below
    // which velocity is dropped.
    Motion::Transition t = Motion::transition(Kind::resize, std::nullopt, openBody, {{508.3, 600}, 0}, 0);
    Motion::Transition moving = t;
    // Velocity is in points per second while progress is a fraction of the distance. Over 0.3
    // points, 5000 would mean some 16667 distances a second and throw the width far off; over 102
    // points it is about 49.
    moving.velocity = {5000, 0, 0};
    EXPECT_EQ(moving.progress(0.05).width, t.progress(0.05).width);  // 0.3 points: no velocity
    moving.velocity = {0, 5000, 0};
    EXPECT_NE(moving.progress(0.05).height, t.progress(0.05).height);
}

TEST(PanelMotion, RetargetingMidFlightKeepsTheOutlineContinuous) {
    MotionScope scope(Preset::springy);
    const auto opening = Motion::transition(Kind::reveal, std::nullopt, closedHousing, openBody, 100);
    const double now = 100.08;
    const Silhouette drawn = opening.silhouette(now);
    // The running transition is passed in, so the new one starts from the outline drawn at this
    // moment and not from the openBody argument.
    const auto closing = Motion::transition(Kind::collapse, opening, openBody, closedHousing, now);
    EXPECT_EQ(closing.from, drawn);
    EXPECT_EQ(closing.silhouette(now), drawn);
    // The velocity carried over is the opening's rate at that moment.
    const Silhouette before = opening.silhouette(now - 0.002), after = opening.silhouette(now + 0.002);
    // The expected rate is a central difference, 0.002 s to either side. At this tolerance a
    // different step in the code under test would show up as a failure.
    EXPECT_NEAR(closing.velocity.height, (after.size.height - before.size.height) / 0.004, 1e-6);
    // The panel is still growing when the collapse begins, so the carried rate points away from
    // the new target.
    EXPECT_GT(closing.velocity.height, 0);
    // A millisecond later the outline has barely moved.
    const Silhouette next = closing.silhouette(now + 0.001);
    EXPECT_LT(std::abs(next.size.height - drawn.size.height), 5);
    EXPECT_LT(std::abs(next.size.width - drawn.size.width), 5);
    // Once the running one rests, nothing is carried.
    const auto later = Motion::transition(Kind::collapse, opening, openBody, closedHousing, 100 + opening.duration + 1e-9);
    // The opening ended at 100 + duration, and the extra 1e-9 keeps rounding from placing the
    // moment just before that end. The start is then the argument itself.
    EXPECT_EQ(later.from, openBody);
    EXPECT_EQ(later.velocity, Motion::Velocity{});
}

TEST(PanelMotion, ReduceMotionIsAPlainEaseOfItsLengthWithoutVelocity) {
    MotionScope scope(Preset::bouncy);
    const auto opening = Motion::transition(Kind::reveal, std::nullopt, closedHousing, openBody, 0);
    // Switched on while the opening runs, after that transition was built with springs. The next
    // one reads the setting when it is made.
    platform::ui::poseReduceMotion(true);
    const auto closing = Motion::transition(Kind::collapse, opening, openBody, closedHousing, 0.05);
    EXPECT_EQ(closing.eased, 0.2);
    EXPECT_EQ(closing.velocity, Motion::Velocity{});
    EXPECT_EQ(closing.duration, 0.2);
    const auto resize = Motion::transition(Kind::resize, std::nullopt, closedHousing, openBody, 0);
    EXPECT_EQ(resize.eased, 0.26);
    EXPECT_EQ(resize.duration, 0.26);
    const double v = platform::ui::curveValue(platform::ui::UnitCurve::easeInOut, 0.25);
    // 0.065 of 0.26 s is a quarter of the ease.
    EXPECT_EQ(resize.progress(0.065), (Motion::Progress{v, v, v}));
    // The settle delay is 1.8 times the length of the ease: 0.468 s here and 0.36 s for the
    // collapse.
    EXPECT_EQ(Motion::settle(Kind::reveal), 1.8 * 0.26);
    EXPECT_EQ(Motion::settle(Kind::collapse), 1.8 * 0.2);
}

TEST(PanelMotion, LandingIsTheFirstGridTimeTheClosingSpringReachesOne) {
    for (Preset preset : Motion::allPresets) {
        const auto closing = Motion::spring(Motion::tuning(preset, Kind::collapse).height);
        // Brute force on the same grid, counting the steps.
        double expected = 0;
        for (int step = 0; step <= 241; ++step) {
            double t = 0;
            // Adds the steps one by one instead of computing step / 240. The comparison below is
            // exact, and the two can differ in the last bits.
            for (int i = 0; i < step; ++i) t += 1.0 / 240;
            expected = t;
            // The search gives up at the first grid time not below 1 s. That is why the landing
            // may reach 241 / 240, about 1.0042, but no more.
            if (closing.value(1, 0, t) >= 1 || !(t < 1)) break;
        }
        // Forces a fresh scan; the two calls after the first may then be answered from the cache.
        Motion::landings.clear();
        EXPECT_EQ(Motion::landing(preset), expected) << Motion::rawValue(preset);
        EXPECT_LE(Motion::landing(preset), 1.0042);
        EXPECT_GT(Motion::landing(preset), 0.05);
    }
    Motion::landings[Preset::subtle] = 0.5;  // cached: no new scan
    EXPECT_EQ(Motion::landing(Preset::subtle), 0.5);
    // The planted 0.5 would otherwise be returned to whatever test runs next in this process.
    Motion::landings.clear();
}

TEST(PanelMotion, OvershootRoomIsMeasuredOnceAndCoversTheReveal) {
    // With no travel there is no overshoot, and the margin of 2 that remains is the least room
    // given.
    EXPECT_EQ(Motion::measureRoom({508, 498}, {508, 498}, Preset::bouncy), (Motion::Room{2, 2}));
    const auto room = Motion::measureRoom({185, 32}, {508, 498}, Preset::bouncy);
    EXPECT_GT(room.bottom, 2);
    EXPECT_GT(room.side, 2);
    // The largest sampled outline fits in the room.
    Motion::Transition reveal;
    reveal.from = {{185, 32}, 0};
    reveal.to = {{508, 498}, 0};
    reveal.tuning = Motion::tuning(Preset::bouncy, Kind::reveal);
    // Must come after from, to and tuning are set, since the rest time depends on the distance as
    // well as on the springs.
    reveal.duration = reveal.restTime();
    for (double t = 0; t < reveal.duration; t += Motion::gridStep) {
        const Silhouette s = reveal.silhouette(t);
        ASSERT_LE(s.size.height, 498 + room.bottom);
        // The panel hangs from its top edge, so extra height needs room once, at the bottom, while
        // extra width needs it on both sides.
        ASSERT_LE(s.size.width, 508 + 2 * room.side);
    }
    Motion::rooms.clear();
    EXPECT_EQ(Motion::overshootRoom({185, 32}, {508, 498}, Preset::bouncy), room);
    // The key is the four lengths and the preset. A value that no sampling would give proves that
    // the answer comes from the cache.
    Motion::rooms[{185, 32, 508, 498, Preset::bouncy}] = {99, 77};  // cached: no new sampling
    EXPECT_EQ(Motion::overshootRoom({185, 32}, {508, 498}, Preset::bouncy), (Motion::Room{99, 77}));
    Motion::rooms.clear();
}

TEST(PanelMotion, SettleDelaysAndAnimations) {
    struct Case {
        Preset preset;
        double reveal, resize, collapse;
    };
    // Each delay is 1.8 times the first number of the tuning's first spring: bouncy reveal 1.8 *
    // 0.25 = 0.45, springy collapse 1.8 * 0.28 = 0.504, subtle resize 1.8 * 0.42 = 0.756.
    const Case cases[] = {{Preset::bouncy, 0.45, 0.612, 0.468}, {Preset::springy, 0.576, 0.684, 0.504},
                          {Preset::subtle, 0.756, 0.756, 0.576}};
    for (const Case& c : cases) {
        MotionScope scope(c.preset);
        EXPECT_NEAR(Motion::settle(Kind::reveal), c.reveal, 1e-12);
        EXPECT_NEAR(Motion::settle(Kind::resize), c.resize, 1e-12);
        EXPECT_NEAR(Motion::settle(Kind::collapse), c.collapse, 1e-12);
        EXPECT_TRUE(Motion::animation(Kind::reveal).isSpring());
    }
    MotionScope reduced(Preset::bouncy, true);
    EXPECT_FALSE(Motion::animation(Kind::reveal).isSpring());
    EXPECT_FALSE(Motion::contentAnimation(true).isSpring());
    EXPECT_NEAR(Motion::animation(Kind::collapse).sample(0.1).fraction, 0.5, 1e-9);  // half of a 0.2 s ease
}

TEST(PanelMotion, ContentArrivesAfterItsDelayAndDeparts) {
    const auto bouncy = Motion::Content::of(Preset::bouncy);
    EXPECT_EQ(bouncy.arrived(0.1), 0);
    // The delay ends somewhere between 0.1 and 0.2 s; until then the content has not begun to
    // arrive.
    EXPECT_GT(bouncy.arrived(0.2), 0);
    EXPECT_NEAR(bouncy.arrived(3), 1, 1e-6);
    EXPECT_EQ(bouncy.departed(0), 0);
    EXPECT_EQ(bouncy.departed(0.12), 1);
    EXPECT_NEAR(bouncy.departed(0.06), platform::ui::curveValue(platform::ui::UnitCurve::easeIn, 0.5), 1e-12);
    const auto subtle = Motion::Content::of(Preset::subtle);
    EXPECT_FALSE(subtle.springs);
    EXPECT_EQ(subtle.offsetY, -6);
    EXPECT_EQ(subtle.arrived(0.28), 1);
    // The ease ends at 0.28 and is halfway at 0.18, so it runs for 0.2 s after a delay of 0.08 s.
    EXPECT_NEAR(subtle.arrived(0.18), platform::ui::curveValue(platform::ui::UnitCurve::easeOut, 0.5), 1e-12);
    EXPECT_NEAR(subtle.departed(0.1), platform::ui::curveValue(platform::ui::UnitCurve::easeOut, 0.5), 1e-12);
    MotionScope scope(Preset::subtle);
    EXPECT_FALSE(Motion::contentAnimation(true).isSpring());
    // Changes the preset inside the scope, which still restores it at the end. Even a springy
    // preset springs only on arrival; the departure is an ease.
    Motion::preset = Preset::springy;
    EXPECT_TRUE(Motion::contentAnimation(true).isSpring());
    EXPECT_FALSE(Motion::contentAnimation(false).isSpring());
}

}  // namespace
}  // namespace quillbay
