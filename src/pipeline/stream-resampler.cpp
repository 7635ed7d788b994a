/*
 * Resamples a stream array by array through one converter that lives as long as the object. Each
 * call wraps its samples in a buffer, offers that buffer to the converter once and returns the
 * frames that came out. Arrays must be passed in stream order, since the converter's history links
 * each one to the next.
 */
#include "pipeline/stream-resampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/audio/audio-buffer.hpp"
#include "platform/audio/audio-format-converter.hpp"
#include "platform/audio/audio-format.hpp"

namespace pipeline {

StreamResampler::StreamResampler(double from, double to) : ratio_(to / from) {
    // Leaves converter_ null, which convert takes as the sign to copy samples unchanged.
    if (from == to) return;
    auto input = platform::AudioFormat::monoFloat32(from);
    auto output = platform::AudioFormat::monoFloat32(to);
    if (!input || !output) return;
    if (auto converter = platform::AudioFormatConverter::make(*input, *output)) {
        converter_ = std::make_unique<platform::AudioFormatConverter>(std::move(*converter));
    }
}

// Defined here because unique_ptr needs the complete converter type to delete it, and the header
// only declares that type.
StreamResampler::~StreamResampler() = default;
StreamResampler::StreamResampler(StreamResampler&&) noexcept = default;
StreamResampler& StreamResampler::operator=(StreamResampler&&) noexcept = default;

std::vector<float> StreamResampler::convert(std::span<const float> samples) {
    if (samples.empty()) return {};
    if (!converter_) return {samples.begin(), samples.end()};
    if (samples.size() > std::numeric_limits<std::uint32_t>::max()) return {};
    const auto count = static_cast<std::uint32_t>(samples.size());
    auto input = platform::AudioBuffer::make(converter_->inputFormat(), count);
    // From 32000 to 16000 the ratio is 0.5, so 480 samples get room for 240 + 64 = 304 frames. The
    // spare 64 leave space for frames held back earlier.
    const double capacity = std::ceil(ratio_ * double(count)) + 64;
    if (!input || capacity > double(std::numeric_limits<std::uint32_t>::max())) return {};
    auto output = platform::AudioBuffer::make(converter_->outputFormat(), static_cast<std::uint32_t>(capacity));
    if (!output) return {};
    std::copy(samples.begin(), samples.end(), input->channelData<float>(0));
    input->setFrameLength(count);

    // The stream never ends here, so the converter keeps its history for the next array.
    bool handedOver = false;
    const auto outcome = converter_->convert(*output, [&](std::uint32_t, platform::AudioFormatConverter::InputStatus& status)
                                                          -> const platform::AudioBuffer* {
        // The converter may ask again within one call. Offering the buffer a second time would
        // repeat its samples in the output.
        if (handedOver) {
            status = platform::AudioFormatConverter::InputStatus::noDataNow;
            return nullptr;
        }
        handedOver = true;
        status = platform::AudioFormatConverter::InputStatus::haveData;
        return &*input;
    });
    // No frames is also an ordinary result, when the filter has held back a short array.
    if (outcome.status == platform::AudioFormatConverter::OutputStatus::error || output->frameLength() == 0) return {};
    const float* converted = output->channelData<float>(0);
    return {converted, converted + output->frameLength()};
}

}  // namespace pipeline
