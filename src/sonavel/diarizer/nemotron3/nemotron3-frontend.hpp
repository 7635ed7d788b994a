#pragma once
// The diarization model's input: chunk windows of log-mel features, a core of new frames
// with optional left context before it and look-ahead after it. Both forms below give the
// same windows for the same audio: the streaming front end takes samples in pieces of any
// size, the loader cuts a whole buffer's log-mel matrix computed beforehand.
//
// Mel frame t is centred on sample t × 160: its 512-sample analysis frame covers samples
// [t × 160 − 256, t × 160 + 256), zeros outside the stream, after pre-emphasis 0.97 of the
// raw samples (the first sample of a stream kept as it is).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sonavel/diarizer/nemotron3/nemotron3-config.hpp"

namespace sonavel {

class AudioMelSpectrogram;

// 16 kHz, 128 bands from 0 to 8000 Hz, 512-point FFT, hop 160, symmetric 400-sample Hann
// window, ln(energy + 2^-24); pre-emphasis inside the object as given.
std::unique_ptr<AudioMelSpectrogram> makeNemotron3MelSpectrogram(float preemphasis);

// One chunk window: chunkMelFrames × melFeatures values, frame-major, of which the first
// length frames are real and the rest zero. The core lies between leftOffset frames of
// context and rightOffset frames of look-ahead.
struct Nemotron3ChunkWindow {
    std::vector<float> features;
    int length = 0;
    int leftOffset = 0;
    int rightOffset = 0;

    bool operator==(const Nemotron3ChunkWindow&) const = default;
};

class Nemotron3StreamingFrontend {
public:
    explicit Nemotron3StreamingFrontend(Nemotron3Config config);
    ~Nemotron3StreamingFrontend();
    Nemotron3StreamingFrontend(Nemotron3StreamingFrontend&&) noexcept;
    Nemotron3StreamingFrontend& operator=(Nemotron3StreamingFrontend&&) noexcept;

    static constexpr float preemph = 0.97f;

    // Keeps the samples; nothing is computed until the next window is asked for.
    void appendAudio(std::span<const float> samples);
    // The next window once its core and its whole look-ahead exist; when final, whatever
    // is left with the look-ahead there is (frames reaching past the last sample count
    // zeros beyond it), until every frame has been handed out.
    std::optional<Nemotron3ChunkWindow> nextChunk(bool final);
    // Back to an empty stream; the buffers keep their storage.
    void reset();

    std::int64_t samplesReceived() const { return samplesReceived_; }
    // Stream mel frames [0, melFramesComputed) exist. Frames are computed as windows need
    // them; once a final nextChunk has returned nothing, this is the stream's whole count,
    // (N + 112) / 160 + 1 for N > 0 samples.
    std::int64_t melFramesComputed() const { return melFramesComputed_; }

private:
    void computeMel(bool final);
    void dropSamplesBefore(std::int64_t streamIndex);
    void dropMelFramesBefore(std::int64_t streamFrame);

    Nemotron3Config config_;
    std::unique_ptr<AudioMelSpectrogram> mel_;
    // Samples from stream index audioBase_ on; those before audioStart_ are no longer needed
    // and go when the buffer is next compacted.
    std::vector<float> audio_;
    std::int64_t audioBase_ = 0;
    std::int64_t audioStart_ = 0;
    std::int64_t samplesReceived_ = 0;
    // Mel frames from stream frame melCacheBase_ on, kept the same way from melCacheStart_.
    std::vector<float> melCache_;
    std::int64_t melCacheBase_ = 0;
    std::int64_t melCacheStart_ = 0;
    std::int64_t melFramesComputed_ = 0;
    std::int64_t nextCoreMel_ = 0;
};

// Cuts the windows of a whole buffer from its log-mel matrix (frame-major, featLength real
// frames, featSeqLength the count the mel computation reported).
class Nemotron3FeatureLoader {
public:
    Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq, int featLength, int featSeqLength);

    // The next window, or none after the last.
    std::optional<Nemotron3ChunkWindow> next();

private:
    int lcMel_;
    int rcMel_;
    int coreMel_;
    int melFeatures_;
    int capacityMel_;
    std::vector<float> featSeq_;
    int featLength_;
    int featSeqLength_;
    int startFeat_ = 0;
};

}  // namespace sonavel
