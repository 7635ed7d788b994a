#pragma once
// Float samples as a complete RIFF/WAVE file: a 44-byte header, then 16-bit signed
// PCM, mono, optionally peak-normalised first.

#include <cstdint>
#include <exception>
#include <span>
#include <string>

namespace sonavel {

// Input the header's 32-bit fields cannot describe.
class AudioWAVError : public std::exception {
public:
    enum class Case { sampleRateOutOfRange, tooManySamples };
    AudioWAVError(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}
    Case errorCase() const { return case_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::string description_;
};

struct AudioWAV {
    // The most samples whose data size still fits the header (36 + 2 × count ≤ 2^32 − 1).
    static constexpr std::uint64_t maximumSampleCount = (0xFFFFFFFFull - 36) / 2;

    // The bytes of the whole file. The rate is written truncated toward zero, and it
    // and twice it must fit 32 bits. Samples at or above 1 become 32767, at or below
    // −1 become −32767; samples that are not a number are written as silence.
    // Throws AudioWAVError for a rate or a sample count the header cannot hold.
    static std::string data(std::span<const float> samples, double sampleRate, bool normalize);
};

}  // namespace sonavel
