#pragma once
// Per-frame speaker weights resampled from the segmentation model's frame count to the
// embedding model's, by linear interpolation with sample centres at half positions and
// the edge values held.

#include <cstdint>
#include <span>
#include <vector>

namespace sonavel::WeightInterpolation {

class InterpolationCoefficients {
public:
    // Both lengths at least 1; throws std::invalid_argument otherwise.
    InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);

    // outputLength values; an empty input gives an empty result. Throws
    // std::invalid_argument for an input of maxInputIndex values or fewer.
    std::vector<float> interpolate(std::span<const float> values) const;

    std::vector<std::int64_t> lowerIndices;
    std::vector<std::int64_t> upperIndices;
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;
    std::int64_t maxInputIndex = 0;
    std::int64_t outputLength = 0;
};

}  // namespace sonavel::WeightInterpolation

namespace sonavel::SilenceAwareFbank {
// One flag per filter-bank frame (hop 160, length 400 samples): true when none of the
// frame's samples differs from 0, as for zero padding and frames past the audio's end.
std::vector<bool> silentFrames(std::span<const float> audio, std::int64_t frameCount);
}  // namespace sonavel::SilenceAwareFbank
