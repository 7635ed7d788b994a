/*
 * Turns the declared input shapes of two models into fixed array sizes, then runs audio through
 * them: samples become filter-bank features, and features plus frame weights become embedding
 * vectors. The constructor looks up each needed input and output by name and stores the resolved
 * shapes, which the prepare methods use to allocate inputs. runFbankBatch feeds its recentred
 * features to runEmbeddingBatch, and the single-item methods wrap those two with a batch of one.
 * Results are matched to inputs by position, so both batch methods compare counts before using the
 * outputs.
 */
#include "sonavel/diarizer/offline/extraction/offline-embedding-extractor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/diarizer/offline/extraction/weight-interpolation.hpp"
#include "sonavel/diarizer/offline/profiling-log.hpp"
#include "sonavel/shared/ml-multi-array-extensions.hpp"
#include "sonavel/shared/zero-copy-feature-provider.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
using Error = OfflineDiarizationError;

// Built on first use, with thread-safe initialisation guaranteed by the language. It gives the
// static emitProfileLog a logger without needing an extractor instance.
const AppLogger& profilingLogger() {
    static const AppLogger instance("OfflineEmbedding");
    return instance;
}

// Past the end of the fallback the last entry repeats, and values below 1 become 1. With {1, 1,
// 160000}, index 2 and index 5 both give 160000; an empty fallback gives 1.
std::size_t fallbackAt(const std::vector<std::int64_t>& fallback, std::size_t i) {
    if (fallback.empty()) return 1;
    return std::size_t(std::max<std::int64_t>(1, i < fallback.size() ? fallback[i] : fallback.back()));
}

MultiArray::Shape raisedToOne(const std::vector<std::int64_t>& fallback) {
    MultiArray::Shape shape;
    for (std::size_t i = 0; i < fallback.size(); ++i) shape.push_back(fallbackAt(fallback, i));
    return shape;
}

// The rank must be at least 1, because back() on an empty vector is undefined; the constructor
// passes at least 3 or 2. Rank 3 with last 160000 gives {1, 1, 160000}.
std::vector<std::int64_t> fallbackShape(std::int64_t rank, std::int64_t last) {
    std::vector<std::int64_t> shape(std::size_t(rank), 1);
    shape.back() = last;
    return shape;
}

// The pointer refers into the map, so it is valid only while that map and its entry live; null
// means the name is absent.
const platform::FeatureDescription* find(const platform::FeatureDescriptions& features, const std::string& name) {
    const auto found = features.find(name);
    return found == features.end() ? nullptr : &found->second;
}

