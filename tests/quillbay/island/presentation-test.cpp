/*
 * Checks Presentation by itself, with no host and no clock: its starting values, which setters
 * notify subscribers, and the silhouette it works out. The silhouette is the body's size and
 * offset while nothing moves, and otherwise comes from the transition at the time passed in.
 */
#include "quillbay/island/presentation.hpp"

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
    EXPECT_EQ(p.silhouette(5), (Silhouette{{0, 0}, 0}));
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
    // One notice for each of the four setters just called; setting the same person again adds
    // none.
    EXPECT_EQ(notices, 4);
    p.setPendingPersonID(std::string("person-1"));
    EXPECT_EQ(notices, 4);
    // Both calls leave the value as it was, yet each one notifies.
    p.setTransition(std::nullopt);
    p.setTransition(std::nullopt);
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
    t.duration = t.restTime();
    p.setTransition(t);
    EXPECT_EQ(p.silhouette(10), t.from);
    const auto progress = t.progress(0.1);
    // A tenth of a second after the start at 10. Width, height and offset each follow their own
    // progress value, so they are checked separately.
    const Silhouette mid = p.silhouette(10.1);
    EXPECT_NEAR(mid.size.height, 32 + progress.height * (498 - 32), 1e-9);
    EXPECT_NEAR(mid.size.width, 185 + progress.width * (508 - 185), 1e-9);
    EXPECT_NEAR(mid.offsetX, progress.offset * 4, 1e-9);
    // A hair past the end, so rounding in the sum cannot leave the transition still running.
    EXPECT_EQ(p.silhouette(10 + t.duration + 1e-9), t.to);
    EXPECT_EQ(p.silhouette(100), t.to);
}

}  // namespace
}  // namespace quillbay
