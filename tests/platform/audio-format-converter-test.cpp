/*
 * Checks AudioFormatConverter on sample types, layouts, channel mixing and resampling. The
 * converter pulls its input: convert fills an output buffer and calls a block that returns a
 * buffer or null and sets a status saying whether data came, is missing for now or has ended.
 * Helpers turn plain lists of doubles into buffers of a given format and back, so expected values
 * can be written per channel. Each test checks the reported outcome or the samples, and the
 * resampling test checks both across many calls.
 */
#include "platform/audio/audio-format-converter.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace platform {
namespace {

using InputStatus = AudioFormatConverter::InputStatus;
using OutputStatus = AudioFormatConverter::OutputStatus;

// The result of make is dereferenced unchecked, so callers must pass a combination it accepts.
AudioFormat format(AudioCommonFormat common, double rate, std::uint32_t channels, bool interleaved) {
    return *AudioFormat::make(common, rate, channels, interleaved);
}

// Samples given per channel, stored in the buffer's own type and layout.
AudioBuffer makeBuffer(const AudioFormat& f, const std::vector<std::vector<double>>& channels) {
    // The first channel sets the frame count, so there must be at least one channel and the others
    // must be no shorter.
    auto frames = static_cast<std::uint32_t>(channels[0].size());
    auto buffer = *AudioBuffer::make(f, frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t c = 0; c < f.channelCount(); ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            // The stride leads from one frame of a channel to its next: with a stride of 2, frame
            // 3 sits at index 6.
            std::size_t at = i * buffer.stride();
            double v = channels[c][i];
            switch (f.commonFormat()) {
                case AudioCommonFormat::float32: buffer.channelData<float>(c)[at] = float(v); break;
                case AudioCommonFormat::float64: buffer.channelData<double>(c)[at] = v; break;
                // The integer cases cast without scaling, so test values are given in the sample
                // type's own units, 16384 for half of full scale in int16.
                case AudioCommonFormat::int16: buffer.channelData<std::int16_t>(c)[at] = std::int16_t(v); break;
                case AudioCommonFormat::int32: buffer.channelData<std::int32_t>(c)[at] = std::int32_t(v); break;
            }
        }
    }
    return buffer;
}

// The inverse of makeBuffer: reads only the valid frames, not the whole capacity, and leaves
// integers unscaled. A double holds each of the four sample types exactly.
std::vector<std::vector<double>> channelsOf(const AudioBuffer& buffer) {
    std::vector<std::vector<double>> channels(buffer.format().channelCount());
    for (std::uint32_t c = 0; c < buffer.format().channelCount(); ++c) {
        for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
            std::size_t at = i * buffer.stride();
            switch (buffer.format().commonFormat()) {
                case AudioCommonFormat::float32: channels[c].push_back(buffer.channelData<float>(c)[at]); break;
                case AudioCommonFormat::float64: channels[c].push_back(buffer.channelData<double>(c)[at]); break;
                case AudioCommonFormat::int16: channels[c].push_back(buffer.channelData<std::int16_t>(c)[at]); break;
                case AudioCommonFormat::int32: channels[c].push_back(buffer.channelData<std::int32_t>(c)[at]); break;
            }
        }
    }
    return channels;
}

// Hands the buffer over on the first call and reports the end of the stream on later ones. The
// block keeps references to both arguments, so they must outlive it, and given must start out
// false.
AudioFormatConverter::InputBlock once(const AudioBuffer& buffer, bool& given) {
    return [&](std::uint32_t, InputStatus& status) -> const AudioBuffer* {
        status = given ? InputStatus::endOfStream : InputStatus::haveData;
        if (given) return nullptr;
        given = true;
        return &buffer;
    };
}