std::string joined(const MultiArray::Shape& shape) { return fmt::format("{}", fmt::join(shape, "×")); }

}  // namespace

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(platform::Model fbankModel, platform::Model embeddingModel,
                                                     std::shared_ptr<PLDATransform> pldaTransform,
                                                     OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)) {
    // Logs, then throws, so it does not return. The checks below depend on that: the lines after
    // them dereference the pointers and constraints without testing again.
    const auto refuse = [&](const char* message) {
        logger_.error(message);
        throw Error::modelNotLoaded(message);
    };
    // The parameters have been moved from by now, so the body reads the members instead.
    const std::int64_t window = windowSamples();
    const auto& fbank = fbankModel_.modelDescription();
    const auto& embedding = embeddingModel_.modelDescription();

    const auto* audio = find(fbank.inputs, fbankInputName);
    if (!audio || !audio->multiArrayConstraint) {
        refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    }
    // Keeps the count between 1 and one window. With a window of 160000 samples, a declared 200000
    // is cut to 160000, while a declared 80000 stays 80000. It has to be set before the fallback
    // shape below, which uses it as the last dimension.
    audioSampleCount_ = std::max<std::int64_t>(1, std::min(resolveElementCount(audio->multiArrayConstraint, window), window));
    // The minimum rank affects the fallback shape alone; a declared shape keeps its own number of
    // dimensions. With nothing declared the hint is 0, and the input becomes {1, 1,
    // audioSampleCount_}.
    const std::int64_t audioRank = std::max<std::int64_t>(dimensionHint(*audio->multiArrayConstraint), 3);
    fbankInputShape_ = sanitizedShape(*audio->multiArrayConstraint, fallbackShape(audioRank, audioSampleCount_));

    const auto* features = find(fbank.outputs, fbankOutputName);
    if (!features || !features->multiArrayConstraint) refuse("FBANK model missing `fbank_features` multiarray output");
    const auto* featureInput = find(embedding.inputs, fbankFeatureName);
    if (!featureInput || !featureInput->multiArrayConstraint) {
        refuse("Embedding model missing `fbank_features` multiarray input");
    }
    const auto* weights = find(embedding.inputs, weightInputName);
    if (!weights || !weights->multiArrayConstraint) refuse("Embedding model missing `weights` multiarray input");
    weightFrameCount_ = std::max<std::int64_t>(1, resolveElementCount(weights->multiArrayConstraint, 589));
    const std::int64_t weightRank = std::max<std::int64_t>(dimensionHint(*weights->multiArrayConstraint), 2);
    weightInputShape_ = sanitizedShape(*weights->multiArrayConstraint, fallbackShape(weightRank, weightFrameCount_));
    // A configured batch size of 0 becomes 1 and 100 becomes 32. The batch methods here do not
    // apply this limit themselves, so callers have to split their work by it.
    modelBatchLimit_ = std::clamp<std::int64_t>(config_.embedding.batchSize, 1, 32);
    if (!find(embedding.outputs, embeddingOutputName)) refuse("Embedding model missing `embedding` multiarray output");

    logger_.debug(fmt::format("Offline embedding configured with FBANK input {}[{}] → {}; embedding consumes {} + {}[{}] "
                              "(frames={}), maxBatch={}, output={}",
                              fbankInputName, joined(fbankInputShape_), fbankOutputName, fbankFeatureName,
                              weightInputName, joined(weightInputShape_), weightFrameCount_, modelBatchLimit_,
                              embeddingOutputName));
}

std::int64_t OfflineEmbeddingExtractor::windowSamples() const { return config_.samplesPerWindow(); }

// Reads the declared default shape from the back, treating a dimension below 1 as unspecified. {1,
// 589} gives 589, {589, 0} gives 589 from the second-to-last place, and {0, 0} gives the fallback.
std::int64_t OfflineEmbeddingExtractor::resolveElementCount(const std::optional<platform::MultiArrayConstraint>& constraint,
                                                            std::int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() >= 1) return std::int64_t(shape.back());
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return std::int64_t(shape[shape.size() - 2]);
    return fallback;
}

// Checks the sources in the same order as sanitizedShape, so the rank hint and the final shape
// come from the same part of the declaration. Returns 0 when nothing is declared.
std::int64_t OfflineEmbeddingExtractor::dimensionHint(const platform::MultiArrayConstraint& constraint) {
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return std::int64_t(enumerated.front().size());
    if (!constraint.shape.empty()) return std::int64_t(constraint.shape.size());
    return std::int64_t(constraint.shapeConstraint.sizeRanges.size());
}

// The first enumerated shape wins, then the default shape, then the size ranges, then the
// fallback. Whichever is used, each resulting dimension is at least 1, so the shape can be
// allocated.
MultiArray::Shape OfflineEmbeddingExtractor::sanitizedShape(const platform::MultiArrayConstraint& constraint,
                                                            const std::vector<std::int64_t>& fallback) {
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return sanitizedShape(enumerated.front(), fallback);
    if (!constraint.shape.empty()) return sanitizedShape(constraint.shape, fallback);
    const auto& ranges = constraint.shapeConstraint.sizeRanges;
    if (!ranges.empty()) {
        MultiArray::Shape shape;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            // A flexible dimension takes its smallest permitted size. A lower bound of 0 gives no
            // usable size, so the fallback entry at the same index replaces it.
            shape.push_back(std::max<std::size_t>(1, ranges[i].lowerBound >= 1 ? ranges[i].lowerBound : fallbackAt(fallback, i)));
        }
        return shape;
    }
    return raisedToOne(fallback);
}

