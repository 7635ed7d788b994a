#pragma once
// The streaming Sortformer diarizer: mono audio in pieces of any size becomes log-mel frames
// identical to a whole-signal computation, cut into chunks with context; each chunk runs one
// model step with the speaker cache and FIFO the state updater keeps, and the probabilities
// of four speaker slots land in the diarization timeline. It also diarizes a whole signal or
// file in one call and enrols named speakers before or between streams.
//
// One lock guards the diarizer and is held for every operation, model steps included; the
// timeline's own lock is only ever taken inside it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonavel/diarizer/diarizer-timeline.hpp"
#include "sonavel/diarizer/diarizer.hpp"
#include "sonavel/diarizer/sortformer/sortformer-models.hpp"
#include "sonavel/diarizer/sortformer/sortformer-state-updater.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-mel-spectrogram.hpp"

namespace sonavel {

class SortformerDiarizer final : public Diarizer {
public:
    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaultConfig(),
                                DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());

    void initialize(const std::filesystem::path& mainModelPath,
                    std::optional<platform::ComputeUnits> computeUnits = std::nullopt);
    void initialize(SortformerModels models);

    const SortformerConfig& config() const { return config_; }
    SortformerStreamingState state() const;

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return config_.sampleRate; }
    std::optional<double> modelFrameHz() const override { return 1.0 / double(config_.frameDurationSeconds()); }
    std::optional<std::int64_t> numSpeakers() const override { return config_.numSpeakers; }
    DiarizerTimeline& timeline() override { return timeline_; }

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    // Predictions of the chunks run before a failing one reach the timeline first.
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate = std::nullopt) override;
    DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback = {}) override;
    DiarizerTimeline& processComplete(const std::filesystem::path& audioFileURL, std::optional<bool> keepingEnrolledSpeakers,
                                      bool finalizeOnCompletion, const ProgressCallback& progressCallback = {}) override;
    void reset() override;
    void cleanup() override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    struct ChunkFeatures {
        std::vector<float> features;
        std::int64_t length, left, right;
    };
    struct ChunkRun {
        std::vector<float> finalized;
        std::vector<float> tentative;
        std::int64_t frames = 0;
    };

    std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    void validateConfigMatch(const SortformerModels& models) const;
    void resetMelStreamLocked();
    void resetBuffersLocked(bool keepingSpeakers);
    void appendAudioLocked(std::span<const float> samples);
    void emitFramesLocked(std::int64_t count);
    void padAndEmitRemainingMelLocked();
    std::optional<ChunkFeatures> getNextChunkFeaturesLocked(bool isFinal);
    // One model step and state update; the confirmed and tentative predictions.
    StreamingUpdateResult runChunkLocked(const ChunkFeatures& chunk);
    // Every available chunk; on a failure the chunks already run are delivered first.
    std::optional<DiarizerTimelineUpdate> processLocked();
    std::shared_ptr<DiarizerSpeaker> enrollSpeakerLocked(std::span<const float> clip, const std::optional<std::string>& name,
                                                         bool overwritingAssignedSpeakerName);

    mutable std::mutex lock_;
    const SortformerConfig config_;
    DiarizerTimeline timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    std::int64_t realSamplesReceived_ = 0;
    bool finalized_ = false;
    AppLogger logger_{"SortformerDiarizerPipeline"};
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    AudioMelSpectrogram melSpectrogram_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0;
    std::int64_t melFramesEmitted_ = 0;
    bool melInputExhausted_ = false;
    bool warnedDroppedAudio_ = false;
    std::vector<float> featureBuffer_;
    std::int64_t startFeat_ = 0;
    std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace sonavel
