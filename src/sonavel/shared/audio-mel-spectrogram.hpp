#pragma once
// Log-mel features for the speech models: pre-emphasis, Hann-windowed frames, power
// spectrum, a Slaney-scale triangular filter bank with Slaney area normalisation, and a
// natural logarithm guarded by a floor.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/dsp/real-fft.hpp"

namespace sonavel {

// The arithmetic an HTK filterbank is laid out in; its weights are stored as floats either way.
enum class FilterbankPrecision { single, double_ };

// An HTK-scale (2595 log10(1 + f / 700)) triangular mel filterbank without area normalisation:
// nMels × (nFFT / 2 + 1) weights, band-major (band b, bin k at b × bins + k). Bin k lies at
// k × sampleRate / nFFT; the nMels + 2 edges are equally spaced in mel from fMin to fMax; each
// triangle peaks at 1 and a band of zero width on one side gives 0 there.
std::vector<float> htkFilterbank(int nFFT, int nMels, int sampleRate, double fMin, double fMax, FilterbankPrecision precision);

// Made once per feature configuration and reused for every chunk. The flat variants
// work in the object's scratch buffers: one object serves one thread at a time.
class AudioMelSpectrogram {
public:
    enum class PaddingMode {
        center,  // nFFT / 2 zeros at each end before framing
        prePadded,  // the caller's samples are framed as they are
    };
    enum class LogFloorMode {
        additive,  // log(energy + floor)
        clamped,  // log(max(energy, floor))
    };

    static constexpr float defaultPreemph = 0.97f;

    struct Configuration {
        int sampleRate = 16000;  // Hz
        int nMels = 128;  // mel bands
        int nFFT = 512;  // DFT length in samples
        int hopLength = 160;  // samples from one frame start to the next, at least 1
        int winLength = 400;  // window length in samples, at most nFFT
        float preemph = defaultPreemph;  // pre-emphasis coefficient; 0 switches it off
        int padTo = 1;  // the padded frame count is a multiple of this; values below 1 count as 1
        float logFloor = 5.9604645e-8f;  // 2^-24, guard of the logarithm
        LogFloorMode logFloorMode = LogFloorMode::additive;
        bool windowPeriodic = false;  // periodic (true) or symmetric (false) Hann window
        std::optional<std::vector<float>> window;  // winLength values in place of the Hann window
        std::optional<std::vector<float>> filterbank;  // nMels × (nFFT / 2 + 1) weights, band after band
    };

    // The standard configuration.
    AudioMelSpectrogram();
    // Throws std::invalid_argument when the configuration breaks the limits above.
    explicit AudioMelSpectrogram(Configuration configuration);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(AudioMelSpectrogram&&) noexcept;
    AudioMelSpectrogram& operator=(AudioMelSpectrogram&&) noexcept;

    // mel holds nMels × numFrames values; frames from melLength on are 0. An empty input,
    // or one too short for a frame, gives nMels zeros, melLength 0 and numFrames 1.
    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;  // frames computed
        int numFrames = 0;  // melLength rounded up to a multiple of padTo
    };
    // Band-major (mel[band × numFrames + frame]) with centre padding. lastAudioSample is
    // the sample before audio in the stream, used by pre-emphasis only.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0);
    // Frame-major (mel[frame × nMels + band]). With an expected frame count, exactly that
    // many frames are computed, from whatever part of each window overlaps the signal.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0,
                                     PaddingMode paddingMode = PaddingMode::center,
                                     std::optional<int> expectedFrameCount = std::nullopt);

    // Without padding or pre-emphasis, the window at the start of each frame: a batch of
    // one, nMels rows of melLength values.
    struct BatchResult {
        std::vector<std::vector<std::vector<float>>> mel;
        int melLength = 0;
    };
    BatchResult compute(std::span<const float> audio) const;

    std::vector<std::vector<float>> getFilterbank() const { return melFilterbank_; }
    std::vector<float> getHannWindow() const { return hannWindow_; }

    int nFFT() const { return config_.nFFT; }
    int hopLength() const { return config_.hopLength; }
    int winLength() const { return config_.winLength; }
    int nMels() const { return config_.nMels; }

private:
    struct Scratch;
    FlatResult computeFrames(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                             std::optional<int> expectedFrameCount, bool bandMajor);
    void logMelOfFrame(float* into, std::size_t bandStride);
    // The log-mel value of each band of a power spectrum, band b written at into[b × bandStride].
    void logBandEnergies(const std::vector<float>& powerSpec, float* into, std::size_t bandStride) const;
    float logOf(float energy) const;

    Configuration config_;
    float fMin_ = 0;  // Hz
    float fMax_ = 0;  // Hz, half the sample rate
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    // Each band's weights from its first to its last non-zero one, kept together so that a
    // frame's bands read a few kilobytes rather than the whole bank.
    struct BandSpan {
        std::size_t firstBin = 0;
        std::size_t weightsAt = 0;  // index in bandWeights_
        std::size_t count = 0;
    };
    std::vector<BandSpan> bandSpans_;
    std::vector<float> bandWeights_;
    std::unique_ptr<Scratch> scratch_;
};

}  // namespace sonavel
