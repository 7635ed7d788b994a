/*
 * Checks the panel's observable state: which writes notify a subscriber, how the collapsed look is
 * chosen from the flags, and how the outline is found at a given time. The outline is the stored
 * body size and offset while there is no transition, and otherwise comes from the transition. Each
 * case works on a Presentation of its own and passes the time in, so no state or clock is shared
 * between them.
 */
#include "quillbay/panel/model/presentation.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace quillbay {
namespace {

TEST(Presentation, StartsClosedOnTheRecorderTabWithTheNotchShown) {
    Presentation p;
    EXPECT_FALSE(p.expanded());
    EXPECT_FALSE(p.hasDudid());
    EXPECT_EQ(p.dudidHeight(), 0);
    EXPECT_EQ(p.mode(), Presentation::Mode::recorder);
    EXPECT_FALSE(p.pendingPersonID());
    EXPECT_TRUE(p.dudidVisible());
    EXPECT_FALSE(p.liveSpeakerEditing());
    EXPECT_EQ(p.bodySize(), platform::ui::Size{});
    EXPECT_FALSE(p.transition());
    // Without a transition the time does not matter: the outline is the body, which is still
    // empty.
    EXPECT_EQ(p.silhouette(5), (Silhouette{{0, 0}, 0}));
    EXPECT_EQ(p.collapsedChrome(false, false), CollapsedChrome::capsule);
}

// Each setter, written with its current value and then with another, twice.
TEST(Presentation, EverySetterNotifiesOnceForAChangeAndNeverForAnEqualValue) {
    // The liveSpeakerEditing setter captures this by reference, so it has to outlive the table.
    const LiveSpeakerEditing menu{LiveSpeakerEditing::Step::menu, LiveSpeakerMenu({}, {}, {}, 1)};
    // In each entry false writes the value a new Presentation starts with and true writes a
    // different one. dudidVisible starts true, which is why its argument is negated. A changed
    // default has to be changed here too, or the first write will notify.
    const std::vector<std::pair<const char*, std::function<void(Presentation&, bool)>>> setters{
        {"stealth", [](Presentation& p, bool other) { p.setStealth(other); }},
        {"dudidVisible", [](Presentation& p, bool other) { p.setDudidVisible(!other); }},
        {"hasDudid", [](Presentation& p, bool other) { p.setHasDudid(other); }},
        {"dudidHeight", [](Presentation& p, bool other) { p.setDudidHeight(other ? 32 : 0); }},
        {"transcriptExpanded", [](Presentation& p, bool other) { p.setTranscriptExpanded(other); }},
        {"liveSpeakerEditing",
         [&](Presentation& p, bool other) { p.setLiveSpeakerEditing(other ? std::optional(menu) : std::nullopt); }},
        {"contentShown", [](Presentation& p, bool other) { p.setContentShown(other); }},
        {"surfaceShown", [](Presentation& p, bool other) { p.setSurfaceShown(other); }},
        {"wasExpanded", [](Presentation& p, bool other) { p.setWasExpanded(other); }},
        {"bodyOffsetX", [](Presentation& p, bool other) { p.setBodyOffsetX(other ? -4 : 0); }},
        {"contentSize", [](Presentation& p, bool other) { p.setContentSize(other ? platform::ui::Size{460, 0} : platform::ui::Size{}); }},
        {"mode", [](Presentation& p, bool other) { p.setMode(other ? Presentation::Mode::settings : Presentation::Mode::recorder); }},
    };
    for (const auto& [name, set] : setters) {
        SCOPED_TRACE(name);
        Presentation p;
        int notices = 0;
        p.subscribe([&] { ++notices; });
        set(p, false);
        // The write repeated the starting value, so the subscriber hears nothing.
        EXPECT_EQ(notices, 0);
        set(p, true);
        set(p, true);
        // Two writes of the same new value count once.
        EXPECT_EQ(notices, 1);
        set(p, false);
        // Going back to the starting value is a change like any other.
        EXPECT_EQ(notices, 2);
    }
}

TEST(Presentation, TheCollapsedChromeFollowsItsPrecedence) {
    using C = CollapsedChrome;
    // The rows run from the strongest rule to the weakest. Not visible hides everything, stealth
    // then drops both the recording and the saving sign, and recording wins over saving: {true,
    // false, true, true} gives the same result as recording alone.
    const struct {
        bool visible, stealth, recording, saving;
        C withDudid, without;
    } cases[] = {
        {false, false, true, true, C::hidden, C::hidden},
        {false, true, false, false, C::hidden, C::hidden},
        {true, true, true, false, C::housing, C::capsule},
        {true, true, false, true, C::housing, C::capsule},
        {true, false, true, true, C::housingAndTab, C::liveCapsule},
        {true, false, true, false, C::housingAndTab, C::liveCapsule},
        {true, false, false, true, C::housingAndSavingTab, C::savingCapsule},
        {true, false, false, false, C::housing, C::capsule},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.visible << c.stealth << c.recording << c.saving);
        Presentation p;
        p.setDudidVisible(c.visible);
        p.setStealth(c.stealth);
        // Read before setHasDudid, because a new Presentation has none; the same object then gives
        // the other column.
        EXPECT_EQ(p.collapsedChrome(c.recording, c.saving), c.without);
        p.setHasDudid(true);
        EXPECT_EQ(p.collapsedChrome(c.recording, c.saving), c.withDudid);
    }
}

