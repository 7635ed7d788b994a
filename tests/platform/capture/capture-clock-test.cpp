#include "platform/capture/capture-clock.hpp"

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

constexpr double rate = 48000;

struct Read {
    std::int64_t frames;
    double trueSeconds;  // when the first frame was really captured
};

// Reads of random sizes from a device whose clock runs at rate × (1 + drift), with frames
// lost at dropoutAt (seconds into the stream).
std::vector<Read> reads(double seconds, double drift, double dropoutAt = -1, std::int64_t dropoutFrames = 0) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int64_t> size(200, 2000);
    std::vector<Read> result;
    std::int64_t captured = 0;
    bool dropped = false;
    while (double(captured) / rate < seconds) {
        if (!dropped && dropoutAt >= 0 && double(captured) / rate >= dropoutAt) {
            captured += dropoutFrames;
            dropped = true;
        }
        auto frames = size(random);
        result.push_back({frames, 100.0 + double(captured) / (rate * (1 + drift))});
        captured += frames;
    }
    return result;
}

TEST(CaptureStreamClock, ReadJitterNeverReachesTheTimes) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> jitter(-0.004, 0.004);
    CaptureStreamClock clock(rate);
    std::int64_t counted = 0;
    std::optional<double> expected;
    std::vector<double> breaks;  // stream seconds where a time left the count
    for (auto& read : reads(20, 0)) {
        double time = clock.place(read.frames, read.trueSeconds + jitter(random));
        if (expected && std::abs(time - *expected) > 1e-9) breaks.push_back(double(counted) / rate);
        expected = time + double(read.frames) / rate;
        counted += read.frames;
    }
    // The first read's own jitter may be corrected once, after the first second; after
    // that the times are exactly the sample count, contiguous as the mixer needs them.
    ASSERT_LE(breaks.size(), 1u);
    if (!breaks.empty()) {
        EXPECT_LT(breaks[0], 1.1);
    }
    EXPECT_EQ(clock.framesRead(), counted);
}

TEST(CaptureStreamClock, DriftAndDropoutsReachTheTimesWithinAboutASecond) {
    struct Case {
        const char* name;
        double drift;
        double dropoutAt;
        std::int64_t dropoutFrames;
    };
    for (const auto& c : {Case{"fast device clock", 0.002, -1, 0}, Case{"slow device clock", -0.002, -1, 0},
                          Case{"100 ms lost", 0, 5.3, 4800}}) {
        SCOPED_TRACE(c.name);
        CaptureStreamClock clock(rate);
        double worstLate = 0;  // after the first two seconds of each disturbance
        for (auto& read : reads(20, c.drift, c.dropoutAt, c.dropoutFrames)) {
            double time = clock.place(read.frames, read.trueSeconds);
            double error = std::abs(time - read.trueSeconds);
            double since = read.trueSeconds - 100.0;
            bool settling = since < 2.5 || (c.dropoutAt >= 0 && since >= c.dropoutAt && since < c.dropoutAt + 2.5);
            if (!settling) worstLate = std::max(worstLate, error);
        }
        // Re-anchored each second: off by at most a second's drift plus the tolerance.
        EXPECT_LT(worstLate, std::abs(c.drift) * 1.0 + 2 * CaptureStreamClock::driftToleranceSeconds);
    }
}

}  // namespace
}  // namespace platform
