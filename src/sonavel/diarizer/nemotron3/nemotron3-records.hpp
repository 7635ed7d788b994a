#pragma once
// What the streaming diarizer carries and returns: the model's FIFO and speaker cache
// between chunks, one chunk's 10 ms speaker probabilities, a speaker turn in seconds, and
// the timings of a whole-buffer run. Embedding arrays are frame-major (frame f holds
// preEncoderDims floats from f × preEncoderDims); prediction arrays are frame-major rows of
// numSpeakers probabilities.

#include <cstdint>
#include <vector>

#include "sonavel/diarizer/nemotron3/nemotron3-config.hpp"

namespace sonavel {

struct Nemotron3StreamingState {
    // Every array zero-filled at its full size, both lengths 0; the sizes never change.
    explicit Nemotron3StreamingState(const Nemotron3Config& config);

    std::vector<float> spkcache;  // spkcacheLen frames; the first spkcacheLength are live
    int spkcacheLength = 0;
    std::vector<float> spkcachePreds;  // speaker probabilities kept with the cached frames
    // Set by the first compression: from then on spkcachePreds, not the model's fresh
    // predictions, score the cached frames.
    bool spkcacheCompressed = false;
    std::vector<float> fifo;  // fifoLen frames; the first fifoLength are live
    int fifoLength = 0;
    std::vector<float> fifoPreds;  // the model's probabilities of the FIFO frames at the last chunk

    bool operator==(const Nemotron3StreamingState&) const = default;
};

// Speaker probabilities of consecutive 10 ms output frames: speaker s of frame f at
// f × numSpeakers + s. Results of one stream follow each other without gap or overlap.
struct Nemotron3ChunkResult {
    std::vector<float> probabilities;  // frameCount × numSpeakers values
    int frameCount = 0;
    int numSpeakers = 0;

    bool operator==(const Nemotron3ChunkResult&) const = default;
};

struct Nemotron3Segment {
    int speakerIndex = 0;  // speaker slot
    float startSeconds = 0;
    float endSeconds = 0;  // exclusive

    bool operator==(const Nemotron3Segment&) const = default;
};

// Wall-clock seconds of the phases of the last whole-buffer run.
struct Nemotron3PipelineProfile {
    double melSeconds = 0;
    double chunkSliceSeconds = 0;  // cutting chunk windows
    double inferenceSeconds = 0;  // model calls, split below as the model measured them
    double inputPrepSeconds = 0;
    double predictSeconds = 0;
    double readbackSeconds = 0;
    double stateUpdateSeconds = 0;
    double outputAppendSeconds = 0;
    double totalSeconds = 0;
    std::int64_t chunkCount = 0;  // chunks run through the model
    std::int64_t skippedChunks = 0;  // chunks skipped for lack of speech

    bool operator==(const Nemotron3PipelineProfile&) const = default;
};

}  // namespace sonavel
