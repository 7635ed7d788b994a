/*
 * Resamples per-frame values from one length to another and flags audio frames that hold only
 * zeros. The interpolation constructor works out two input indices and two weights for each output
 * position, and interpolate merely applies them, so one object can serve many inputs. The silence
 * test is independent of it.
 */
#include "sonavel/diarizer/offline/extraction/weight-interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace sonavel::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength)
    : outputLength(outputLength) {
    if (inputLength < 1 || outputLength < 1) {
        throw std::invalid_argument(fmt::format("interpolation from {} to {} values", inputLength, outputLength));
    }
    const float scale = float(outputLength) / float(inputLength);
    const float last = float(inputLength - 1);
    for (std::int64_t i = 0; i < outputLength; ++i) {
        // Maps the output centre back to input coordinates. From 4 values to 2 the scale is 0.5
        // and the positions are 0.5 and 2.5, so each output averages two neighbours.
        float position = (float(i) + 0.5f) / scale - 0.5f;
        if (position <= 0) position = 0;
        if (position > last) position = last;
        const auto lower = std::int64_t(std::floor(position));
        // At the last input there is no right neighbour, so the index repeats and the fraction is
        // 0.
        const std::int64_t upper = std::min(lower + 1, inputLength - 1);
        const float fraction = position - float(lower);
        lowerIndices.push_back(lower);
        upperIndices.push_back(upper);
        lowerWeights.push_back(1 - fraction);
        upperWeights.push_back(fraction);
        maxInputIndex = std::max(maxInputIndex, upper);
    }
}

std::vector<float> InterpolationCoefficients::interpolate(std::span<const float> values) const {
    if (values.empty()) return {};
    if (std::int64_t(values.size()) <= maxInputIndex) {
        throw std::invalid_argument(fmt::format("{} values to interpolate where {} are needed", values.size(), maxInputIndex + 1));
    }
    std::vector<float> out(static_cast<std::size_t>(outputLength));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = values[std::size_t(lowerIndices[i])] * lowerWeights[i] + values[std::size_t(upperIndices[i])] * upperWeights[i];
    }
    return out;
}

}  // namespace sonavel::WeightInterpolation

namespace sonavel::SilenceAwareFbank {

std::vector<bool> silentFrames(std::span<const float> audio, std::int64_t frameCount) {
    // Running count of non-zero samples; a NaN is not zero.
    std::vector<std::int64_t> count(audio.size() + 1, 0);
    for (std::size_t k = 0; k < audio.size(); ++k) count[k + 1] = count[k] + (audio[k] != 0.0f ? 1 : 0);
    std::vector<bool> silent;
    const auto samples = std::int64_t(audio.size());
    for (std::int64_t frame = 0; frame < frameCount; ++frame) {
        // Comparing before multiplying keeps a huge frame number from overflowing. With 1000
        // samples, frame 5 covers 800 to 1000, while frame 7 exceeds 1000 / 160 = 6 and becomes an
        // empty, hence silent, range.
        const std::int64_t start = frame > samples / 160 ? samples : std::min(160 * frame, samples);
        const std::int64_t end = std::min(start + 400, samples);
        silent.push_back(count[std::size_t(end)] == count[std::size_t(start)]);
    }
    return silent;
}

}  // namespace sonavel::SilenceAwareFbank
