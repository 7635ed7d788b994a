#pragma once
// Per-frame probabilities of up to eight speakers for one 16 kHz mono channel, chunk by
// chunk with the latency of the configuration. Audio is appended in pieces of any size;
// every chunk window whose core and look-ahead have arrived runs through the model with
// the FIFO and speaker cache, and comes back as a result of 10 ms output frames that
// continue exactly where the previous one ended. Output frame i of a stream covers
// [i × 0.01 s, (i + 1) × 0.01 s).
//
// Not thread-safe: the owner serialises every call. Two diarizers on one Nemotron3Models
// value share its arrays and must not run chunks at the same time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sonavel/diarizer/nemotron3/nemotron3-config.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-frontend.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-models.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-records.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-state-updater.hpp"

namespace sonavel {

class AudioMelSpectrogram;

class Nemotron3Diarizer {
public:
    using PipelineProfile = Nemotron3PipelineProfile;

    Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models);
    ~Nemotron3Diarizer();

    // Keeps the samples for the next processing call. Throws Nemotron3Error invalidState
    // once the stream is finished (until reset), so that a late capture callback is refused.
    void appendAudio(std::span<const float> samples);
    // One result per chunk window that is complete with its look-ahead, in stream order.
    //
    // When a chunk fails its error is thrown. Nothing is lost for the time axis: the results
    // completed before it in the same call, and a result of zeros standing for the failed
    // chunk's frames, come first in what the next call returns. The failed chunk leaves the
    // state as it was.
    std::vector<Nemotron3ChunkResult> processBufferedAudio();
    // The first call runs whatever audio is left, with the look-ahead there is, and trims
    // the frame count to the audio's length; later calls return nothing (but what a failed
    // call left for them) and do nothing. After a failure the next call goes on with the
    // windows left.
    std::vector<Nemotron3ChunkResult> finishStream();
    // A fresh state and front end: the diarizer takes a new stream.
    void reset();

    // One caller-made window (laid out as the front end's) through the model and the state
    // update; the front end and streamedFrameCount are not touched.
    Nemotron3ChunkResult step(std::span<const float> chunkFeatures, int chunkMelLength, int leftOffsetMel,
                              int rightOffsetMel);

    struct CompleteResult {
        std::vector<float> probabilities;  // frameCount × numSpeakers, frame-major
        int frameCount = 0;
        bool operator==(const CompleteResult&) const = default;
    };
    // A whole buffer from a fresh state (an open stream is discarded). With a mask (one
    // entry per 10 ms mel frame) a chunk whose core has no true entry is not run: its frames
    // are zero and the state does not change. Fills lastProfile on success.
    CompleteResult processComplete(std::span<const float> samples,
                                   const std::optional<std::vector<bool>>& speechMask = std::nullopt);

    // Runs of frames where a speaker's probability is strictly above threshold, as segments
    // of frameSeconds per frame, those shorter than minDurationSeconds dropped, sorted by
    // start (equal starts in speaker order).
    static std::vector<Nemotron3Segment> segments(std::span<const float> probabilities, int frameCount, int numSpeakers,
                                                  float threshold, float frameSeconds, float minDurationSeconds);

    const Nemotron3Config& config() const { return config_; }
    const Nemotron3StreamingState& state() const { return state_; }
    // Output frames the streaming calls have accounted for since the start or the last reset.
    std::int64_t streamedFrameCount() const { return streamedFrameCount_; }
    const PipelineProfile& lastProfile() const { return lastProfile_; }

private:
    struct Timings {
        double inference = 0, inputPrep = 0, predict = 0, readback = 0, stateUpdate = 0;
    };
    Nemotron3ChunkResult runWindow(const Nemotron3ChunkWindow& window, Timings* timings);
    std::vector<Nemotron3ChunkResult> runChunks(bool final);
    // Output frames a window yields, from its length and offsets, as the state update counts them.
    int windowFrameCount(const Nemotron3ChunkWindow& window) const;
    void trimToStream(Nemotron3ChunkResult& result) const;

    Nemotron3Config config_;
    Nemotron3Models models_;
    Nemotron3StateUpdater updater_;
    Nemotron3StreamingState state_;
    Nemotron3StreamingFrontend frontend_;
    std::unique_ptr<AudioMelSpectrogram> completeMel_;  // pre-emphasis 0.97 inside, for whole buffers
    bool streamFinished_ = false;
    bool finalPassComplete_ = false;
    std::vector<Nemotron3ChunkResult> pending_;  // results a failed call could not return
    std::int64_t streamedFrameCount_ = 0;
    PipelineProfile lastProfile_;
};

}  // namespace sonavel
