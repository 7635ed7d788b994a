/*
 * Creates, duplicates and advances the recurrent state that the decoder carries along a stream,
 * and maps a duration class to its number of frames. A state starts with zero arrays, update swaps
 * in the arrays a prediction returns, and copyOf breaks the sharing that a plain copy keeps.
 */
#include "sonavel/asr/parakeet/tdt/tdt-decoder-state.hpp"

#include "sonavel/shared/ane-memory-utils.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/ml-multi-array-extensions.hpp"

namespace sonavel {
namespace {

std::shared_ptr<platform::MultiArray> zeroState(int decoderLayers) {
    auto array = ANEMemoryUtils::createAlignedArray({std::size_t(decoderLayers), 1, std::size_t(tdtPredictorWidth)},
                                                    platform::MultiArrayDataType::float32, true);
    resetData(*array, 0);
    return array;
}

std::shared_ptr<platform::MultiArray> deepCopy(const platform::MultiArray& source) {
    auto copy = ANEMemoryUtils::createAlignedArray(source.shape(), platform::MultiArrayDataType::float32, true);
    copyData(*copy, source);
    return copy;
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(zeroState(decoderLayers)), cellState(zeroState(decoderLayers)) {}

TdtDecoderState TdtDecoderState::copyOf(const TdtDecoderState& source) {
    // Until the lines below replace them, the copy points to the source's arrays, and decoding
    // with either state would move the other.
    TdtDecoderState copy = source;
    copy.hiddenState = deepCopy(*source.hiddenState);
    copy.cellState = deepCopy(*source.cellState);
    copy.predictorOutput = nullptr;
    return copy;
}

void TdtDecoderState::update(const platform::FeatureProvider& outputs) {
    if (auto hidden = outputs.featureValue("h_out")) hiddenState = std::move(hidden);
    if (auto cell = outputs.featureValue("c_out")) cellState = std::move(cell);
}

int TdtDurationMapping::mapDurationBin(int durationClass, const std::vector<int>& durationBins) {
    // With the default bins {0, 1, 2, 3, 4}, class 3 gives 3 frames and class 5 throws.
    if (durationClass < 0 || std::size_t(durationClass) >= durationBins.size()) {
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(durationClass));
    }
    return durationBins[std::size_t(durationClass)];
}

}  // namespace sonavel
