/*
 * Cuts incoming audio of any length into chunks of 4096 samples and turns the detector's
 * probability for each into a speaking decision with a time. Samples left over wait in a buffer
 * for the next call, and the detector's state is handed from chunk to chunk, so audio must arrive
 * in order. Only the manager is guarded by the lock.
 */
#include "pipeline/dictation-voice-activity.hpp"

#include <cmath>
#include <exception>

#include "platform/ml/model.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"
#include "sonavel/vad/vad-manager.hpp"
#include "transcription/model-catalogue.hpp"

namespace pipeline {

// With enter 0.6 and stay 0.4, a probability of 0.5 keeps speech going but does not start it.
DictationVoiceActivity::DictationVoiceActivity(float enter, float stay) : enter_(enter), stay_(stay) {}

DictationVoiceActivity::~DictationVoiceActivity() = default;

bool DictationVoiceActivity::prepare() {
    const auto folder = transcription::VoiceActivityModel::base();
    if (!transcription::VoiceActivityModel::isPresent(folder)) return false;
    try {
        platform::Model model = platform::Model::load(
            transcription::VoiceActivityModel::modelURL(folder),
            sonavel::MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits::cpuAndNeuralEngine));
        auto manager = std::make_shared<sonavel::VadManager>(sonavel::VadConfig{}, std::move(model));
        // Taken after the slow model load, so ingest is not held up meanwhile.
        std::lock_guard guard(lock_);
        manager_ = std::move(manager);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<DictationVoiceActivity::Decision> DictationVoiceActivity::ingest(std::span<const float> samples) {
    std::shared_ptr<sonavel::VadManager> manager;
    {
        std::lock_guard guard(lock_);
        manager = manager_;
    }
    if (!manager) return {};
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::vector<Decision> decisions;
    std::size_t from = 0;
    // With calls of 1600 samples the third brings the buffer to 4800: one chunk is decided, at
    // 0.256 s, and 704 samples remain.
    for (; pending_.size() - from >= chunkSamples; from += chunkSamples) {
        // Counted before the detector runs, so a chunk that throws still moves the time on.
        processed_ += std::int64_t(chunkSamples);
        try {
            const sonavel::VadStreamResult result = manager->processStreamingChunk(
                std::span<const float>(pending_).subspan(from, chunkSamples), state_, sonavel::VadSegmentationConfig{}, false, 1);
            state_ = result.state;
            // A probability that is not a number never counts as speech.
            speaking_ = result.probability >= (speaking_ ? stay_ : enter_);
        } catch (const std::exception&) {
            continue;
        }
        decisions.push_back({speaking_, double(processed_) / sampleRate});
    }
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(from));
    return decisions;
}

}  // namespace pipeline
