/*
 * Gives audio buffers zeroed storage in a single allocation and finds where each channel starts in
 * it. The constructor sizes the storage from capacity, channels and sample size, and channelStart
 * uses the same figures.
 */
#include "platform/audio/audio-buffer.hpp"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace platform {

// calloc knows fresh pages of the system are zero already and clears only reused memory.
void* detail::allocateSamples(std::size_t bytes) {
    // calloc may return null for 0 bytes, which the check below would take for a lack of memory.
    void* data = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (!data) throw std::bad_alloc();
    return data;
}

void detail::freeSamples(void* data, std::size_t) noexcept { std::free(data); }

AudioBuffer::AudioBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format),
      frameCapacity_(frameCapacity),
      storage_(std::size_t{frameCapacity} * format.channelCount() * format.bytesPerSample()) {}

std::optional<AudioBuffer> AudioBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    try {
        return AudioBuffer(format, frameCapacity);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

void AudioBuffer::setFrameLength(std::uint32_t frameLength) {
    if (frameLength > frameCapacity_) throw std::out_of_range("frame length beyond the buffer's capacity");
    frameLength_ = frameLength;
}

void* AudioBuffer::channelStart(std::uint32_t channel, std::optional<AudioCommonFormat> wanted) {
    if (wanted != format_.commonFormat() || channel >= format_.channelCount()) return nullptr;
    // With a capacity of 100 frames, channel 1 starts at sample 100 in separate planes but at
    // sample 1 when interleaved.
    std::size_t sampleOffset = format_.isInterleaved() ? channel : std::size_t{channel} * frameCapacity_;
    return storage_.data() + sampleOffset * format_.bytesPerSample();
}

}  // namespace platform
