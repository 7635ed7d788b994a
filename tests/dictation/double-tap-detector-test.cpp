/*
 * Feeds timed key events to the double tap detector and compares which of them fire, then checks
 * the filter that turns a Command release into another key's event when a key went down during the
 * press. The detector keeps state between events, so each sequence gets a new one and its events
 * must be given in order.
 */
#include "dictation/double-tap-detector.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/command-press-key-check.hpp"

namespace dictation {
namespace {

ModifierEvent down(double t) { return ModifierEvent::commandDown(t); }
ModifierEvent up(double t) { return ModifierEvent::commandUp(t); }
ModifierEvent other(double t) { return ModifierEvent::otherKey(t); }

// The indices of the events that completed a double tap.
std::vector<int> firings(const std::vector<ModifierEvent>& events) {
    // The press and the pause have the same limit here, 0.35 s, so the rows don't show which
    // argument is which.
    DoubleTapDetector detector(0.35, 0.35);
    std::vector<int> fired;
    for (int i = 0; i < static_cast<int>(events.size()); ++i)
        if (detector.handle(events[i])) fired.push_back(i);
    return fired;
}

TEST(DoubleTapDetector, Sequences) {
    // A comparison such as "less than the limit" is false for NaN, so a press that ends at an
    // unknown time must not pass as a tap.
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::vector<ModifierEvent> events;
        std::vector<int> fired;
    };
    // Both limits are exclusive. In the doubled release row the pause runs from 0.1 to 0.46, which
    // is 0.36 s and too long; measured from the second release at 0.4 it would be 0.06 s and event
    // 4 would fire. In the restart row the press counts from 0.3 and lasts 0.1 s; counted from 0
    // it would last 0.4 s and be no tap.
    const std::vector<Case> cases = {
        {"two taps 0.2 s apart fire on the second release", {down(0), up(0.2), down(0.4), up(0.6)}, {3}},
        {"a press of exactly 0.35 s is no tap", {down(0), up(0.35), down(0.5), up(0.6)}, {}},
        {"a second press of exactly 0.35 s is no tap", {down(0), up(0.1), down(0.2), up(0.55)}, {}},
        {"a pause of exactly 0.35 s makes the second press a first one",
         {down(0), up(0.1), down(0.45), up(0.5), down(0.6), up(0.7)}, {5}},
        {"another key between the taps", {down(0), up(0.1), other(0.15), down(0.2), up(0.3)}, {}},
        {"another key during the second press", {down(0), up(0.1), down(0.2), other(0.25), up(0.3)}, {}},
        {"three quick taps fire once, the third starts anew",
         {down(0), up(0.1), down(0.2), up(0.3), down(0.4), up(0.5)}, {3}},
        {"four quick taps fire twice", {down(0), up(0.1), down(0.2), up(0.3), down(0.4), up(0.5), down(0.6), up(0.7)}, {3, 7}},
        {"a release without a press", {up(0), down(0.1), up(0.2)}, {}},
        {"a second down while down restarts the press", {down(0), down(0.3), up(0.4), down(0.5), up(0.6)}, {4}},
        {"a time that is not a number is never short", {down(0), up(nan), down(0.4), up(0.6)}, {}},
        {"each release sent twice", {down(0), up(0.1), up(0.11), down(0.2), up(0.3), up(0.31)}, {4}},
        {"a doubled release keeps the pause measured from the first",
         {down(0), up(0.1), up(0.4), down(0.46), up(0.5)}, {}},
        {"a doubled release after a firing", {down(0), up(0.1), down(0.2), up(0.3), up(0.31), down(0.4), up(0.5)}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firings(c.events), c.fired);
    }
}

TEST(DoubleTapDetector, IsIdleAfterFiring) {
    DoubleTapDetector detector(0.35, 0.35);
    // The second press alone doesn't fire: it could still turn out too long or be joined by
    // another key.
    for (auto event : {down(0), up(0.1), down(0.2)}) EXPECT_FALSE(detector.handle(event));
    EXPECT_EQ(detector.state(), DoubleTapDetector::State::secondDown(0.2));
    EXPECT_TRUE(detector.handle(up(0.3)));
    // Going back to idle keeps a third quick tap from pairing with the second.
    EXPECT_EQ(detector.state(), DoubleTapDetector::State::idle());
}

// The filter remembers the key counter at the press and compares it at the release: 7 and 8
// differ, so the release becomes otherKey at the same time. An event in between must not overwrite
// the remembered 7, and a release forgets it.
TEST(CommandPressKeyCheck, AReleaseAfterAnotherKeyWentDownIsNoTap) {
    struct Case {
        const char* name;
        std::vector<std::pair<ModifierEvent, std::uint64_t>> steps;  // event and the counter then
        ModifierEvent last;  // what the last step gives
    };
    const std::vector<Case> cases = {
        {"nothing pressed during the press", {{down(0), 7}, {up(0.1), 7}}, up(0.1)},
        {"a key pressed during the press", {{down(0), 7}, {up(0.1), 8}}, other(0.1)},
        {"no press recorded", {{up(0.1), 8}}, up(0.1)},
        {"other events keep the count of the press", {{down(0), 7}, {other(0.05), 9}, {up(0.1), 9}}, other(0.1)},
        {"the count is cleared by a release", {{down(0), 7}, {up(0.1), 8}, {up(0.2), 9}}, up(0.2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandPressKeyCheck check;
        ModifierEvent last;
        // Earlier results are overwritten on purpose; those steps just bring the filter into the
        // state the last one meets.
        for (const auto& [event, count] : c.steps) last = check.filter(event, count);
        EXPECT_EQ(last, c.last);
    }
}

}  // namespace
}  // namespace dictation