// Replaces dimensions below 1 by position: {1, 0, 0} with fallback {1, 1, 160000} becomes {1, 1,
// 160000}.
MultiArray::Shape OfflineEmbeddingExtractor::sanitizedShape(const MultiArray::Shape& shape,
                                                            const std::vector<std::int64_t>& fallback) {
    if (shape.empty()) return raisedToOne(fallback);
    MultiArray::Shape sanitized;
    for (std::size_t i = 0; i < shape.size(); ++i) sanitized.push_back(shape[i] >= 1 ? shape[i] : fallbackAt(fallback, i));
    return sanitized;
}

std::shared_ptr<MultiArray> OfflineEmbeddingExtractor::prepareFbankInput(std::span<const float> chunk,
                                                                         std::int64_t length) const {
    const auto array = memoryOptimizer_->createAlignedArray(fbankInputShape_, MultiArrayDataType::float32);
    // The smallest of four limits keeps the copy inside both the array and the chunk. A negative
    // length is raised to 0 before the cast, since it would otherwise wrap to a huge unsigned
    // value. With a chunk of 160000 samples and length 100000, at most 100000 are written.
    const std::size_t count = std::min({array->count(), std::size_t(audioSampleCount_),
                                        std::size_t(std::max<std::int64_t>(length, 0)), chunk.size()});
    platform::writeFloats(*array, chunk.first(count));
    return array;
}

std::shared_ptr<MultiArray> OfflineEmbeddingExtractor::prepareWeightsInput(std::span<const float> weights) const {
    const auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, MultiArrayDataType::float32);
    // Surplus weights are dropped, and a shorter list fills just the leading frames.
    const std::size_t count = std::min({array->count(), std::size_t(weightFrameCount_), weights.size()});
    platform::writeFloats(*array, weights.first(count));
    return array;
}

std::vector<std::shared_ptr<MultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<MultiArray>>& audioArrays) const {
    if (audioArrays.empty()) return {};
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    for (const auto& audio : audioArrays) {
        providers.emplace_back(ZeroCopyDiarizerFeatureProvider::Features{{fbankInputName, audio}});
        prefetchToNeuralEngine(*audio);
    }
    const auto outputs = fbankModel_.predictions(platform::ArrayBatchProvider(std::move(providers)));
    // The loop below pairs output i with audio i, so a differing count would recentre against the
    // wrong audio or index past the end.
    if (outputs.size() != audioArrays.size()) {
        throw Error::processingFailed(
            fmt::format("FBANK batch produced {} outputs for {} inputs", outputs.size(), audioArrays.size()));
    }
    std::vector<std::shared_ptr<MultiArray>> features;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        auto array = outputs[i].featureValue(fbankOutputName);
        if (!array) throw Error::processingFailed(fmt::format("FBANK model missing {} output at batch index {}", fbankOutputName, i));
        // Changes the model's output array in place, using the audio of the same batch index to
        // tell which frames are silent.
        recenterOnSignal(*array, *audioArrays[i]);
        features.push_back(std::move(array));
    }
    return features;
}

