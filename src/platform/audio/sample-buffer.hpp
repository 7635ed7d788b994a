#pragma once
// Captured audio as a capture source hands it over: raw sample bytes, the number of
// frames they hold, and a description of their format when the source gave one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/audio-buffer.hpp"
#include "platform/audio/audio-format.hpp"

namespace platform {

class SampleBuffer {
public:
    // Interleaved bytes hold frames one after another; planar bytes hold one plane of
    // sampleCount samples per channel, one plane after another.
    SampleBuffer(std::optional<StreamDescription> formatDescription, std::int64_t sampleCount,
                 std::vector<std::byte> bytes);

    const std::optional<StreamDescription>& formatDescription() const { return formatDescription_; }
    // Number of frames.
    std::int64_t sampleCount() const { return sampleCount_; }
    const std::vector<std::byte>& bytes() const { return bytes_; }

    // Status codes of copyPcmData.
    static constexpr std::int32_t copySucceeded = 0;
    static constexpr std::int32_t copyFormatMismatch = -1;  // no description, or it differs from the buffer's format
    static constexpr std::int32_t copyOutOfRange = -2;  // frames beyond the sample count or the buffer's capacity
    static constexpr std::int32_t copyMissingBytes = -3;  // fewer bytes than the frames need

    // Copies frameCount frames from frame offset into the start of the buffer's storage.
    // The buffer's frame length is left to the caller.
    std::int32_t copyPcmData(std::int64_t offset, std::int64_t frameCount, AudioBuffer& into) const;

private:
    std::optional<StreamDescription> formatDescription_;
    std::int64_t sampleCount_;
    std::vector<std::byte> bytes_;
};

}  // namespace platform
