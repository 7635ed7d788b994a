#pragma once
// What the streaming Sortformer carries from chunk to chunk, what one update returns, and
// the cutting of a whole signal's log-mel features into chunks with context.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sonavel/diarizer/sortformer/sortformer-config.hpp"

namespace sonavel {

// Arrays hold frame after frame: preEncoderDims values per embedding frame, numSpeakers
// probabilities per prediction frame.
struct SortformerStreamingState {
    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds;  // none until the cache is first compressed
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;  // none until the first chunk
    std::vector<float> meanSilenceEmbedding;  // running mean of silent frames' embeddings
    std::int64_t silenceFrameCount = 0;

    SortformerStreamingState() = default;
    // Empty, with room for a cache and a FIFO one update beyond their capacities.
    explicit SortformerStreamingState(const SortformerConfig& config);
    // Releases everything; the mean silence embedding becomes empty, not zeros.
    void cleanup();
};

struct StreamingUpdateResult {
    std::vector<float> confirmed;  // the chunk's core frames
    std::vector<float> tentative;  // its right-context frames, decided again later
    std::int64_t numSpeakers = 4;

    std::int64_t confirmedFrameCount() const { return std::int64_t(confirmed.size()) / numSpeakers; }
    std::int64_t tentativeFrameCount() const { return std::int64_t(tentative.size()) / numSpeakers; }
};

// The log-mel frames of a whole signal (centre padding, the standard front end) in chunks of
// chunkLen × subsampling mel frames, each with up to its left and right context.
class SortformerFeatureLoader {
public:
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    struct Chunk {
        std::vector<float> features;  // frame-major, melFeatures per frame
        std::int64_t length;  // frames
        std::int64_t leftOffset;  // mel frames of left context
        std::int64_t rightOffset;  // mel frames of right context
    };
    // The next chunk, or none after the last.
    std::optional<Chunk> next();

    std::int64_t numChunks = 0;
    std::int64_t lc = 0;  // mel frames
    std::int64_t rc = 0;
    std::int64_t chunkLen = 0;
    std::int64_t melFeatures = 0;
    std::vector<float> featSeq;
    std::int64_t featLength = 0;
    std::int64_t featSeqLength = 0;
    std::int64_t startFeat = 0;
    std::int64_t endFeat = 0;
};

}  // namespace sonavel