TEST(AudioFormatConverter, ChangesSampleTypeLayoutAndChannelsExactly) {
    using F = AudioCommonFormat;
    struct Case {
        std::string name;
        AudioFormat from;
        std::vector<std::vector<double>> input;
        AudioFormat to;
        std::vector<std::vector<double>> expected;
    };
    // Integers scale by their full range: 16384 / 32768 = 0.5, and 0.25 * 2147483648 = 536870912.
    // Mixing to mono takes the mean, (0.5 + 0.25) / 2 = 0.375. Towards int16, 1.5 is clamped to
    // 32767, while 0.1 / 32768 scales to 0.1 and rounds to 0.
    const std::vector<Case> cases = {
        {"int16 interleaved to float planes", format(F::int16, 8000, 2, true), {{16384, -32768}, {-16384, 32767}},
         format(F::float32, 8000, 2, false), {{0.5, -1.0}, {-0.5, 32767.0 / 32768}}},
        {"stereo mixed to mono by the mean", format(F::float32, 8000, 2, false), {{0.5, 1.0}, {0.25, -1.0}},
         format(F::float32, 8000, 1, false), {{0.375, 0.0}}},
        {"three channels mixed to mono", format(F::float32, 8000, 3, true), {{0.3f}, {0.6f}, {-0.3f}},
         format(F::float32, 8000, 1, false), {{(0.3f + 0.6f + -0.3f) * (1.0f / 3.0f)}}},
        {"mono copied up, rounded and clamped to int16", format(F::float32, 8000, 1, false),
         {{0.5, 1.5, -1.0, 0.1 / 32768}}, format(F::int16, 8000, 2, true),
         {{16384, 32767, -32768, 0}, {16384, 32767, -32768, 0}}},
        {"float64 to int32", format(F::float64, 8000, 1, false), {{0.25, -2.0}}, format(F::int32, 8000, 1, true),
         {{536870912, -2147483648.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto converter = AudioFormatConverter::make(c.from, c.to);
        ASSERT_TRUE(converter);
        AudioBuffer input = makeBuffer(c.from, c.input);
        // With 64 frames the output has more room than any input here needs, so a single call
        // reaches the end of the stream.
        auto output = *AudioBuffer::make(c.to, 64);
        bool given = false;
        auto outcome = converter->convert(output, once(input, given));
        // The end is reported together with the last frames, so this status does not mean that the
        // output is empty.
        EXPECT_EQ(outcome.status, OutputStatus::endOfStream);
        auto channels = channelsOf(output);
        ASSERT_EQ(channels.size(), c.expected.size());
        for (std::size_t ch = 0; ch < channels.size(); ++ch) {
            ASSERT_EQ(channels[ch].size(), c.expected[ch].size());
            for (std::size_t i = 0; i < channels[ch].size(); ++i) EXPECT_FLOAT_EQ(channels[ch][i], c.expected[ch][i]);
        }
    }
}

TEST(AudioFormatConverter, MapsOnlyChannelCountsItCanMix) {
    // Three channels to two is refused, while mixing down to one is accepted from six, even
    // together with a change of rate.
    EXPECT_FALSE(AudioFormatConverter::make(format(AudioCommonFormat::float32, 16000, 3, false),
                                            format(AudioCommonFormat::float32, 16000, 2, false)));
    EXPECT_TRUE(AudioFormatConverter::make(format(AudioCommonFormat::float32, 16000, 6, false),
                                           format(AudioCommonFormat::float32, 44100, 1, false)));
}

TEST(AudioFormatConverter, ResamplesAToneWithVeryHighQuality) {
    const double inRate = 48000, outRate = 16000, hz = 1000;
    const std::size_t frames = 48000;
    std::vector<double> tone(frames);
    for (std::size_t i = 0; i < frames; ++i) tone[i] = 0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / inRate);
    const AudioFormat from = format(AudioCommonFormat::float32, inRate, 1, false);
    const AudioFormat to = format(AudioCommonFormat::float32, outRate, 1, false);
    auto converter = *AudioFormatConverter::make(from, to);

    // The input arrives in blocks of 1000 frames with a pause in the middle.
    std::size_t position = 0;
    bool paused = false;
    AudioBuffer block = *AudioBuffer::make(from, 1000);
    // The same block is refilled on each call, so the returned pointer holds its data only until
    // the next one. Both equality tests on position are met exactly because 1000 divides 24000 and
    // 48000.
    auto input = [&](std::uint32_t, InputStatus& status) -> const AudioBuffer* {
        if (position == frames / 2 && !paused) {
            // Remembered so that the pause happens once; otherwise position would stay at 24000
            // and the input would never resume.
            paused = true;
            status = InputStatus::noDataNow;
            return nullptr;
        }
        if (position == frames) {
            status = InputStatus::endOfStream;
            return nullptr;
        }
        block.setFrameLength(1000);
        for (std::size_t i = 0; i < 1000; ++i) block.channelData<float>(0)[i] = float(tone[position + i]);
        position += 1000;
        status = InputStatus::haveData;
        return &block;
    };
    std::vector<float> out;
    std::vector<OutputStatus> statuses;
    // 700 does not divide the expected 16000 frames, so the last output is a partial one.
    auto output = *AudioBuffer::make(to, 700);
    for (;;) {
        auto outcome = converter.convert(output, input);
        ASSERT_NE(outcome.status, OutputStatus::error) << outcome.errorDescription;
        // Records only changes of status, which keeps the expected list independent of how many
        // calls each stretch takes.
        if (statuses.empty() || statuses.back() != outcome.status) statuses.push_back(outcome.status);
        const float* samples = output.channelData<float>(0);
        // Samples are taken whatever the status, since a call that ran dry or reached the end may
        // still deliver frames.
        out.insert(out.end(), samples, samples + output.frameLength());
        if (outcome.status == OutputStatus::haveData) {
            EXPECT_EQ(output.frameLength(), 700u);
        }
        if (outcome.status == OutputStatus::endOfStream) break;
    }
    EXPECT_EQ(statuses, (std::vector{OutputStatus::haveData, OutputStatus::inputRanDry, OutputStatus::haveData,
                                     OutputStatus::endOfStream}));
    EXPECT_NEAR(double(out.size()), frames * outRate / inRate, 1.0);

    // Away from the edges the output is the same tone sampled at 16 kHz: no delay, no loss.
    double signal = 0, noise = 0;
    // Written as i + 1000 < size because size - 1000 would wrap around for a short unsigned size.
    for (std::size_t i = 1000; i + 1000 < out.size(); ++i) {
        double expected = 0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / outRate);
        signal += expected * expected;
        noise += (expected - out[i]) * (expected - out[i]);
    }
    // 100 dB allows an error of 1e-5 of the tone's amplitude. At 16 frames per cycle, a delay of
    // one frame shifts the tone by 22.5 degrees and would leave only about 8 dB.
    EXPECT_GT(10 * std::log10(signal / noise), 100.0);
}

TEST(AudioFormatConverter, ReportsBuffersOfTheWrongFormat) {
    const AudioFormat mono = format(AudioCommonFormat::float32, 16000, 1, false);
    auto converter = *AudioFormatConverter::make(mono, mono);
    AudioBuffer stereo = makeBuffer(format(AudioCommonFormat::float32, 16000, 2, false), {{0.1}, {0.2}});
    auto output = *AudioBuffer::make(mono, 16);
    bool given = false;
    // The input's format shows only once the block hands the buffer over, so the mismatch is an
    // outcome of convert and not of make.
    auto outcome = converter.convert(output, once(stereo, given));
    EXPECT_EQ(outcome.status, OutputStatus::error);
    EXPECT_EQ(outcome.errorDescription, "The input buffer is not in the converter's input format.");
}

}  // namespace
}  // namespace platform
