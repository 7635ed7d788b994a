/*
 * Turns a requested sample type, rate, channel count and layout into a checked format, and reports
 * its sample size and a readable text. Both ways in end in make, so the limits on rate and channel
 * count are tested in one place, and a failure comes back as an empty optional.
 */
#include "platform/audio/audio-format.hpp"

#include <cmath>

#include <fmt/format.h>

namespace platform {

std::optional<AudioFormat> AudioFormat::make(AudioCommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channelCount, bool interleaved) {
    // The finite test is needed beside the sign test: not a number compares false with 0 and would
    // otherwise pass.
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
    if (channelCount < 1 || channelCount > maxChannels) return std::nullopt;
    return AudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const StreamDescription& description) {
    // At most one of the four tests matches, since they differ in type or width; 16-bit float
    // matches none and gives no format.
    std::optional<AudioCommonFormat> common;
    if (description.isFloat && description.bitsPerChannel == 32) common = AudioCommonFormat::float32;
    if (description.isFloat && description.bitsPerChannel == 64) common = AudioCommonFormat::float64;
    if (!description.isFloat && description.bitsPerChannel == 16) common = AudioCommonFormat::int16;
    if (!description.isFloat && description.bitsPerChannel == 32) common = AudioCommonFormat::int32;
    if (!common) return std::nullopt;
    return make(*common, description.sampleRate, description.channelCount, description.interleaved);
}

std::size_t AudioFormat::bytesPerSample() const {
    switch (commonFormat_) {
        case AudioCommonFormat::float32: return 4;
        case AudioCommonFormat::float64: return 8;
        case AudioCommonFormat::int16: return 2;
        case AudioCommonFormat::int32: return 4;
    }
    return 0;
}

std::string AudioFormat::description() const {
    // Indexed by the enum's value, so the order must follow AudioCommonFormat: int16 is 2 and
    // picks "Int16".
    const char* names[] = {"Float32", "Float64", "Int16", "Int32"};
    return fmt::format("{} ch, {} Hz, {}, {}", channelCount_, sampleRate_, names[static_cast<int>(commonFormat_)],
                       interleaved_ ? "interleaved" : "deinterleaved");
}

}  // namespace platform
