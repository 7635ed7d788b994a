/*
 * Checks the channel arithmetic on small buffers whose results can be worked out by hand, and on
 * long random ones against a plain loop. Playback mixing adds the channels and scales the sum by a
 * gain taken from its peak, while the downmix averages them. Planar and interleaved buffers must
 * give the same samples, and input that cannot be used gives an empty result.
 */
#include "platform/audio/channel-math.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace platform {
namespace {

std::vector<float> samplesOf(const platform::AudioBuffer& buffer) {
    // Reads one contiguous run without a stride, so it suits the single-channel buffers the calls
    // under test return. The buffer must hold float samples.
    const float* data = buffer.channelData<float>(0);
    return {data, data + buffer.frameLength()};
}

TEST(ChannelMath, PlaybackMixNormalisesThePeakWithCappedGain) {
    struct Case {
        float both;  // both channels at frame 1
        float expected;
    };
    // The two channels add up and the peak is raised to 0.9 by a gain of at most 4. For 0.3 the
    // sum is 0.6 and the gain 1.5, giving 0.9; for 0.1 the sum is 0.2, which would need 4.5, so
    // the cap gives 0.8. Silence stays silent.
    const Case cases[] = {{0.3f, 0.9f}, {0.1f, 0.8f}, {-0.6f, -0.9f}, {0.45f, 0.9f}, {0.0f, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.both);
        auto buffer = ChannelMath::makeBuffer(48000, {{0, c.both, 0}, {0, c.both, 0}});
        ASSERT_TRUE(buffer);
        auto mix = ChannelMath::playbackMix(*buffer);
        ASSERT_TRUE(mix);
        EXPECT_EQ(mix->format().channelCount(), 1u);
        const auto samples = samplesOf(*mix);
        ASSERT_EQ(samples.size(), 3u);
        EXPECT_FLOAT_EQ(samples[1], c.expected);
        EXPECT_EQ(samples[0], 0);
    }
    EXPECT_FLOAT_EQ(ChannelMath::playbackGain(0.6f), 1.5f);
    EXPECT_EQ(ChannelMath::playbackGain(0.2f), 4);
    // A peak that gives no usable gain leaves the level alone, so silence is not divided by zero.
    for (float peak : {0.0f, -1.0f, INFINITY, NAN}) EXPECT_EQ(ChannelMath::playbackGain(peak), 1);
}

TEST(ChannelMath, ChannelsAndDownmix) {
    auto buffer = ChannelMath::makeBuffer(44100, {{1, 2, 3}, {3, 4, -3}});
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->format().sampleRate(), 44100);
    EXPECT_EQ(samplesOf(*ChannelMath::channel(1, *buffer)), (std::vector<float>{3, 4, -3}));
    // The downmix is the mean of the channels, not their sum: (1 + 3) / 2 = 2, (2 + 4) / 2 = 3, (3
    // - 3) / 2 = 0.
    EXPECT_EQ(samplesOf(*ChannelMath::downmix(*buffer)), (std::vector<float>{2, 3, 0}));
    // Channels count from zero, so 2 is already past the end of a stereo buffer.
    EXPECT_FALSE(ChannelMath::channel(2, *buffer));
    EXPECT_FALSE(ChannelMath::channel(-1, *buffer));

    auto mono = ChannelMath::makeBuffer(16000, {{0.5f, -0.25f}});
    EXPECT_EQ(samplesOf(*ChannelMath::downmix(*mono)), (std::vector<float>{0.5f, -0.25f}));
    EXPECT_FALSE(ChannelMath::makeBuffer(16000, {}));
    EXPECT_FALSE(ChannelMath::makeBuffer(0, {{1}}));

    // Interleaved input is read through its stride.
    auto interleaved = platform::AudioBuffer::make(
        *platform::AudioFormat::make(platform::AudioCommonFormat::float32, 48000, 2, true), 2);
    float* frames = interleaved->channelData<float>(0);
    // Written frame by frame through the first channel's pointer: the first channel holds 1 and 2,
    // the second 5 and 6.
    frames[0] = 1, frames[1] = 5, frames[2] = 2, frames[3] = 6;
    interleaved->setFrameLength(2);
    EXPECT_EQ(samplesOf(*ChannelMath::channel(1, *interleaved)), (std::vector<float>{5, 6}));

    // Integer buffers carry no float samples.
    auto integers = platform::AudioBuffer::make(
        *platform::AudioFormat::make(platform::AudioCommonFormat::int16, 48000, 1, false), 4);
    EXPECT_FALSE(ChannelMath::downmix(*integers));
    EXPECT_FALSE(ChannelMath::playbackMix(*integers));
}

