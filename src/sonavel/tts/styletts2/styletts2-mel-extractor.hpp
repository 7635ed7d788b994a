#pragma once
// The normalised log-mel spectrogram the StyleTTS2 reference encoder takes: a centred power
// spectrum (reflection padding, a periodic Hann window zero-padded to the frame), an HTK
// triangular filterbank without area normalisation, ln(energy + eps), then (x - mean) / std.
// The engine lays the filterbank out for 16 kHz over 24 kHz audio, so its 80 bands span the
// audio's whole range. Immutable after construction; compute() may run on several threads.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace sonavel {

class StyleTTS2MelExtractor {
public:
    struct Result {
        std::vector<float> mel;  // band-major: band m, frame j at m * frames + j
        std::size_t frames = 0;
    };

    // Throws std::invalid_argument for a non-positive FFT size, hop or band count, or a window
    // longer than the frame.
    StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean, float std,
                          float logEpsilon);
    // The engine's settings.
    static StyleTTS2MelExtractor standard();

    Result compute(std::span<const float> audio) const;

    const std::vector<float>& window() const { return window_; }
    const std::vector<float>& melFilterbank() const { return melFilterbankFlat_; }
    std::size_t frequencyBins() const { return nFreqBins_; }

    // The steps on their own.
    static std::vector<float> hannWindowPadded(int winLength, int nFFT);
    static std::vector<float> reflectPad(std::span<const float> x, std::size_t pad);

private:
    std::size_t nFFT_;
    std::size_t hopLength_;
    std::size_t nMels_;
    float mean_;
    float std_;
    float logEps_;
    std::size_t nFreqBins_;
    std::vector<float> window_;
    std::vector<float> melFilterbankFlat_;
};

}  // namespace sonavel