// One weights array is shared by the whole batch, so every features array is embedded under the
// same frame weighting. Features that need different weights belong in separate calls.
std::vector<std::vector<float>> OfflineEmbeddingExtractor::runEmbeddingBatch(
    const std::vector<std::shared_ptr<MultiArray>>& fbankFeatures, const std::shared_ptr<MultiArray>& weightsArray) const {
    if (fbankFeatures.empty()) return {};
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    for (const auto& features : fbankFeatures) {
        providers.emplace_back(
            ZeroCopyDiarizerFeatureProvider::Features{{fbankFeatureName, features}, {weightInputName, weightsArray}});
        prefetchToNeuralEngine(*features);
        prefetchToNeuralEngine(*weightsArray);
    }
    const auto outputs = embeddingModel_.predictions(platform::ArrayBatchProvider(std::move(providers)));
    if (outputs.size() != fbankFeatures.size()) {
        throw Error::processingFailed(
            fmt::format("Embedding batch produced {} outputs for {} inputs", outputs.size(), fbankFeatures.size()));
    }
    std::vector<std::vector<float>> embeddings;
    for (const auto& output : outputs) {
        const auto array = output.featureValue(embeddingOutputName);
        if (!array) throw Error::processingFailed(fmt::format("Embedding model missing {} output", embeddingOutputName));
        // By data type and strides: float16 is widened, padding never read.
        embeddings.push_back(platform::readFloats(*array));
    }
    return embeddings;
}

std::shared_ptr<MultiArray> OfflineEmbeddingExtractor::runFbankModel(const std::shared_ptr<MultiArray>& audioArray) const {
    auto outputs = runFbankBatch({audioArray});
    // Keeps front() from being called on an empty vector, which is undefined.
    if (outputs.empty()) throw Error::processingFailed("FBANK model produced no output");
    return outputs.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const std::shared_ptr<MultiArray>& fbankFeatures,
                                                                const std::shared_ptr<MultiArray>& weightsArray) const {
    auto embeddings = runEmbeddingBatch({fbankFeatures}, weightsArray);
    if (embeddings.empty()) throw Error::processingFailed("Embedding model produced no output");
    // Moves the vector out of the local batch result instead of copying it.
    return std::move(embeddings.front());
}

// The mean comes from the signal frames but is subtracted from silent ones too. A row {1, 1, 5, 7}
// whose first two frames are silent has mean 6 and becomes {-5, -5, -1, 1}.
void OfflineEmbeddingExtractor::recenterOnSignal(MultiArray& features, const MultiArray& audio) {
    // The code below reads raw floats and indexes dimensions 2 and 3, so other data types and
    // ranks are returned unchanged.
    if (features.dataType() != MultiArrayDataType::float32 || audio.dataType() != MultiArrayDataType::float32 ||
        features.shape().size() != 4) {
        return;
    }
    const std::size_t rows = features.shape()[2];
    const std::size_t frames = features.shape()[3];
    // Strides, not the frame count, locate the values, because rows may be padded. With a row
    // stride of 1024 and a frame stride of 1, row 2, frame 3 is at offset 2051 even if a row has
    // 998 frames.
    const std::size_t rowStride = features.strides()[2];
    const std::size_t frameStride = features.strides()[3];
    const auto silent = SilenceAwareFbank::silentFrames(platform::readFloats(audio), std::int64_t(frames));
    std::vector<std::size_t> signal;
    for (std::size_t f = 0; f < frames; ++f) {
        if (!silent[f]) signal.push_back(f);
    }
    // Without signal frames the mean would divide by zero; with no silent frames the features stay
    // as the model produced them.
    if (signal.empty() || signal.size() == frames) return;
    float* values = features.data<float>();
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = values + r * rowStride;
        float sum = 0;
        for (const std::size_t f : signal) sum += row[f * frameStride];
        const float mean = sum / float(signal.size());
        for (std::size_t f = 0; f < frames; ++f) row[f * frameStride] -= mean;
    }
}

// Uses the same run methods as real input, so their checks apply and a failure reaches the caller.
// The embedding is discarded.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
    // The new array is used as silence without being written to, so this depends on the allocator
    // returning it zero-filled.
    const auto silence = memoryOptimizer_->createAlignedArray(fbankInputShape_, MultiArrayDataType::float32);
    const auto features = runFbankModel(silence);
    const std::vector<float> zeros(std::size_t(weightFrameCount_), 0.0f);
    runEmbeddingModel(features, prepareWeightsInput(zeros));
}

void OfflineEmbeddingExtractor::emitProfileLog(const std::string& message) {
    writeProfilingLine(message, profilingLogger());
}

}  // namespace sonavel
