#include "platform/audio/audio-buffer.hpp"

#include <new>
#include <stdexcept>

namespace platform {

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
    std::size_t sampleOffset = format_.isInterleaved() ? channel : std::size_t{channel} * frameCapacity_;
    return storage_.data() + sampleOffset * format_.bytesPerSample();
}

}  // namespace platform
