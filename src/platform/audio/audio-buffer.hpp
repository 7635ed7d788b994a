#pragma once
// A buffer of uncompressed audio in one format: a fixed capacity in frames and the
// number of frames that currently hold audio.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/audio/audio-format.hpp"

namespace platform {

namespace detail {

// Sample storage comes zeroed without a pass of ours that clears it: for an hour of audio
// (most of a gigabyte) clearing it again cost more than decoding the audio. Allocation
// throws std::bad_alloc.
void* allocateSamples(std::size_t bytes);
void freeSamples(void* data, std::size_t bytes) noexcept;

template <class T>
struct SampleAllocator {
    using value_type = T;
    SampleAllocator() = default;
    template <class U>
    SampleAllocator(const SampleAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) { return static_cast<T*>(allocateSamples(count * sizeof(T))); }
    void deallocate(T* data, std::size_t count) noexcept { freeSamples(data, count * sizeof(T)); }
    // The storage is zeroed already: value-initialising it would clear it a second time.
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Arguments>
    void construct(U* at, Arguments&&... arguments) {
        ::new (static_cast<void*>(at)) U(std::forward<Arguments>(arguments)...);
    }
    template <class U>
    bool operator==(const SampleAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace detail

class AudioBuffer {
public:
    // No buffer when the storage cannot be allocated. A capacity of 0 is allowed.
    static std::optional<AudioBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Throws std::out_of_range beyond the capacity.
    void setFrameLength(std::uint32_t frameLength);

    // The first sample of a channel, or nullptr when Sample is not the format's sample
    // type or the channel does not exist. Consecutive frames of a channel lie stride()
    // samples apart: 1 in separate planes, the channel count when interleaved.
    template <class Sample>
    Sample* channelData(std::uint32_t channel) {
        return static_cast<Sample*>(channelStart(channel, commonFormatOf<Sample>()));
    }
    template <class Sample>
    const Sample* channelData(std::uint32_t channel) const {
        return static_cast<const Sample*>(const_cast<AudioBuffer*>(this)->channelStart(channel, commonFormatOf<Sample>()));
    }
    std::size_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

    // All storage: planes one after another, or one run of interleaved frames.
    std::byte* data() { return storage_.data(); }
    const std::byte* data() const { return storage_.data(); }
    std::size_t byteCapacity() const { return storage_.size(); }

private:
    AudioBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

    template <class Sample>
    static constexpr std::optional<AudioCommonFormat> commonFormatOf() {
        if constexpr (std::is_same_v<Sample, float>) return AudioCommonFormat::float32;
        else if constexpr (std::is_same_v<Sample, double>) return AudioCommonFormat::float64;
        else if constexpr (std::is_same_v<Sample, std::int16_t>) return AudioCommonFormat::int16;
        else if constexpr (std::is_same_v<Sample, std::int32_t>) return AudioCommonFormat::int32;
        else return std::nullopt;
    }
    void* channelStart(std::uint32_t channel, std::optional<AudioCommonFormat> wanted);

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::byte, detail::SampleAllocator<std::byte>> storage_;
};

}  // namespace platform
