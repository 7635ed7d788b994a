/*
 * PCM frames are copied out of a sample buffer into an audio buffer of the same format. Two
 * sources hold the same audio, one interleaved and one as planes, and a table of copies checks the
 * status and then the samples of each channel. Copies that do not fit the format, the frame count
 * or the bytes held are refused with a status of their own.
 */
#include "platform/audio/sample-buffer.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace platform {
namespace {

std::vector<std::byte> bytesOf(const std::vector<std::int16_t>& samples) {
    // Each sample takes two bytes, in the machine's own byte order.
    std::vector<std::byte> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

TEST(SampleBuffer, CopiesFramesOfItsOwnFormatOnly) {
    const StreamDescription interleaved{16000, 2, 16, false, true};
    const StreamDescription planar{16000, 2, 16, false, false};
    const auto stereo = *AudioFormat::fromStreamDescription(interleaved);
    const auto planes = *AudioFormat::fromStreamDescription(planar);
    // Frames (1, 2), (3, 4), (5, 6) interleaved; the same audio as planes [1 3 5] [2 4 6].
    const SampleBuffer framesBuffer(interleaved, 3, bytesOf({1, 2, 3, 4, 5, 6}));
    const SampleBuffer planesBuffer(planar, 3, bytesOf({1, 3, 5, 2, 4, 6}));

    struct Case {
        std::string name;
        const SampleBuffer* source;
        AudioFormat into;
        std::int64_t offset, frames;
        std::int32_t status;
        std::vector<std::int16_t> left, right;
    };
    // Starting at frame 1 skips (1, 2), so the left channel gets 3 and 5 and the right 4 and 6. In
    // the last case frames 2 and 3 are asked for, but frame 2 is the last of three.
    const std::vector<Case> cases = {
        {"interleaved from frame 1", &framesBuffer, stereo, 1, 2, SampleBuffer::copySucceeded, {3, 5}, {4, 6}},
        {"planes from frame 0", &planesBuffer, planes, 0, 3, SampleBuffer::copySucceeded, {1, 3, 5}, {2, 4, 6}},
        {"a buffer of another layout", &framesBuffer, planes, 0, 3, SampleBuffer::copyFormatMismatch, {}, {}},
        {"past the last frame", &framesBuffer, stereo, 2, 2, SampleBuffer::copyOutOfRange, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = *AudioBuffer::make(c.into, 4);
        EXPECT_EQ(c.source->copyPcmData(c.offset, c.frames, buffer), c.status);
        if (c.status != SampleBuffer::copySucceeded) continue;
        for (std::size_t i = 0; i < c.left.size(); ++i) {
            // Multiplying by the stride steps over the other channel's samples where they are
            // interleaved, so one loop serves both layouts.
            EXPECT_EQ(buffer.channelData<std::int16_t>(0)[i * buffer.stride()], c.left[i]);
            EXPECT_EQ(buffer.channelData<std::int16_t>(1)[i * buffer.stride()], c.right[i]);
        }
    }
    // Three stereo frames need 12 bytes and only 6 are given. Frame 0 alone would fit, yet copying
    // it is refused.
    const SampleBuffer shortOfBytes(interleaved, 3, bytesOf({1, 2, 3}));
    auto buffer = *AudioBuffer::make(stereo, 3);
    EXPECT_EQ(shortOfBytes.copyPcmData(0, 1, buffer), SampleBuffer::copyMissingBytes);
    EXPECT_FALSE(AudioFormat::fromStreamDescription({16000, 2, 24, false, true})) << "24-bit samples have no common format";
}

}  // namespace
}  // namespace platform
