/*
 * Holds captured audio bytes and copies ranges of frames into an AudioBuffer. A copy checks
 * format, range and byte count first, so a failing one returns before anything is written.
 */
#include "platform/audio/sample-buffer.hpp"

#include <cstring>

namespace platform {

SampleBuffer::SampleBuffer(std::optional<StreamDescription> formatDescription, std::int64_t sampleCount,
                           std::vector<std::byte> bytes)
    : formatDescription_(formatDescription), sampleCount_(sampleCount), bytes_(std::move(bytes)) {}

std::int32_t SampleBuffer::copyPcmData(std::int64_t offset, std::int64_t frameCount, AudioBuffer& into) const {
    if (!formatDescription_) return copyFormatMismatch;
    auto format = AudioFormat::fromStreamDescription(*formatDescription_);
    if (!format || !(*format == into.format())) return copyFormatMismatch;
    if (offset < 0 || frameCount < 0 || offset + frameCount > sampleCount_ || frameCount > into.frameCapacity()) {
        return copyOutOfRange;
    }
    std::size_t sampleSize = format->bytesPerSample();
    std::size_t channels = format->channelCount();
    // Measured against all the frames the buffer claims, not only those asked for.
    if (bytes_.size() < std::size_t(sampleCount_) * channels * sampleSize) return copyMissingBytes;

    if (format->isInterleaved()) {
        // For 16-bit stereo, frame 100 starts at byte 100 * 2 * 2 = 400.
        std::memcpy(into.data(), bytes_.data() + offset * channels * sampleSize, frameCount * channels * sampleSize);
        return copySucceeded;
    }
    // Planes lie sampleCount_ samples apart in the source but frameCapacity() apart in the
    // destination, so each side needs its own step.
    for (std::size_t channel = 0; channel < channels; ++channel) {
        const std::byte* plane = bytes_.data() + channel * sampleCount_ * sampleSize;
        std::byte* destination = into.data() + channel * into.frameCapacity() * sampleSize;
        std::memcpy(destination, plane + offset * sampleSize, frameCount * sampleSize);
    }
    return copySucceeded;
}

}  // namespace platform
