/*
 * Builds a whole WAV file in memory from float samples. The rate and the sample count are checked
 * before any byte is written. If normalising is asked for, one pass finds the peak. The header is
 * then appended field by field, and a last pass scales, quantises and appends each sample.
 */
#include "sonavel/shared/audio-wav.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace sonavel {
namespace {

constexpr double maximumField = 4294967295.0;

// Shifting fixes the byte order whatever the machine's own: 0x0102 in 2 bytes gives 02, then 01.
void appendLittleEndian(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::int16_t quantised(float sample) {
    // A NaN would otherwise come out as a full-scale click.
    if (std::isnan(sample)) return 0;
    // Must come before the cast below, because converting a float outside the integer's range is
    // undefined; this also catches positive infinity.
    if (sample >= 1) return 32767;
    // The cast drops the fraction: 0.5 gives 16383.5 and so 16383.
    return static_cast<std::int16_t>(std::max(sample, -1.0f) * 32767.0f);
}

}  // namespace

std::string AudioWAV::data(std::span<const float> samples, double sampleRate, bool normalize) {
    double rate = std::trunc(sampleRate), byteRate = std::trunc(2 * sampleRate);
    // Written as a negation so that a rate that is not a number, which fails both comparisons,
    // also throws.
    if (!(rate >= 0 && byteRate <= maximumField)) {
        throw AudioWAVError(AudioWAVError::Case::sampleRateOutOfRange,
                            fmt::format("A WAV header cannot hold the sample rate {} Hz.", sampleRate));
    }
    if (samples.size() > maximumSampleCount) {
        throw AudioWAVError(AudioWAVError::Case::tooManySamples,
                            fmt::format("A WAV file cannot hold {} samples: its data would exceed the 4 GiB its header can describe.",
                                        samples.size()));
    }

    float peak = 0;
    if (normalize) {
        for (float sample : samples) {
            if (!std::isnan(sample)) peak = std::max(peak, std::fabs(sample));
        }
    }
    // Fits because of the count check: 2147483629 samples give 4294967258 bytes, and the 36 added
    // below make 4294967294.
    auto dataSize = static_cast<std::uint32_t>(2 * samples.size());

    std::string out;
    out.reserve(44 + dataSize);
    out += "RIFF";
    appendLittleEndian(out, 36 + dataSize, 4);
    out += "WAVEfmt ";
    appendLittleEndian(out, 16, 4);  // format chunk body
    appendLittleEndian(out, 1, 2);  // integer PCM
    appendLittleEndian(out, 1, 2);  // channels
    appendLittleEndian(out, static_cast<std::uint32_t>(rate), 4);
    appendLittleEndian(out, static_cast<std::uint32_t>(byteRate), 4);
    appendLittleEndian(out, 2, 2);  // block alignment
    appendLittleEndian(out, 16, 2);  // bits per sample
    out += "data";
    appendLittleEndian(out, dataSize, 4);
    for (float sample : samples) {
        // The peak stays 0 when normalising is off or nothing but silence was found, and then
        // there is no division. With a peak of 0.5, a sample of 0.25 becomes 0.5.
        auto value = quantised(peak > 0 ? sample / peak : sample);
        appendLittleEndian(out, static_cast<std::uint16_t>(value), 2);
    }
    return out;
}

}  // namespace sonavel
