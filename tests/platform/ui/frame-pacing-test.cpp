// The display link's deadlines and which of them a wake ticks for, on a hand-set clock.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>

#include "platform/ui/display-link.hpp"

namespace platform::ui {
namespace {

constexpr std::int64_t anchor = 5'000'000'000;

// Frame k's deadline in whole integers: the anchor plus k × 10^9 / rate nanoseconds, rounded
// to the nearest (none of these rates has a half to round).
std::int64_t exactDeadline(std::int64_t frame, std::int64_t framesPerSecond) {
    const __int128 twice = static_cast<__int128>(frame) * 2'000'000'000 + framesPerSecond;
    return anchor + static_cast<std::int64_t>(twice / (2 * framesPerSecond));
}

// Every instant lies in one frame: its deadline at or before it, the next one after it.
TEST(FramePacing, AnInstantBelongsToTheLastDeadlineAtOrBeforeIt) {
    std::mt19937_64 random(7);
    for (const std::int64_t rate : {60, 120, 144}) {
        SCOPED_TRACE(rate);
        const FramePacing pacing(anchor, static_cast<double>(rate));
        EXPECT_EQ(pacing.frameAt(anchor - 1), -1);
        EXPECT_EQ(pacing.frameAt(anchor), 0);
        for (int i = 0; i < 20'000; ++i) {
            // A day of frames: the deadlines stay on the grid, with no drift.
            const auto frame = static_cast<std::int64_t>(random() % (86'400 * rate));
            const std::int64_t deadline = exactDeadline(frame, rate);
            ASSERT_EQ(pacing.deadline(frame), deadline) << frame;
            const std::int64_t next = exactDeadline(frame + 1, rate);
            for (const std::int64_t now : {deadline, deadline + 1, next - 1, deadline + static_cast<std::int64_t>(random() % (next - deadline))}) {
                ASSERT_EQ(pacing.frameAt(now), frame) << now;
                ASSERT_EQ(pacing.nextAfter(now), next) << now;
            }
            ASSERT_EQ(pacing.frameAt(deadline - 1), frame - 1);
        }
    }
}

// One link's wakes in turn: each ticks once for the last deadline passed and waits for the
// one after it; a wake before that (or another in a frame already ticked) waits on.
TEST(FramePacing, AWakeTicksOnceForTheLastDeadlinePassedAndWaitsForTheNext) {
    const auto d = [](std::int64_t frame) { return exactDeadline(frame, 120); };
    struct Case {
        const char* what;
        std::int64_t now;
        std::optional<std::int64_t> tick;
        std::int64_t next;
    };
    const Case cases[] = {
        {"at the first deadline", d(1), d(1), d(2)},
        {"1.7 ms after the second", d(2) + 1'700'000, d(2), d(3)},
        {"a microsecond early", d(3) - 1'000, std::nullopt, d(3)},
        {"at the third", d(3), d(3), d(4)},
        {"again in the third", d(3) + 3'000, std::nullopt, d(4)},
        {"9 ms after the fourth: the fifth had passed", d(4) + 9'000'000, d(5), d(6)},
        {"a hair before the sixth", d(6) - 1, std::nullopt, d(6)},
        {"a million frames on", d(1'000'000) + 1, d(1'000'000), d(1'000'001)},
    };
    FramePacing pacing(anchor, 120);
    EXPECT_DOUBLE_EQ(pacing.interval(), 1.0 / 120);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FramePacing::Wake wake = pacing.wake(c.now);
        EXPECT_EQ(wake.tick, c.tick);
        EXPECT_EQ(wake.next, c.next);
        // Never a wait for a deadline already passed, and never beyond the next one.
        EXPECT_GT(wake.next, c.now);
        EXPECT_EQ(wake.next, pacing.nextAfter(c.now));
    }
}

}  // namespace
}  // namespace platform::ui