TEST(Presentation, SettersNotifyOnRealChangesOnlyButATransitionAlways) {
    Presentation p;
    int notices = 0;
    p.subscribe([&] { ++notices; });
    p.setExpanded(false);
    p.setMode(Presentation::Mode::recorder);
    p.setBodySize({});
    p.setDudidVisible(true);
    EXPECT_EQ(notices, 0);
    p.setExpanded(true);
    p.setMode(Presentation::Mode::library);
    p.setBodySize({508, 498});
    p.setPendingPersonID(std::string("person-1"));
    // One notice each for expanded, mode, body size and person.
    EXPECT_EQ(notices, 4);
    p.setPendingPersonID(std::string("person-1"));
    EXPECT_EQ(notices, 4);
    p.setTransition(std::nullopt);
    p.setTransition(std::nullopt);
    // setTransition does not compare: both writes of nullopt notify, though there was no
    // transition to begin with, and 4 becomes 6.
    EXPECT_EQ(notices, 6);
}

TEST(Presentation, TheSilhouetteFollowsTheTransitionUntilItRests) {
    Presentation p;
    p.setBodySize({508, 498});
    p.setBodyOffsetX(4);
    EXPECT_EQ(p.silhouette(0), (Silhouette{{508, 498}, 4}));
    Motion::Transition t;
    t.from = {{185, 32}, 0};
    t.to = {{508, 498}, 4};
    t.tuning = Motion::tuning(Motion::Preset::bouncy, Motion::Kind::reveal);
    t.start = 10;
    // Comes last because it is worked out from the outlines and the tuning set above.
    t.duration = t.restTime();
    p.setTransition(t);
    EXPECT_EQ(p.silhouette(10), t.from);
    // progress() takes the age, 0.1, and silhouette() the absolute time, 10.1. Since 10.1 - 10 is
    // not exactly 0.1 in floating point, the checks below allow 1e-9.
    const auto progress = t.progress(0.1);
    const Silhouette mid = p.silhouette(10.1);
    EXPECT_NEAR(mid.size.height, 32 + progress.height * (498 - 32), 1e-9);
    EXPECT_NEAR(mid.size.width, 185 + progress.width * (508 - 185), 1e-9);
    EXPECT_NEAR(mid.offsetX, progress.offset * 4, 1e-9);
    // At rest the target is returned as it is, not computed from a spring that is merely close.
    // The 1e-9 covers the rounding of 10 + duration.
    EXPECT_EQ(p.silhouette(10 + t.duration + 1e-9), t.to);
    EXPECT_EQ(p.silhouette(100), t.to);
    EXPECT_EQ(p.silhouette(9), t.from);  // before the start nothing has moved yet
}

TEST(Presentation, ASpringySilhouetteOvershootsItsTargetMidway) {
    Presentation p;
    Motion::Transition t;
    t.from = {{185, 32}, 0};
    t.to = {{508, 498}, 0};
    t.tuning = Motion::tuning(Motion::Preset::springy, Motion::Kind::reveal);
    t.start = 0;
    t.duration = t.restTime();
    p.setTransition(t);
    double widest = 0;
    // Samples the whole movement, as the overshoot lasts only part of it and a single time could
    // miss it.
    for (double at = 0; at < t.duration; at += 1.0 / 240) widest = std::max(widest, p.silhouette(at).size.width);
    EXPECT_GT(widest, 508);
    // The start is 0, so this is the duration to the bit: the end itself already counts as rest.
    EXPECT_EQ(p.silhouette(t.duration), t.to);
}

}  // namespace
}  // namespace quillbay
