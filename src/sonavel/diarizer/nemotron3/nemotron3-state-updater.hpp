#pragma once
// After each model call: the chunk's speaker probabilities are cut out of the model's
// outputs, its new embedding frames join the FIFO, the oldest FIFO frames move into the
// speaker cache when the FIFO overflows, and the cache is compressed when it overflows,
// keeping for every speaker its best-scoring frames plus reserved silence frames.
//
// The model outputs follow its packed input: rows [0, S) are the live cache frames, rows
// [S, S + F) the live FIFO frames, then the chunk window's frames; speaker_preds_10ms has
// upsampleFactor rows per encoder frame.

#include <span>
#include <vector>

#include "sonavel/diarizer/nemotron3/nemotron3-config.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-records.hpp"

namespace sonavel {

class Nemotron3StateUpdater {
public:
    // silenceEmbedding: at least preEncoderDims values; fills every silence slot.
    Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding);

    // lc and rc: the window's left and right context in encoder frames. Throws
    // Nemotron3Error invalidState, changing nothing, when an output is shorter than the
    // rows the state and the window need.
    Nemotron3ChunkResult update(Nemotron3StreamingState& state, std::span<const float> chunkEmbeddings, int chunkEncLength,
                                std::span<const float> predictions, std::span<const float> highResPredictions, int lc,
                                int rc) const;

    struct CompressedCache {
        std::vector<float> embeddings;  // spkcacheLen frames
        std::vector<float> predictions;  // spkcacheLen rows
    };
    // frameCount > spkcacheLen candidate frames.
    CompressedCache compressSpkcache(std::span<const float> embs, std::span<const float> preds, int frameCount) const;

    // The steps of compression, over frameCount frames of numSpeakers scores each (frame-major).
    std::vector<float> logPredScores(std::span<const float> preds, int frameCount) const;
    void disableLowScores(std::span<const float> preds, std::vector<float>& scores, int frameCount, int minPosScores) const;
    void boostTopKScores(std::vector<float>& scores, int frameCount, int k, float scaleFactor) const;
    struct Slots {
        std::vector<int> indices;  // frame of each slot (0 when disabled)
        std::vector<bool> disabled;  // silence slot
    };
    Slots topKIndices(const std::vector<float>& scores, int frameCount, int k) const;

private:
    Nemotron3Config config_;
    std::vector<float> silenceEmbedding_;
};

}  // namespace sonavel
