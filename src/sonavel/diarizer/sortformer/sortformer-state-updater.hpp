#pragma once
// Keeps the streaming Sortformer's speaker history bounded. After each model step: the
// chunk's core predictions are confirmed and its right context's are tentative; the core's
// embedding frames join the FIFO; an overflowing FIFO moves its oldest frames to the speaker
// cache (learning the mean embedding of silent frames on the way); an overflowing cache is
// compressed back to its capacity, keeping for every speaker the frames that identify it
// best plus a few slots of mean silence.
//
// Predictions of one step cover the cache frames, the FIFO frames and the whole chunk, in
// that order, as they were when the step ran.

#include <cstdint>
#include <span>
#include <vector>

#include "sonavel/diarizer/sortformer/sortformer-types.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

class SortformerStateUpdater {
public:
    // Throws SortformerError configurationError when the speaker-major candidates of a full
    // cache could reach the maxIndex sentinel.
    explicit SortformerStateUpdater(SortformerConfig config);

    // leftContext and rightContext in model frames. Throws SortformerError
    // insufficientChunkLength (also for a chunk with fewer frames than its two contexts)
    // and insufficientPredsLength; a failed check leaves the state as it was, except the
    // refreshed FIFO predictions.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, std::int64_t leftContext,
                                          std::int64_t rightContext) const;

    static std::vector<float> applySigmoid(std::span<const float> values);

    // The steps of cache compression, over frameCount frames of numSpeakers values each.
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs, std::span<const float> preds,
                              std::int64_t frameCount) const;
    void compressSpkcache(SortformerStreamingState& state) const;
    std::vector<float> getLogPredScores(std::span<const float> preds, std::int64_t frameCount) const;
    void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frameCount,
                          std::int64_t minPosScores) const;
    void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, float scaleFactor) const;
    struct TopK {
        std::vector<std::int64_t> indices;  // frame of each slot, 0 when disabled
        std::vector<bool> disabled;
    };
    TopK getTopKIndices(const std::vector<float>& scores, std::int64_t frameCount, std::int64_t k) const;

    const SortformerConfig& config() const { return config_; }

private:
    AppLogger logger_{"SortformerStateUpdater"};
    SortformerConfig config_;
};

}  // namespace sonavel
