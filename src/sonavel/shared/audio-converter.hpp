#pragma once
// Turns audio files, buffers, sample arrays and captured sample buffers into what every
// speech model takes: mono 32-bit float samples at one rate (16 000 Hz by default).

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/audio-buffer.hpp"
#include "platform/audio/audio-format.hpp"
#include "platform/audio/sample-buffer.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

class AudioConverterError : public std::exception {
public:
    enum class Case {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };
    // For the cases without a payload.
    explicit AudioConverterError(Case errorCase);
    static AudioConverterError conversionFailed(std::optional<std::string> underlyingDescription);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);

    Case errorCase() const { return case_; }
    const std::optional<std::string>& underlyingDescription() const { return underlying_; }
    std::int32_t status() const { return status_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    AudioConverterError(Case errorCase, std::optional<std::string> underlying, std::int32_t status);
    Case case_;
    std::optional<std::string> underlying_;
    std::int32_t status_ = 0;
    std::string description_;
};

// Holds no state beyond its settings: one converter may serve several threads at once.
// Every operation throws AudioConverterError, or the platform's AudioFileError for files.
class AudioConverter {
public:
    // Mono float32, one plane, at the given rate. Throws std::invalid_argument for a rate
    // that is not positive.
    explicit AudioConverter(double sampleRate, bool debug = false);
    // Without a format: mono float32, one plane, at 16 000 Hz.
    explicit AudioConverter(std::optional<platform::AudioFormat> targetFormat = std::nullopt, bool debug = false);

    const platform::AudioFormat& targetFormat() const { return targetFormat_; }
    bool debug() const { return debug_; }

    // All samples of the file, mono at the target rate. A read failure after the first
    // chunk ends the input there; the audio before it is returned and a warning logged.
    std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    // Channel 0 of the buffer in the target format; a buffer already in it is copied as it is.
    std::vector<float> resampleBuffer(const platform::AudioBuffer& buffer) const;
    // Mono samples at sampleRate, at the target rate.
    std::vector<float> resample(std::span<const float> samples, double sampleRate) const;
    std::vector<float> resampleSampleBuffer(const platform::SampleBuffer& sampleBuffer) const;
    // The sample buffer's frames in a buffer of their own format.
    platform::AudioBuffer extractAudioBuffer(const platform::SampleBuffer& sampleBuffer) const;
    // Channel 0 after converting to destination, in output slices of at most
    // outputSliceFrames. Buffers of three or more channels are mixed down and resampled
    // linearly, and always come back mono.
    std::vector<float> convertBuffer(const platform::AudioBuffer& buffer, const platform::AudioFormat& destination,
                                     std::uint32_t outputSliceFrames) const;

    static constexpr std::uint32_t bufferSliceFrames = 1u << 20;

private:
    // Fills chunk with the next mono chunk at the input rate; false at the end.
    using NextChunk = std::function<bool(std::vector<float>& chunk)>;

    bool isTargetFormat(const platform::AudioFormat& format) const;
    std::vector<float> linearResample(const platform::AudioBuffer& buffer, const platform::AudioFormat& destination) const;
    std::vector<float> streamResample(double inputRate, double outputRate, std::int64_t expectedFrames,
                                      std::uint32_t chunkFrames, const NextChunk& next) const;

    AppLogger logger_{"AudioConverter"};
    platform::AudioFormat targetFormat_;
    bool debug_ = false;
};

}  // namespace sonavel
