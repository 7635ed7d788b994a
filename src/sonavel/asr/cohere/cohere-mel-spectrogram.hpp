#pragma once
// The Cohere encoder's log-mel front end: pre-emphasis, half an FFT of zeros at both ends,
// Hann-windowed frames, FFT magnitudes to a power, a Slaney mel filter bank with area
// normalisation, a logarithm with an additive guard, per-band mean and variance
// normalisation over the frames real audio fills, and zeros beyond them.
//
// Immutable after construction, but calls share scratch buffers: one call at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace platform {
class RealFft;
}

namespace sonavel {

class CohereMelSpectrogram {
public:
    // No defaults: the caller gives every value (the family's are in CohereAsrConfig::MelSpec).
    struct Config {
        int sampleRate;  // Hz
        int winLength;  // samples of the Hann window, at least 2
        int hopLength;  // samples between frames, at least 1
        int nMels;  // mel bands
        float fMin;  // Hz, lowest filter-bank frequency
        float fMax;  // Hz, highest filter-bank frequency
        float preemph;  // pre-emphasis coefficient; 0 switches it off
        float magPower;  // exponent of the FFT magnitudes (2: power)
        float logZeroGuard;  // added to every mel energy before the logarithm
        float cmvnEpsilon;  // added to the standard deviation before dividing
    };

    struct Output {
        std::vector<std::vector<float>> mel;  // nMels rows of frame values
        int validFrames = 0;  // frames real audio fills
    };

    // Throws std::invalid_argument for a winLength below 2 or a hopLength below 1.
    explicit CohereMelSpectrogram(Config config);
    ~CohereMelSpectrogram();
    CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
    CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

    const Config& config() const { return config_; }
    int nFFT() const { return nFFT_; }  // the smallest power of two of at least winLength
    const std::vector<float>& paddedWindow() const { return paddedWindow_; }
    const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }  // band by FFT bin

    // Never fails, an empty input included.
    Output compute(std::span<const float> audio) const;
    // max(0, samples) / hopLength.
    int validFrameCount(std::int64_t samples) const;

    // Every row padded with zeros or cut to fixedFrames (judged by the first row), with the
    // feature length min(fixedFrames, validFrames); no rows give length 0.
    static std::pair<std::vector<std::vector<float>>, int> padOrTruncate(std::vector<std::vector<float>> mel, int validFrames,
                                                                         int fixedFrames);
    // Slaney-scale bands with Slaney area normalisation, nFFT / 2 + 1 bins each.
    static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax);

private:
    Config config_;
    int nFFT_;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    std::vector<std::pair<std::size_t, std::size_t>> bandBins_;  // each band's non-zero bins [first, last)
    std::unique_ptr<platform::RealFft> fft_;
};

}  // namespace sonavel
