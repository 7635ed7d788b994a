#pragma once
// Read-only, random-access runs of mono 32-bit float samples, over an array in memory or
// over a file mapped into the process, so that an hour of audio need not sit in RAM.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/files/mapped-file.hpp"

namespace sonavel {

class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    virtual std::int64_t sampleCount() const = 0;
    // Copies up to count samples from offset (a negative offset counts as 0) to
    // destination[0 ...]; positions past the available samples are left untouched.
    virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    const std::vector<float>& samples() const { return samples_; }
    std::int64_t sampleCount() const override { return std::int64_t(samples_.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

private:
    std::vector<float> samples_;
};

// Where a 16-bit mono PCM WAV keeps its samples, for use in place.
struct PcmWavLayout {
    std::size_t dataOffset = 0;  // byte offset of the first sample
    std::int64_t sampleCount = 0;  // whole samples present in the file
    bool operator==(const PcmWavLayout&) const = default;

    // A layout only for integer PCM, 1 channel, 16 bits, at sampleRate; nothing otherwise.
    static std::optional<PcmWavLayout> parse(std::span<const std::byte> bytes, std::int64_t sampleRate);
};

// Copies share one mapping and, when there is one, one temporary file.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    struct Pcm16 {
        std::size_t dataOffset = 0;  // byte offset of the first little-endian 16-bit sample
    };
    struct Float32 {};  // native little-endian floats from byte 0
    using Encoding = std::variant<Pcm16, Float32>;

    // Float samples; the file at fileURL, when given, is removed by cleanup().
    DiskBackedAudioSampleSource(std::shared_ptr<const platform::MappedFile> mappedData,
                                std::optional<std::filesystem::path> fileURL);
    // 16-bit samples in a file of the caller's, which cleanup() leaves alone.
    DiskBackedAudioSampleSource(std::shared_ptr<const platform::MappedFile> mappedData, Pcm16 encoding,
                                std::int64_t sampleCount);

    const Encoding& encoding() const { return encoding_; }
    const std::optional<std::filesystem::path>& temporaryFileURL() const { return temporaryFileURL_; }
    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;
    // Removes the temporary file, if this source has one; the samples must not be read after.
    void cleanup() const;

private:
    std::shared_ptr<const platform::MappedFile> mappedData_;
    Encoding encoding_;
    std::optional<std::filesystem::path> temporaryFileURL_;
    std::int64_t sampleCount_ = 0;
};

}  // namespace sonavel
