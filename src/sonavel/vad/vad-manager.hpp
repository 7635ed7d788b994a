#pragma once
// Speech probabilities of 16 kHz mono audio from the Silero voice-activity model, one
// chunk of 4096 samples (256 ms) at a time, with the recurrent state to pass with the next
// chunk; speech start and end events of a running stream; speech segments of a whole
// buffer. The model takes "audio_input" [1, 4160] (64 samples of context, then the chunk),
// "hidden_state" and "cell_state" [1, 128], and gives the probability and the next states.
//
// One operation runs at a time per detector. The detector keeps nothing per stream: the
// caller passes each chunk's returned state back with the next, so streams may interleave.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio/audio-buffer.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/ane-memory-optimizer.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/vad/vad-types.hpp"

namespace sonavel {

class VadManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int chunkSize = 4096;

    // Over a model the caller loaded; without one every chunk is refused (notInitialized).
    VadManager(VadConfig config, std::optional<platform::Model> vadModel);
    // Loads "silero-vad" from <application support>/Sonavel/Models, or from
    // <modelDirectory>/Models, downloading it first when it is missing and repairing a
    // damaged cache once. Throws the hub's errors and VadError modelLoadingFailed.
    explicit VadManager(VadConfig config, const DownloadProgressHandler& progressHandler = {});
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               const DownloadProgressHandler& progressHandler = {}, const TransferContext& context = {});

    const VadConfig& config() const { return config_; }
    const VadConfig& currentConfig() const { return config_; }
    bool isAvailable() const { return vadModel_.has_value(); }

    // One chunk, brought to 4096 samples (cut, or extended by repeating its last sample),
    // from the given state or the initial one. Throws VadError.
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
    // One result per 4096 samples, the state carried from chunk to chunk; the last chunk
    // holds the remainder. No samples: no results, with or without a model.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);
    // The file or buffer at 16 kHz mono first; conversion errors pass through.
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    std::vector<VadResult> process(const platform::AudioBuffer& buffer);
    std::vector<VadResult> process(std::span<const float> samples) { return processAudioSamples(samples); }

    // Streaming speech events: a chunk at or above the speech threshold opens a run (its
    // start moved earlier by the padding); the run ends once the probability has stayed
    // below the silence threshold for the minimum silence, at the start of the first silent
    // chunk plus the padding. At most one event per chunk; times in seconds, rounded to
    // timeResolution decimals, only when returnSeconds. Throws VadError; the state passed in
    // is then still the stream's.
    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config, bool returnSeconds, int timeResolution);

    // Speech segments of a whole buffer: runs opened and closed with the hysteresis, runs
    // shorter than the minimum dropped, runs longer than the maximum split at their best
    // silence, and every segment padded (sharing the padding when two are close).
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
    // The same from results already computed, one per 4096-sample chunk; never fails.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config) const;
    // The samples of each segment.
    std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples, const VadSegmentationConfig& config);

private:
    struct SampleRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
    };
    static std::vector<SampleRange> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                             std::int64_t audioLengthSamples, float threshold,
                                                             const VadSegmentationConfig& config);
    VadResult processChunkLocked(std::span<const float> chunk, const std::optional<VadState>& inputState);
    std::vector<VadResult> processAudioSamplesLocked(std::span<const float> samples);
    // probability, next hidden state, next cell state
    std::tuple<float, std::array<float, VadState::stateSize>, std::array<float, VadState::stateSize>> processUnifiedModel(
        std::span<const float> samples, const VadState& state);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::optional<platform::Model> vadModel_;
    std::mutex lock_;
};

}  // namespace sonavel
