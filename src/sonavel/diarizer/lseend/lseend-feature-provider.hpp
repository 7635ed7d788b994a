#pragma once
// Turns a stream of audio into LS-EEND model blocks: audio at the model's rate is cut into
// chunks with just enough overlap for the STFT, each becomes base-10 log-mel frames
// normalised by the running mean of every frame seen so far, and the normalised frames are
// cut into overlapping blocks that fill the one model input with their decoder mask slice.
// A snapshot holds everything that decides the future output (queues, running mean, mask
// position and a deep copy of the model state) so that enrolment can roll back to it.
//
// Every operation takes the provider's lock for its whole run; audio may be enqueued on one
// thread while another emits blocks. The input emitNextChunk gives is shared: run the
// model on it before emitting again.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sonavel/diarizer/lseend/lseend-inference.hpp"
#include "sonavel/diarizer/lseend/streaming-chunk-queue.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/shared/audio-mel-spectrogram.hpp"

namespace sonavel {

class LSEENDFeatureProvider {
public:
    struct Snapshot {
        LSEENDState state;  // a deep copy
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;
    };

    static constexpr float log10Scale = 0.4342945f;  // 1 / ln 10

    // From a validated geometry, optionally restoring a snapshot; allocation errors pass through.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, const Snapshot* restoringFrom = nullptr);

    // Model blocks ready in the mel queue.
    std::int64_t readyChunks() const;
    // sampleRate: none when the samples are at the model's rate. Throws the converter's
    // error and then queues nothing. eagerPreprocessing runs the mel pass at once.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    // The whole file at the model's rate; the number of samples queued.
    std::int64_t enqueueAudioFile(const std::filesystem::path& path);
    // Silence that lets the last audio reach the model (the FFT's half frame, the mel
    // context and the model's delay), rounded up to whole chunks.
    void drainRightContextWithSilence(bool flush);
    // The next block in the shared input, or null. Throws LSEENDError invalidInputSize when
    // a block does not fit the input.
    LSEENDInput* emitNextChunk();

    Snapshot takeSnapshot() const;
    // keepingState: the model state stays as it is; otherwise a copy of the snapshot's
    // state replaces it, so that one snapshot may be restored again.
    void rollback(const Snapshot& snapshot, bool keepingState);
    void reset();

    const AudioConverter& converter() const { return converter_; }
    std::int64_t flushSampleCount() const { return flushSampleCount_; }
    const std::vector<float>& decoderMaskPattern() const { return decoderMask_; }

private:
    void processAudioQueueLocked();

    const std::int64_t chunkFrames_;
    const std::int64_t nMels_;
    const std::int64_t flushSampleCount_;
    const std::vector<float> decoderMask_;
    AudioConverter converter_;
    mutable std::mutex lock_;
    AudioMelSpectrogram melSpectrogram_;
    LSEENDInput input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
};

}  // namespace sonavel
