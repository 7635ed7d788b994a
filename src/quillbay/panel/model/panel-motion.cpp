/*
 * Computes the panel body's movement: transition() records a start outline, a target, a tuning and
 * a velocity, and silhouette() samples that record at a clock time without changing it. progress()
 * turns an age into a fraction per axis and between() applies the fractions. restTime() runs the
 * same two over a time grid to find the duration that isRunning() and silhouette() depend on. The
 * preset and the two caches are shared by the whole process without a lock, so calls belong on one
 * thread.
 */
#include "quillbay/panel/model/panel-motion.hpp"

#include <algorithm>
#include <cmath>

#include "platform/ui/reduce-motion.hpp"

namespace quillbay {

using platform::ui::Animation;
using platform::ui::Size;
using platform::ui::Spring;
using platform::ui::UnitCurve;

Motion::Preset Motion::preset = Motion::Preset::bouncy;
// Both caches have the preset in their key, so switching presets needs no clearing.
std::map<Motion::RoomKey, Motion::Room> Motion::rooms;
std::map<Motion::Preset, double> Motion::landings;

namespace {

// A spring counts as settled once it stays within this share of its distance: 0.25 points
// of the panel's largest distances (under 2500 points).
constexpr double settlingShare = 1e-4;
// How far a sampled outline may be from its target and count as resting, in points.
constexpr double restBand = 0.25;

Silhouette between(const Silhouette& from, const Silhouette& to, const Motion::Progress& p) {
    return {{from.size.width + p.width * (to.size.width - from.size.width),
             from.size.height + p.height * (to.size.height - from.size.height)},
            from.offsetX + p.offset * (to.offsetX - from.offsetX)};
}

bool farFrom(const Silhouette& s, const Silhouette& target) {
    return std::abs(s.size.width - target.size.width) > restBand || std::abs(s.size.height - target.size.height) > restBand ||
           std::abs(s.offsetX - target.offsetX) > restBand;
}

}  // namespace

std::string_view Motion::rawValue(Preset preset) {
    switch (preset) {
    case Preset::bouncy: return "bouncy";
    case Preset::springy: return "springy";
    case Preset::subtle: return "subtle";
    }
    return "bouncy";
}

Motion::Preset Motion::presetNamed(std::optional<std::string_view> stored) {
    // An empty optional equals neither name, so a missing preference and an unknown one both end
    // as bouncy.
    if (stored == "springy") return Preset::springy;
    if (stored == "subtle") return Preset::subtle;
    return Preset::bouncy;
}

Motion::Tuning Motion::tuning(Preset preset, Kind kind) {
    switch (preset) {
    case Preset::bouncy:
        switch (kind) {
        // In order: the height spring, the width spring, squash and lands, each spring written as
        // duration, then bounce.
        case Kind::reveal: return {{0.25, 0.58}, {0.18, 0.30}, 0.30, false};
        case Kind::resize: return {{0.34, 0.40}, {0.34, 0.40}, 0, false};
        case Kind::collapse: return {{0.26, 0.42}, {0.22, 0.15}, 0.50, true};
        }
        break;
    case Preset::springy:
        switch (kind) {
        case Kind::reveal: return {{0.32, 0.50}, {0.24, 0.25}, 0.18, false};
        case Kind::resize: return {{0.38, 0.34}, {0.38, 0.34}, 0, false};
        case Kind::collapse: return {{0.28, 0.34}, {0.24, 0.10}, 0.30, true};
        }
        break;
    case Preset::subtle:
        switch (kind) {
        case Kind::reveal: return {{0.42, 0.50}, {0.42, 0.50}, 0, false};
        case Kind::resize: return {{0.42, 0.34}, {0.42, 0.34}, 0, false};
        case Kind::collapse: return {{0.32, 0.24}, {0.32, 0.24}, 0, true};
        }
        break;
    }
    return {};
}

Spring Motion::spring(const Axis& axis) { return Spring::fromDurationBounce(axis.duration, axis.bounce); }

Motion::Progress Motion::Transition::progress(double t) const {
    if (t <= 0) return {};
    if (eased) {
        if (t >= *eased) return {1, 1, 1};
        const double v = platform::ui::curveValue(UnitCurve::easeInOut, t / *eased);
        return {v, v, v};
    }
    const double dh = to.size.height - from.size.height;
    // The spring works in fractions of the way, so the speed is divided by the distance: 600
    // points per second over 300 points is 2. Below half a point of travel the quotient would grow
    // without bound, so the velocity is dropped.
    const double vh = std::abs(dh) < 0.5 ? 0 : velocity.height / dh;
    double g = Motion::spring(tuning.height).value(1, vh, t);
    // Folds an overshoot back to the near side of the target, 1.08 becoming 0.92, so a closing
    // height never goes past the closed size.
    if (tuning.lands) g = 1 - std::abs(1 - g);
    const double dw = to.size.width - from.size.width;
    const double vw = std::abs(dw) < 0.5 ? 0 : velocity.width / dw;
    const double o = Motion::spring(tuning.width).value(1, vw, t);
    // The bulge is zero at both ends of the height's way and largest halfway, where a squash of
    // 0.50 adds 0.125 to the width's fraction. When the height overshoots, the term turns negative
    // and narrows the body. The offset follows the width spring without the bulge.
    return {o + g * (1 - g) * tuning.squash, g, o};
}

double Motion::Transition::restTime() const {
    if (eased) return *eased;
    // The slower of the two springs bounds the search below.
    const double limit = std::max(Motion::spring(tuning.height).settlingTime(0, settlingShare),
                                  Motion::spring(tuning.width).settlingTime(0, settlingShare));
    if (limit < 0) return gridStep;
    double lastUnsettled = 0;
    for (double t = 0; t <= limit; t += gridStep) {
        // The last sample outside the band decides, not the first one inside, because a bouncing
        // spring crosses its target and leaves it again. With equal outlines no sample is far, and
        // the result is a single grid step.
        if (farFrom(between(from, to, progress(t)), to)) lastUnsettled = t;
    }
    return lastUnsettled + gridStep;
}

Silhouette Motion::Transition::silhouette(double at) const {
    const double age = at - start;
    // Handing back the target itself drops the small remainder the springs still have at this age.
    if (age >= duration) return to;
    return between(from, to, progress(age));
}

Motion::Transition Motion::transition(Kind kind, const std::optional<Transition>& running, Silhouette current, Silhouette to,
                                      double now) {
    const bool carries = running && running->isRunning(now);
    Transition made;
    // Sampling the running transition at now lets the new one begin where the body is drawn,
    // without a jump.
    made.from = carries ? running->silhouette(now) : current;
    made.to = to;
    made.tuning = tuning(preset, kind);
    if (carries) {
        const double age = now - running->start;
        // The velocity is a difference quotient over 2 ms on either side of now. Just after the
        // start the lower end is held at 0, so an age of 0.001 measures from 0 to 0.003 and
        // divides by that shorter span.
        const double t1 = std::max(age - 0.002, 0.0), t2 = age + 0.002;
        const Silhouette s1 = running->silhouette(running->start + t1), s2 = running->silhouette(running->start + t2);
        const double dt = t2 - t1;
        made.velocity = {(s2.size.width - s1.size.width) / dt, (s2.size.height - s1.size.height) / dt,
                         (s2.offsetX - s1.offsetX) / dt};
    }
    if (platform::ui::reduceMotion()) {
        // Setting eased makes progress() and restTime() skip the springs; the velocity is not read
        // on that path.
        made.eased = easedDuration(kind);
        made.velocity = {};
    }
    made.start = now;
    // Has to follow the assignments above, since restTime() reads the outlines, tuning, velocity
    // and eased. With duration still 0, silhouette() would return the target from the start.
    made.duration = made.restTime();
    return made;
}

double Motion::landing(Preset preset) {
    if (auto found = landings.find(preset); found != landings.end()) return found->second;
    const Spring closing = spring(tuning(preset, Kind::collapse).height);
    double t = 0;
    // Reads the bare spring, not progress(), whose fold would hide the crossing. The limit in the
    // loop ends the search for a spring that only creeps towards 1.
    while (closing.value(1, 0, t) < 1) {
        t += gridStep;
        if (!(t < 1)) break;
    }
    landings[preset] = t;
    return t;
}

Motion::Room Motion::measureRoom(Size closed, Size largest, Preset preset) {
    Transition reveal;
    reveal.from = {closed, 0};
    reveal.to = {largest, 0};
    reveal.tuning = tuning(preset, Kind::reveal);
    // The overshoot is what is measured here, so it must not be folded back.
    reveal.tuning.lands = false;
    const double rest = reveal.restTime();
    if (rest < 0) return {2, 2};
    double widest = largest.width, tallest = largest.height;
    for (double t = 0; t <= rest; t += gridStep) {
        const Silhouette s = t >= rest ? reveal.to : between(reveal.from, reveal.to, reveal.progress(t));
        widest = std::max(widest, s.size.width);
        tallest = std::max(tallest, s.size.height);
    }
    // The body grows about its centre, so each side takes half of the extra width. A peak 31
    // points wider and 12.3 taller gives 16 + 2 = 18 beside and 13 + 2 = 15 below.
    return {std::ceil(tallest - largest.height) + 2, std::ceil((widest - largest.width) * 0.5) + 2};
}

Motion::Room Motion::overshootRoom(Size closed, Size largest, Preset preset) {
    // Sizes are compared exactly, so a change of a fraction of a point is measured anew.
    const RoomKey key{closed.width, closed.height, largest.width, largest.height, preset};
    if (auto found = rooms.find(key); found != rooms.end()) return found->second;
    const Room room = measureRoom(closed, largest, preset);
    rooms[key] = room;
    return room;
}

double Motion::settle(Kind kind) {
    if (platform::ui::reduceMotion()) return 1.8 * easedDuration(kind);
    const Tuning t = tuning(preset, kind);
    // The slower axis counts: a bouncy reveal waits 1.8 × 0.25 = 0.45 s.
    return 1.8 * std::max(t.height.duration, t.width.duration);
}

Animation Motion::animation(Kind kind) {
    if (platform::ui::reduceMotion()) return Animation::easeInOut(easedDuration(kind));
    return Animation::spring(kind == Kind::collapse ? 0.22 : 0.28, 1.0, 0);
}

Animation Motion::contentAnimation(bool appearing) {
    if (platform::ui::reduceMotion()) return Animation::easeOut(0.18);
    const Content c = Content::of(preset);
    if (c.springs) {
        // The call gets 1 minus the bounce, so the bouncy arrival's 0.45 is passed as 0.55.
        if (appearing) return Animation::spring(c.arrival.duration, 1 - c.arrival.bounce).delay(c.delay);
        return Animation::easeIn(c.departure);
    }
    if (appearing) return Animation::easeOut(c.arrival.duration).delay(c.delay);
    return Animation::easeOut(c.departure);
}

Motion::Content Motion::Content::of(Preset preset) {
    switch (preset) {
    // In order: delay, arrival, springs, scale, offsetY, departure.
    case Preset::bouncy: return {0.10, {0.34, 0.45}, true, 0.94, 0, 0.12};
    case Preset::springy: return {0.09, {0.30, 0.30}, true, 0.96, 0, 0.14};
    case Preset::subtle: return {0.08, {0.20, 0}, false, 1.0, -6, 0.20};
    }
    return {};
}

double Motion::Content::arrived(double t) const {
    const double since = t - delay;
    if (since <= 0) return 0;
    if (springs) return Motion::spring(arrival).value(1, 0, since);
    if (since >= arrival.duration) return 1;
    return platform::ui::curveValue(UnitCurve::easeOut, since / arrival.duration);
}

double Motion::Content::departed(double t) const {
    if (t <= 0) return 0;
    if (t >= departure) return 1;
    // Picks its curve as contentAnimation(false) does without Reduce Motion, so the two need to
    // change together.
    return platform::ui::curveValue(springs ? UnitCurve::easeIn : UnitCurve::easeOut, t / departure);
}

}  // namespace quillbay