// The mix of a long buffer, summed and scaled a few samples at a time, against the same
// arithmetic one sample at a time; odd lengths leave a tail after the last full group.
TEST(ChannelMath, ALongMixAgreesWithASampleBySampleSum) {
    std::mt19937 random(7);
    // Two channels of at most 0.2 sum to at most 0.4, so the gain is at least 0.9 / 0.4 = 2.25 and
    // a mix left unscaled would be noticed.
    std::uniform_real_distribution<float> level(-0.2f, 0.2f);
    struct Case {
        const char* name;
        std::size_t frames;
        std::size_t oddOne;  // where an unusual sample goes (frames: none)
        float odd;
        bool scaled;
    };
    // In groups of four or eight, 1003 frames leave a tail of three, with 1001 inside it and 501
    // well before it, while 1000 frames leave none.
    const Case cases[] = {{"plain", 1003, 1003, 0, true},     {"three frames", 3, 3, 0, true},
                          {"not a number inside", 1003, 501, NAN, false}, {"not a number in the tail", 1003, 1001, NAN, false},
                          {"infinity", 1000, 4, INFINITY, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> left(c.frames), right(c.frames);
        for (std::size_t i = 0; i < c.frames; ++i) left[i] = level(random), right[i] = level(random);
        if (c.oddOne < c.frames) left[c.oddOne] = c.odd;
        std::vector<float> sum(c.frames);
        float peak = 0;
        for (std::size_t i = 0; i < c.frames; ++i) {
            sum[i] = left[i] + right[i];
            // std::max keeps the old peak when the new value is not a number, so this loop cannot
            // show such a sample; the check below asks for it separately. Infinity does become the
            // peak.
            peak = std::max(peak, std::fabs(sum[i]));
        }
        auto planar = ChannelMath::makeBuffer(48000, {left, right});
        ASSERT_TRUE(planar);
        std::vector<float> out(c.frames);
        const float reported = ChannelMath::sumChannels(*planar, out.data());
        // A sample that is not a number is never hidden by the others, wherever it lies.
        if (std::isnan(c.odd)) EXPECT_TRUE(std::isnan(reported));
        else EXPECT_EQ(reported, peak);

        auto mix = ChannelMath::playbackMix(*planar);
        ASSERT_TRUE(mix);
        const auto mixed = samplesOf(*mix);
        // A peak that is infinite or not a number gives a gain of 1, so the other samples must
        // come through as plain sums.
        const float gain = c.scaled ? ChannelMath::playbackGain(peak) : 1;
        for (std::size_t i = 0; i < c.frames; ++i) {
            // The odd sample is left out, since a value that is not a number equals nothing, not
            // even itself.
            if (i == c.oddOne) continue;
            ASSERT_FLOAT_EQ(mixed[i], sum[i] * gain) << i;
        }

        // The same frames interleaved, read through their stride.
        auto interleaved = platform::AudioBuffer::make(
            *platform::AudioFormat::make(platform::AudioCommonFormat::float32, 48000, 2, true), static_cast<std::uint32_t>(c.frames));
        float* frames = interleaved->channelData<float>(0);
        for (std::size_t i = 0; i < c.frames; ++i) frames[2 * i] = left[i], frames[2 * i + 1] = right[i];
        interleaved->setFrameLength(static_cast<std::uint32_t>(c.frames));
        std::vector<float> strided(c.frames);
        ChannelMath::sumChannels(*interleaved, strided.data());
        for (std::size_t i = 0; i < c.frames; ++i) {
            if (i == c.oddOne) continue;
            // Exact equality, not nearness: reading through a stride must add the same two floats
            // as the planar path.
            ASSERT_EQ(strided[i], out[i]) << i;
        }
    }
    // Both orders are tried, because a plain comparison with a value that is not a number is false
    // and would drop it in one of them.
    EXPECT_TRUE(std::isnan(ChannelMath::largerPeak(0.5f, NAN)));
    EXPECT_TRUE(std::isnan(ChannelMath::largerPeak(NAN, 0.5f)));
    EXPECT_EQ(ChannelMath::largerPeak(0.25f, 0.5f), 0.5f);
}

TEST(ChannelMath, MonoFormats) {
    // 12345 is no usual rate: a positive, finite rate need not be a common one to get a format.
    for (double rate : {8000.0, 16000.0, 44100.0, 48000.0, 192000.0, 12345.0}) {
        auto format = ChannelMath::monoFormat(rate);
        ASSERT_TRUE(format);
        EXPECT_EQ(*format, *platform::AudioFormat::monoFloat32(rate));
    }
    EXPECT_FALSE(ChannelMath::monoFormat(0));
    EXPECT_FALSE(ChannelMath::monoFormat(NAN));
    EXPECT_FALSE(ChannelMath::monoFormat(-48000));
}

}  // namespace
}  // namespace platform
