#pragma once
// The whole-file Sortformer diarizer: the signal's log-mel features are cut into long
// overlapping windows, each window runs the windowed model, each window's speaker slots are
// aligned with what is merged so far over the shared frames, overlapping frames are
// averaged pairwise, and the merged probabilities become a new, complete timeline.
//
// One lock guards the installed models and is held for a whole file, so files on one
// diarizer run one at a time; loading runs outside it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "sonavel/diarizer/diarizer-timeline.hpp"
#include "sonavel/diarizer/sortformer/offline/offline-sortformer-models.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-mel-spectrogram.hpp"

namespace sonavel {

class OfflineSortformerDiarizer {
public:
    // No timeline configuration: the default one for the model's speakers and frame duration.
    explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = {},
                                       std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    const OfflineSortformerConfig& config() const { return config_; }
    bool isAvailable() const;

    // Each installs the models on success, replacing earlier ones; a failed load changes nothing.
    void initialize(const std::filesystem::path& modelPath, platform::ComputeUnits computeUnits);
    void initializeFromHuggingFace(platform::ComputeUnits computeUnits, const DownloadProgressHandler& progressHandler = {},
                                   const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt);
    void initialize(OfflineSortformerModels models);

    // A new timeline per call. sourceSampleRate: none when the samples are at the
    // configuration's rate. Throws SortformerError notInitialized before models are
    // installed; the converter's, model's and timeline's errors pass through.
    std::unique_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt);
    std::unique_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL);

private:
    std::unique_ptr<DiarizerTimeline> processLocked(std::span<const float> samples);

    AppLogger logger_{"OfflineSortformerDiarizer"};
    const OfflineSortformerConfig config_;
    const DiarizerTimelineConfig timelineConfig_;
    AudioMelSpectrogram melSpectrogram_;
    mutable std::mutex lock_;
    std::optional<OfflineSortformerModels> models_;
};

}  // namespace sonavel
