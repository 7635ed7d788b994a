#pragma once
// Formats of uncompressed audio in memory: sample type, rate, channels and layout.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The sample types buffers hold.
enum class AudioCommonFormat { float32, float64, int16, int32 };

// What a capture source says about the bytes it hands over.
struct StreamDescription {
    double sampleRate = 0;  // Hz
    std::uint32_t channelCount = 0;
    std::uint32_t bitsPerChannel = 0;  // bits of one sample of one channel
    bool isFloat = false;  // IEEE floating point, else signed integer
    bool interleaved = true;  // frames of all channels in turn, else one plane per channel
};

class AudioFormat {
public:
    // No format for a rate that is not positive and finite or for a channel count outside 1 to maxChannels.
    static std::optional<AudioFormat> make(AudioCommonFormat commonFormat, double sampleRate,
                                           std::uint32_t channelCount, bool interleaved);
    // No format for sample types outside the common formats (8 or 24 bits, for example).
    static std::optional<AudioFormat> fromStreamDescription(const StreamDescription& description);
    // Mono 32-bit float, one plane: the form speech code works in.
    static std::optional<AudioFormat> monoFloat32(double sampleRate) {
        return make(AudioCommonFormat::float32, sampleRate, 1, false);
    }

    static constexpr std::uint32_t maxChannels = 64;

    AudioCommonFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }
    bool isInterleaved() const { return interleaved_; }
    std::size_t bytesPerSample() const;
    // "2 ch, 44100 Hz, Float32, deinterleaved"
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;

private:
    AudioFormat(AudioCommonFormat commonFormat, double sampleRate, std::uint32_t channelCount, bool interleaved)
        : commonFormat_(commonFormat), sampleRate_(sampleRate), channelCount_(channelCount), interleaved_(interleaved) {}

    AudioCommonFormat commonFormat_;
    double sampleRate_;
    std::uint32_t channelCount_;
    bool interleaved_;
};

}  // namespace platform
