/*
 * Runs a segmentation model on one audio chunk and reduces its class scores to 0/1 activity per
 * speaker. getSegments copies the chunk into a fixed-size input array, runs the model, unpacks the
 * "segments" output into nested vectors and passes these to powersetConversion. That conversion is
 * static and depends on its argument and the powerset table alone, so it also works on scores from
 * elsewhere. The model's outputs travel back beside the activity.
 */
#include "sonavel/diarizer/segmentation/segmentation-processor.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/diarizer/diarizer-error.hpp"
#include "sonavel/shared/ane-memory-optimizer.hpp"
#include "sonavel/shared/ml-multi-array-extensions.hpp"
#include "sonavel/shared/zero-copy-feature-provider.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;

// Batch 0 of "segments" read as [1, F, C], through its strides and data type.
std::vector<std::vector<std::vector<float>>> readScores(const MultiArray& segments) {
    const auto& shape = segments.shape();
    if (shape.size() < 3) {
        throw DiarizerError::processingFailed(
            fmt::format("Segmentation output has shape {}, expected [1, frames, classes]", platform::shapeText(shape)));
    }
    const std::size_t frames = shape[1];
    const std::size_t classes = shape[2];
    const std::vector<float> values = platform::readFloats(segments, frames * classes);
    std::vector<std::vector<float>> batch(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        // Frames lie one after another: with 7 classes, frame 2 takes values 14 to 20.
        const auto row = values.begin() + std::ptrdiff_t(f * classes);
        batch[f].assign(row, row + std::ptrdiff_t(classes));
    }
    return {std::move(batch)};
}

}  // namespace

SpeakerActivity SegmentationProcessor::powersetConversion(const std::vector<std::vector<std::vector<float>>>& scores) {
    // Empty scores still give one batch, with no frames in it, so a caller can read element 0 of
    // the result.
    const std::size_t batches = std::max<std::size_t>(scores.size(), 1);
    const std::size_t frames = scores.empty() ? 0 : scores.front().size();
    SpeakerActivity activity(batches, std::vector<std::vector<float>>(frames, std::vector<float>(speakerCount, 0.0f)));
    for (std::size_t b = 0; b < scores.size(); ++b) {
        // The second bound protects a batch shorter than the first: its remaining frames keep the
        // zeros they were created with.
        for (std::size_t f = 0; f < frames && f < scores[b].size(); ++f) {
            const auto& frame = scores[b][f];
            if (frame.empty()) continue;
            // max_element keeps the first of equal maxima: ties go to the lower class.
            const auto best = std::size_t(std::max_element(frame.begin(), frame.end()) - frame.begin());
            // The winning index is checked, not the class count, so a model with more than seven
            // classes passes until one of the extra classes wins a frame.
            if (best >= powersetTable.size()) {
                throw DiarizerError::processingFailed(
                    fmt::format("Segmentation class {} of frame {} is beyond the powerset table", best, f));
            }
            // Class 5, for example, turns on speakers 0 and 2, and the frame becomes 1, 0, 1.
            for (std::size_t s = 0; s < speakerCount; ++s) {
                if (powersetTable[best][s]) activity[b][f][s] = 1.0f;
            }
        }
    }
    return activity;
}

std::pair<SpeakerActivity, platform::DictionaryFeatureProvider> SegmentationProcessor::getSegments(
    std::span<const float> audioChunk, const platform::Model& segmentationModel, std::int64_t chunkSize) const {
    // Must come before the cast below, which would turn a negative size into a huge unsigned one.
    if (chunkSize < 1) throw std::invalid_argument(fmt::format("segmentation chunk size {} is below 1", chunkSize));
    ANEMemoryOptimizer allocator;
    const auto size = std::size_t(chunkSize);
    const auto audio = allocator.createAlignedArray({1, 1, size}, platform::MultiArrayDataType::float32);
    // A shorter chunk is followed by the zeros the array starts with; a longer one is cut.
    allocator.optimizedCopy(audioChunk.first(std::min(size, audioChunk.size())), *audio, 0, false);

    const ZeroCopyDiarizerFeatureProvider inputs({{"audio", audio}});
    prefetchToNeuralEngine(*audio);
    auto outputs = segmentationModel.prediction(inputs);
    const auto segments = outputs.featureValue("segments");
    if (!segments) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    // Braced initialisers are evaluated left to right, so the scores are read before outputs is
    // moved away; keep this order.
    return {powersetConversion(readScores(*segments)), std::move(outputs)};
}

}  // namespace sonavel
