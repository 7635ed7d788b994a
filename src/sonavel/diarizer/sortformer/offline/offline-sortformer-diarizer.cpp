/*
 * Runs a whole recording through a fixed-size windowed model and joins the windows' results into
 * one timeline. The public processComplete calls bring the audio to the configured rate and hand
 * it to processLocked, which computes the mel features once, steps through them window by window,
 * lines up each window's speaker slots with the merged result and blends the shared frames. Models
 * must be installed through an initialize call first. Nothing is carried from one recording to the
 * next except the installed models.
 */
#include "sonavel/diarizer/sortformer/offline/offline-sortformer-diarizer.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "sonavel/diarizer/sortformer/offline/sortformer-speaker-stitcher.hpp"
#include "sonavel/diarizer/sortformer/sortformer-error.hpp"
#include "sonavel/shared/audio-converter.hpp"

namespace sonavel {
namespace {

DiarizerTimelineConfig timelineConfigFor(const OfflineSortformerConfig& config,
                                         const std::optional<DiarizerTimelineConfig>& given) {
    return given.value_or(DiarizerTimelineConfig::defaultConfig(config.numSpeakers, config.frameDurationSeconds()));
}

}  // namespace

// The timeline settings are resolved once here, so each timeline this object returns is built from
// the same ones.
OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : config_(config), timelineConfig_(timelineConfigFor(config, timelineConfig)) {}

bool OfflineSortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath, platform::ComputeUnits computeUnits) {
    initialize(OfflineSortformerModels::load(config_, modelPath, computeUnits));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(platform::ComputeUnits computeUnits,
                                                          const DownloadProgressHandler& progressHandler,
                                                          const std::optional<std::filesystem::path>& cacheDirectory) {
    initialize(OfflineSortformerModels::loadFromHuggingFace(config_, cacheDirectory, computeUnits, progressHandler));
}

// Takes the lock itself, so the loading overloads must not hold it when they call this. A swap
// waits for a recording in progress to finish.
void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
}

std::unique_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate) {
    std::lock_guard guard(lock_);
    // Checked before the samples are looked at, so even empty audio throws while no models are
    // installed.
    if (!models_) throw SortformerError::notInitialized();
    if (!sourceSampleRate || *sourceSampleRate == double(config_.sampleRate)) return processLocked(samples);
    const auto converted = AudioConverter(double(config_.sampleRate)).resample(samples, *sourceSampleRate);
    return processLocked(converted);
}

std::unique_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL) {
    // Decoding happens before the lock is taken; the overload called next locks, and std::mutex
    // cannot be locked twice by one thread.
    const auto samples = AudioConverter(double(config_.sampleRate)).resampleAudioFile(audioFileURL);
    return processComplete(samples, std::nullopt);
}

std::unique_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processLocked(std::span<const float> samples) {
    if (samples.empty()) return std::make_unique<DiarizerTimeline>(timelineConfig_);
    // The 0 is the sample preceding the signal: a whole recording has no predecessor, unlike a
    // streamed piece.
    const auto features = melSpectrogram_.computeFlatTransposed(samples, 0, AudioMelSpectrogram::PaddingMode::center);
    const std::int64_t melFrames = features.melLength;
    if (melFrames < 1) return std::make_unique<DiarizerTimeline>(timelineConfig_);

    const std::int64_t outputs = config_.windowOutputFrames;
    const std::int64_t subsampling = config_.subsamplingFactor;
    const std::int64_t speakers = config_.numSpeakers;
    const std::int64_t bands = config_.melFeatures;
    const std::int64_t windowMel = config_.windowMelFrames();
    // Capped at one frame less than a window, so the stride is at least one output frame and the
    // loop moves forward. With the defaults 100 frames are shared and the stride is (384 - 100) ×
    // 8 = 2272 mel frames.
    const std::int64_t overlapRaw = std::min(outputs - 1, config_.overlapOutputFrames);
    const std::int64_t overlap = std::max<std::int64_t>(overlapRaw, 0);
    const std::int64_t stride = (outputs - overlap) * subsampling;
    // Rounded up, so a partial group of mel frames at the end still gets an output frame: 5000 mel
    // frames give 625, 5001 give 626.
    const std::int64_t totalFrames = (melFrames + subsampling - 1) / subsampling;

    std::vector<float> merged(std::size_t(totalFrames * speakers), 0.0f);
    // Tells a frame no window has written from one whose merged probability is really zero.
    std::vector<bool> filled(std::size_t(totalFrames), false);
    const std::span<const float> mel(features.mel);
    std::int64_t windows = 0;
    for (std::int64_t start = 0;;) {
        const std::int64_t valid = std::min(melFrames - start, windowMel);
        const auto preds = models_->runOffline(mel.subspan(std::size_t(start * bands), std::size_t(valid * bands)), valid);
        const std::int64_t validOut = std::min((valid + subsampling - 1) / subsampling, outputs);
        // Exact, because start moves in multiples of subsampling: the second default window starts
        // at mel frame 2272, output frame 284.
        const std::int64_t outStart = start / subsampling;

        std::vector<std::int64_t> perm(static_cast<std::size_t>(speakers));
        for (std::int64_t s = 0; s < speakers; ++s) perm[std::size_t(s)] = s;
        if (windows > 0 && overlapRaw > 0) {
            // Limits the comparison to frames both sides have. For 5000 mel frames the second
            // window yields 341 frames from 284 on, of which the first 100 are compared.
            const std::int64_t count = std::min({totalFrames - outStart, validOut, overlap});
            if (count > 0) {
                perm = SortformerSpeakerStitcher::alignment(
                    std::span(merged).subspan(std::size_t(outStart * speakers), std::size_t(count * speakers)),
                    std::span(preds).first(std::size_t(count * speakers)), count, speakers);
            }
        }
        for (std::int64_t i = 0; i < validOut && outStart + i < totalFrames; ++i) {
            const auto g = std::size_t(outStart + i);
            for (std::int64_t s = 0; s < speakers; ++s) {
                // perm maps a window slot to its merged slot, so the window is read at s and
                // written at perm[s].
                float& into = merged[g * std::size_t(speakers) + std::size_t(perm[std::size_t(s)])];
                const float value = preds[std::size_t(i * speakers + s)];
                // The first window to reach a frame sets it and a later one is averaged in: 0.8
                // then 0.4 gives 0.6. If three windows share a frame, the last weighs half.
                into = filled[g] ? (into + value) * 0.5f : value;
            }
            filled[g] = true;
        }
        ++windows;
        // A window that was not filled has reached the end of the signal.
        if (melFrames - start < windowMel) break;
        start += stride;
        // Needed when windows do not overlap: a signal of exactly one window would otherwise start
        // another with no frames in it.
        if (start >= melFrames) break;
    }
    logger_.info(fmt::format("Offline diarization: {} window(s), {} frames", windows, totalFrames));
    return std::make_unique<DiarizerTimeline>(merged, std::span<const float>{}, timelineConfig_, true);
}

}  // namespace sonavel
