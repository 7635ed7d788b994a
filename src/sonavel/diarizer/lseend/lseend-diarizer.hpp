#pragma once
// The LS-EEND streaming diarizer: audio at any rate goes through the feature session, the
// model runs on every complete block with its recurrent state, and the per-frame speaker
// probabilities (all final: LS-EEND sends no tentative frames) land in a timeline. The
// first convDelay output frames of a stream are the model's warm-up and are dropped, so the
// timeline's frame j starts at j × frameDurationSeconds. Binding a model builds a new
// timeline for its speakers and frame duration.
//
// No lock of its own: one caller at a time per diarizer. The session, the model and the
// timeline each lock themselves, never two at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sonavel/diarizer/diarizer-timeline.hpp"
#include "sonavel/diarizer/diarizer.hpp"
#include "sonavel/diarizer/lseend/lseend-feature-provider.hpp"
#include "sonavel/diarizer/lseend/lseend-inference.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

class LSEENDDiarizer final : public Diarizer {
public:
    // Until a model is bound the timeline has one speaker and 0.1 s frames (when no
    // configuration is given); binding replaces both with the model's.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                            std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Loads the variant's bundle on the CPU into the default cache folder.
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    // Binds a model to a fresh stream; a failure leaves the diarizer as it was.
    void initialize(std::shared_ptr<LSEENDModel> model);
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory, platform::ComputeUnits computeUnits,
                    const DownloadProgressHandler& progressHandler = {});

    bool isAvailable() const override { return isAvailable_; }
    std::int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
    std::optional<std::int64_t> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<std::int64_t> numSpeakers() const override { return numSpeakers_; }
    DiarizerTimeline& timeline() override { return *timeline_; }
    const std::shared_ptr<LSEENDModel>& model() const { return model_; }
    // Output frames of the stream run so far, for the warm-up count.
    std::int64_t framesFedToModel() const { return framesFedToModel_; }

    // Throw LSEENDError notInitialized without a bound model (an empty addAudio never throws).
    // When a block fails, the frames of the blocks before it reach the timeline first.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate = std::nullopt) override;
    // A fresh stream over the whole input; keepingEnrolledSpeakers none keeps the speakers
    // exactly when the timeline holds no segments (speakers enrolled just before).
    DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback = {}) override;
    DiarizerTimeline& processComplete(const std::filesystem::path& audioFileURL, std::optional<bool> keepingEnrolledSpeakers,
                                      bool finalizeOnCompletion, const ProgressCallback& progressCallback = {}) override;
    void reset() override;
    // Drops the model and the session; the timeline keeps what it holds.
    void cleanup() override;
    // A refusal, or an error after the snapshots, returns session, timeline and frame count
    // to where they were before the call. On success the timeline is emptied (speakers
    // kept) and the model state keeps the enrolment voice.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    // None on a second call.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    void bind(std::shared_ptr<LSEENDModel> model);
    void requireSession() const;
    // Runs every ready block and adds their frames to the timeline in one call.
    std::optional<DiarizerTimelineUpdate> flush(bool recordFrames, const ProgressCallback& progressCallback = {});
    void restartStream(bool keepingSpeakers);
    // A fresh stream over what enqueue queues, as processComplete runs it.
    DiarizerTimeline& processCompleteWith(const std::function<void()>& enqueue, std::optional<bool> keepingEnrolledSpeakers,
                                          bool finalizeOnCompletion, const ProgressCallback& progressCallback);
    std::shared_ptr<DiarizerSpeaker> enrollWithSnapshots(std::span<const float> audio,
                                                         std::optional<double> sourceSampleRate,
                                                         const std::optional<std::string>& name,
                                                         bool overwritingAssignedSpeakerName,
                                                         const std::function<void()>& rollback);

    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    DiarizerTimelineConfig timelineConfig_;
    std::unique_ptr<DiarizerTimeline> timeline_;
    bool isAvailable_ = false;
    std::optional<std::int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<std::int64_t> numSpeakers_;
    std::int64_t framesFedToModel_ = 0;
    bool finalized_ = false;
    AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace sonavel
