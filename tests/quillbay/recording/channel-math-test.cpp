/*
 * Checks how channel buffers become mono float buffers and how playback gain is chosen. Buffers
 * are mostly built by makeBuffer from one vector per channel, passed through channel, downmix or
 * playbackMix, and read back with samplesOf. Input that cannot give a result, such as a channel
 * out of range or a rate of zero, is expected to come back empty.
 */
#include "quillbay/recording/channel-math.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace quillbay {
namespace {

// Reads channel 0 as consecutive floats with no stride, so it fits mono results. The samples are
// copied, which lets callers pass a temporary buffer.
std::vector<float> samplesOf(const platform::AudioBuffer& buffer) {
    const float* data = buffer.channelData<float>(0);
    return {data, data + buffer.frameLength()};
}

TEST(ChannelMath, PlaybackMixNormalisesThePeakWithCappedGain) {
    struct Case {
        float both;  // both channels at frame 1
        float expected;
    };
    // The values fit a mix that adds the channels before the gain: 0.1 twice peaks at 0.2, 0.9 /
    // 0.2 is 4.5, the cap makes it 4, and the result is 0.8. For -0.6 the sum is -1.2 and the gain
    // 0.75, so loud mixes are turned down.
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
    // Peaks that give no usable quotient leave the samples unscaled.
    for (float peak : {0.0f, -1.0f, INFINITY, NAN}) EXPECT_EQ(ChannelMath::playbackGain(peak), 1);
}

TEST(ChannelMath, ChannelsAndDownmix) {
    auto buffer = ChannelMath::makeBuffer(44100, {{1, 2, 3}, {3, 4, -3}});
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->format().sampleRate(), 44100);
    EXPECT_EQ(samplesOf(*ChannelMath::channel(1, *buffer)), (std::vector<float>{3, 4, -3}));
    // Unlike playbackMix, downmix averages: (1 + 3) / 2 is 2 and (3 - 3) / 2 is 0.
    EXPECT_EQ(samplesOf(*ChannelMath::downmix(*buffer)), (std::vector<float>{2, 3, 0}));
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
    frames[0] = 1, frames[1] = 5, frames[2] = 2, frames[3] = 6;
    // The length counts frames, not samples: four floats are two frames of two channels.
    interleaved->setFrameLength(2);
    EXPECT_EQ(samplesOf(*ChannelMath::channel(1, *interleaved)), (std::vector<float>{5, 6}));

    // Integer buffers carry no float samples.
    auto integers = platform::AudioBuffer::make(
        *platform::AudioFormat::make(platform::AudioCommonFormat::int16, 48000, 1, false), 4);
    EXPECT_FALSE(ChannelMath::downmix(*integers));
    EXPECT_FALSE(ChannelMath::playbackMix(*integers));
}

TEST(ChannelMath, MonoFormats) {
    for (double rate : {8000.0, 16000.0, 44100.0, 48000.0, 192000.0, 12345.0}) {
        auto format = ChannelMath::monoFormat(rate);
        ASSERT_TRUE(format);
        EXPECT_EQ(*format, *platform::AudioFormat::monoFloat32(rate));
    }
    EXPECT_FALSE(ChannelMath::monoFormat(0));
    // NAN compares false with any number, so a plain "rate <= 0" test would not catch it.
    EXPECT_FALSE(ChannelMath::monoFormat(NAN));
    EXPECT_FALSE(ChannelMath::monoFormat(-48000));
}

}  // namespace
}  // namespace quillbay
