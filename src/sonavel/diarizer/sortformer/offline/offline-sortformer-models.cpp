/*
 * Loads the windowed model, from a local path or through the model hub, and runs it on one window
 * at a time. Both loaders end in the constructor, which allocates the input arrays for the
 * configured window size. runOffline then refills those arrays, turning frame-after-frame features
 * into the band-by-band layout of the model's input, and checks the output's type and size before
 * copying it out. Since the arrays are reused, calls on one record must follow one another.
 */
#include "sonavel/diarizer/sortformer/offline/offline-sortformer-models.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/ml/model-compiler.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/time/elapsed.hpp"
#include "sonavel/diarizer/sortformer/sortformer-error.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"
#include "sonavel/shared/zero-copy-feature-provider.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Clock = std::chrono::steady_clock;

// Built on first use; C++ makes the initialization of a local static thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("OfflineSortformerModels");
    return instance;
}

using platform::secondsSince;

// Gives a number for the log line only. The switch has no default, so a compiler can warn when an
// enumerator is added; a value outside the enumeration gives -1.
int rawValue(platform::ComputeUnits units) {
    switch (units) {
        case platform::ComputeUnits::cpuOnly: return 0;
        case platform::ComputeUnits::cpuAndGPU: return 1;
        case platform::ComputeUnits::all: return 2;
        case platform::ComputeUnits::cpuAndNeuralEngine: return 3;
    }
    return -1;
}

}  // namespace

// The optimizer comes from its member initializer, so it exists before the body allocates with it.
// With the defaults the mel array is 1 × 128 × 3072.
OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config, platform::Model main,
                                                 double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration), config_(config) {
    melArray_ = memoryOptimizer_->createAlignedArray(
        {1, std::size_t(config.melFeatures), std::size_t(config.windowMelFrames())}, MultiArrayDataType::float32);
    melLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MultiArrayDataType::int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config, const fs::path& modelPath,
                                                      platform::ComputeUnits computeUnits) {
    const auto start = Clock::now();
    platform::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    // The extension must match exactly, case included. A path ending in a separator has an empty
    // extension and takes the package branch.
    platform::Model model = modelPath.extension() == ".mlmodelc" ? platform::Model::load(modelPath, configuration)
                                                                 : platform::loadModelPackage(modelPath, configuration);
    // Covers loading together with any compilation, and becomes the record's
    // compilationDuration().
    const double seconds = secondsSince(start);
    logger().info(fmt::format("Loaded offline Sortformer model in {:.2f}s (computeUnits={})", seconds, rawValue(computeUnits)));
    return OfflineSortformerModels(config, std::move(model), seconds);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                                     const std::optional<fs::path>& cacheDirectory,
                                                                     platform::ComputeUnits computeUnits,
                                                                     const DownloadProgressHandler& progressHandler,
                                                                     const TransferContext& context) {
    // Started before the hub is called, so the duration kept in the record includes whatever time
    // a download takes.
    const auto start = Clock::now();
    const fs::path directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt));
    const std::string bundle = ModelNames::Sortformer::offlineBundle(config.precision);
    logger().info("Downloading offline Sortformer model: " + bundle + "...");
    auto loaded = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, computeUnits, bundle, DownloadConfig{},
                                       progressHandler, context);
    // The result is looked up under the same bundle name that was requested; an absent entry is
    // turned into an error here and not left to fail at the first window.
    const auto model = loaded.find(bundle);
    if (model == loaded.end()) {
        throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
    }
    const double seconds = secondsSince(start);
    logger().info(fmt::format("Offline Sortformer model loaded from HuggingFace in {:.2f}s", seconds));
    return OfflineSortformerModels(config, model->second, seconds);
}

// Const for the caller, yet it writes to arrays shared by copies of the record. The diarizer meets
// the one-at-a-time rule by holding its lock around the whole loop.
std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames) const {
    const auto window = std::size_t(config_.windowMelFrames());
    const auto bands = std::size_t(config_.melFeatures);
    // A negative count becomes 0 and one above the window is cut to it, so the writes below stay
    // inside the array.
    const std::size_t valid = std::min(window, std::size_t(std::max<std::int64_t>(validMelFrames, 0)));
    // Also limited by the frames the span really holds, so a short span is not read past its end.
    const std::size_t available = std::min(valid, melTimeMajor.size() / bands);

    // Every element is written, through the strides, so nothing of an earlier window survives.
    MultiArray& mel = *melArray_;
    float* data = mel.data<float>();
    // The strides come from the array because an aligned allocation may leave gaps between rows;
    // assuming 3072 values per band could put values in the wrong place.
    const auto bandStride = mel.strides()[1];
    const auto frameStride = mel.strides()[2];
    for (std::size_t f = 0; f < bands; ++f) {
        float* row = data + f * bandStride;
        // Transposes: with 128 bands, frame 2 of band 5 is read at 2 × 128 + 5 = 261 and written
        // to row 5, column 2.
        for (std::size_t t = 0; t < available; ++t) row[t * frameStride] = melTimeMajor[t * bands + f];
        for (std::size_t t = available; t < window; ++t) row[t * frameStride] = 0.0f;
    }
    melLengthArray_->data<std::int32_t>()[0] = std::int32_t(valid);

    const ZeroCopyDiarizerFeatureProvider inputs({{"mel", melArray_}, {"mel_length", melLengthArray_}});
    const auto outputs = mainModel_.prediction(inputs);
    const auto predictions = outputs.featureValue("speaker_preds");
    if (!predictions || predictions->dataType() != MultiArrayDataType::float32) {
        throw SortformerError::inferenceFailed("Missing speaker_preds");
    }
    // 384 × 4 = 1536 values with the defaults. The diarizer indexes up to this many without
    // checking again, so a shorter output has to stop here.
    const auto needed = std::size_t(config_.windowOutputFrames * config_.numSpeakers);
    if (predictions->count() < needed) {
        throw SortformerError::inferenceFailed(
            fmt::format("speaker_preds holds {} values, fewer than the {} of a window", predictions->count(), needed));
    }
    return platform::readFloats(*predictions);
}

}  // namespace sonavel
