#pragma once
// The whole-file Sortformer's windowed model: no speaker cache and no FIFO, one long window
// of mel frames in, per-frame probabilities of its speaker slots out. The record owns the
// window's input arrays, allocated once and overwritten by every window: one window at a
// time per record and its copies.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/shared/ane-memory-optimizer.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel {

struct OfflineSortformerConfig {
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;  // bundle loaded
    std::int64_t windowOutputFrames = 384;  // model output frames per window
    std::int64_t subsamplingFactor = 8;  // mel frames per output frame
    std::int64_t numSpeakers = 4;  // speaker slots of the model
    std::int64_t melFeatures = 128;  // mel bands per frame
    std::int64_t sampleRate = 16000;  // Hz the audio is brought to
    std::int64_t melWindow = 400;  // samples; informative only, the mel front end has its own settings
    std::int64_t melStride = 160;  // samples of the mel hop
    std::int64_t overlapOutputFrames = 100;  // output frames consecutive windows share

    static OfflineSortformerConfig make(ModelNames::Sortformer::ModelPrecision precision, std::int64_t overlapOutputFrames) {
        OfflineSortformerConfig config;
        config.precision = precision;
        config.overlapOutputFrames = overlapOutputFrames;
        return config;
    }
    static OfflineSortformerConfig offlineV2_1() { return {}; }

    // Seconds per output frame (0.08 with the defaults).
    float frameDurationSeconds() const { return float(subsamplingFactor) * float(melStride) / float(sampleRate); }
    // Mel frames of one window (3072, 30.72 s).
    std::int64_t windowMelFrames() const { return windowOutputFrames * subsamplingFactor; }
};

class OfflineSortformerModels {
public:
    // Throws the allocator's ANEMemoryError.
    OfflineSortformerModels(const OfflineSortformerConfig& config, platform::Model main, double compilationDuration);

    // A compiled bundle (".mlmodelc") as it is, anything else compiled first; the runtime's
    // errors pass through.
    static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                        platform::ComputeUnits computeUnits);
    // The precision's bundle from the Sortformer repository into <cache>/sortformer. Throws
    // SortformerError modelLoadFailed when the load gives no model, and what the hub throws.
    static OfflineSortformerModels loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       platform::ComputeUnits computeUnits,
                                                       const DownloadProgressHandler& progressHandler = {},
                                                       const TransferContext& context = {});

    // One window: melTimeMajor holds validMelFrames frames of melFeatures values (frame after
    // frame); frames past them are zero for the model. Returns at least windowOutputFrames ×
    // numSpeakers "speaker_preds" values, frame-major. Throws SortformerError inferenceFailed
    // for a missing output, one not float32, or one with fewer values; the model's errors
    // pass through.
    std::vector<float> runOffline(std::span<const float> melTimeMajor, std::int64_t validMelFrames) const;

    const platform::Model& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }
    const OfflineSortformerConfig& config() const { return config_; }

private:
    platform::Model mainModel_;
    double compilationDuration_;
    OfflineSortformerConfig config_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
    std::shared_ptr<platform::MultiArray> melArray_;
    std::shared_ptr<platform::MultiArray> melLengthArray_;
};

}  // namespace sonavel
