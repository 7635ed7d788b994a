/*
 * Checks the path from a measured level to a moving meter, and the detection of a microphone that
 * delivers nothing but zeros. MeterLevel turns an RMS value into decibels and a display level,
 * MeterPeakHold keeps the peak between two reads, and MeterBallistics smooths the movement.
 * DigitalSilence gathers zeros over successive buffers until a nonzero sample settles the question
 * for good.
 */
#include "quillbay/recording/model/meter-level.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "quillbay/recording/model/digital-silence.hpp"

namespace quillbay {
namespace {

TEST(MeterLevel, DisplayAndDecibels) {
    struct Case {
        float rms;
        float level;
        float tolerance;
    };
    // The rows fit ((dBFS + 55) / 43) ^ 0.8, clamped to 0 to 1. For example 0.1 is -20 dBFS, 35 /
    // 43 is 0.814 and its power 0.848. 0.2512 lies just above -12 dBFS, where the level reaches 1,
    // so 0.25 stays slightly below.
    const Case cases[] = {
        {0, 0, 0}, {1e-7f, 0, 0}, {NAN, 0, 0}, {-0.5f, 0, 0},
        {0.01f, 0.431f, 0.0005f}, {0.1f, 0.848f, 0.0005f}, {0.25f, 0.999f, 0.0005f},
        {0.2512f, 1, 0}, {0.5f, 1, 0}, {1, 1, 0},
        {0.0017787f, 0.00035f, 0.00005f},  // just above the floor bound: the level jumps from 0
        {0.0017780f, 0, 0},  // -55.0 dBFS, at the floor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rms);
        EXPECT_NEAR(MeterLevel::display(c.rms), c.level, c.tolerance);
    }
    // Zero has no logarithm; it gets the same -140 as 1e-7, which is 20 * log10(1e-7).
    EXPECT_EQ(MeterLevel::dBFS(0), -140);
    EXPECT_EQ(MeterLevel::dBFS(1e-7f), -140);
    EXPECT_NEAR(MeterLevel::dBFS(0.1f), -20, 1e-5);
    EXPECT_FALSE(MeterLevel::isHeard(0.005f));
    EXPECT_TRUE(MeterLevel::isHeard(0.0051f));
}

TEST(MeterPeakHold, HoldsThePeakUntilTaken) {
    MeterPeakHold hold;
    EXPECT_EQ(hold.take(), 0);
    hold.add(0.2f);
    hold.add(0.5f);
    hold.add(NAN);
    hold.add(0.1f);
    // The peak wins over the later 0.1, and the NAN between them counts for nothing.
    EXPECT_EQ(hold.take(), 0.5f);
    EXPECT_EQ(hold.take(), 0.1f);  // no add since: the latest value
    hold.add(NAN);
    EXPECT_EQ(hold.take(), 0.1f);
}

TEST(MeterBallistics, StepsFollowTheExponentialApproach) {
    struct Unchanged {
        float from;
        float toward;
        double dt;
    };
    // No time passed, time running backwards, a target already reached and a target that is no
    // number must return the start value exactly.
    const Unchanged unchanged[] = {{0.3f, 0.8f, 0}, {0.3f, 0.8f, -1}, {0.3f, 0.3f, 1.0 / 30}, {0.3f, NAN, 1.0 / 30}};
    for (const Unchanged& c : unchanged) EXPECT_EQ(MeterBallistics::step(c.from, c.toward, c.dt), c.from);

    // Stepping n times toward a fixed target is the closed form target + (v0 - target) e^(-n dt / tau).
    struct Run {
        float from;
        float toward;
        double tau;
    };
    // Rises use a time constant of 0.015 s and falls 0.12 s; step has to pick it from the
    // direction.
    const Run runs[] = {{0, 1, 0.015}, {1, 0, 0.12}, {0.2f, 0.7f, 0.015}, {0.9f, 0.1f, 0.12}};
    const double dt = 1.0 / 30;
    for (const Run& r : runs) {
        float value = r.from;
        for (int n = 1; n <= 20; ++n) {
            value = MeterBallistics::step(value, r.toward, dt);
            const double closed = r.toward + (r.from - r.toward) * std::exp(-n * dt / r.tau);
            ASSERT_NEAR(value, closed, 2e-6) << "from " << r.from << " step " << n;
        }
    }
    // One tick covers about 89 % of a rise and 24 % of a fall.
    EXPECT_NEAR(MeterBallistics::step(0, 1, dt), 0.892, 0.001);
    EXPECT_NEAR(MeterBallistics::step(1, 0, dt), 1 - 0.243, 0.001);
}

TEST(DigitalSilence, ExactZerosForThreeQuartersOfASecond) {
    struct Case {
        std::vector<std::size_t> zeroRuns;  // buffers of zeros at 48 kHz
        bool silent;
    };
    // At 48 kHz, 0.75 s is 36000 samples. Runs add up across buffers, so 17999 + 18000 is one
    // sample short, and no buffers at all is not silence.
    const Case cases[] = {
        {{36000}, true}, {{35999}, false}, {{18000, 18000}, true}, {{17999, 18000}, false}, {{}, false},
    };
    for (const Case& c : cases) {
        DigitalSilence silence;
        for (std::size_t n : c.zeroRuns) silence.observe(std::vector<float>(n, 0.0f), 48000);
        EXPECT_EQ(silence.isDigitalSilence(), c.silent) << c.zeroRuns.size();
    }

    DigitalSilence cleared;
    cleared.observe(std::vector<float>(480000, -0.0f), 48000);  // negative zeros are zeros
    EXPECT_TRUE(cleared.isDigitalSilence());
    std::vector<float> tail(100, 0.0f);
    // Far too quiet to hear but not zero, which is enough to rule out digital silence.
    tail[40] = 1e-30f;
    cleared.observe(tail, 48000);
    EXPECT_FALSE(cleared.isDigitalSilence());
    EXPECT_TRUE(cleared.heardSample);
    // The first buffer gives 480000 / 48000 = 10 s, the second the 40 zeros ahead of the nonzero
    // sample. The zeros behind it are not counted.
    EXPECT_DOUBLE_EQ(cleared.zeroSeconds, 10 + 40.0 / 48000);
    const DigitalSilence before = cleared;
    cleared.observe(std::vector<float>(96000, 0.0f), 48000);
    EXPECT_EQ(cleared, before);  // never changes once heard

    DigitalSilence notANumber;
    notANumber.observe(std::vector<float>{NAN}, 48000);
    EXPECT_TRUE(notANumber.heardSample);
    DigitalSilence badRate;
    badRate.observe(std::vector<float>(36000, 0.0f), 0);
    // With a rate of 0 a duration cannot be computed, so the buffer leaves no trace.
    EXPECT_EQ(badRate, DigitalSilence{});
}

TEST(DigitalSilence, RecordingIsSilentOnlyWithoutSystemSoundOrVideo) {
    DigitalSilence silent;
    silent.observe(std::vector<float>(48000, 0.0f), 48000);
    DigitalSilence quiet;
    quiet.observe(std::vector<float>(48000, 1e-6f), 48000);
    struct Case {
        // The last row binds this to a temporary, whose life brace initialisation extends to that
        // of the table.
        const DigitalSilence& microphone;
        bool systemHeard;
        bool hasVideo;
        bool silent;
    };
    const Case cases[] = {
        {silent, false, false, true}, {silent, true, false, false}, {silent, false, true, false},
        {quiet, false, false, false}, {DigitalSilence{}, false, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DigitalSilence::recordingIsSilent(c.microphone, c.systemHeard, c.hasVideo), c.silent);
}

}  // namespace
}  // namespace quillbay
