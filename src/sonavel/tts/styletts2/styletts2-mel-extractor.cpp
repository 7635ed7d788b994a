/*
 * Turns audio samples into a normalised log-mel matrix. The constructor checks the sizes and works
 * out the window and filterbank once; compute() then pads the signal, moves one FFT along it hop
 * by hop and weighs each power spectrum with the filterbank. compute() only reads the members and
 * keeps its FFT and buffers local, so calls share no changing state.
 */
#include "sonavel/tts/styletts2/styletts2-mel-extractor.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include "platform/dsp/real-fft.hpp"
#include "sonavel/shared/audio-mel-spectrogram.hpp"
#include "sonavel/tts/styletts2/styletts2-constants.hpp"

namespace sonavel {

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                                             float std, float logEpsilon) {
    // These checks come before the casts to size_t, which would turn a negative value into a huge
    // size. The window limit also keeps the offset in hannWindowPadded() from going negative.
    if (nFFT <= 0 || hopLength <= 0 || nMels <= 0 || winLength <= 0 || winLength > nFFT) {
        throw std::invalid_argument("StyleTTS2 mel settings need a positive FFT size, hop and band count and a window within the frame");
    }
    nFFT_ = static_cast<std::size_t>(nFFT);
    hopLength_ = static_cast<std::size_t>(hopLength);
    nMels_ = static_cast<std::size_t>(nMels);
    mean_ = mean;
    std_ = std;
    logEps_ = logEpsilon;
    // A real FFT of n samples has n / 2 + 1 distinct bins, so 8 samples give 5. This count is also
    // the row length of the flat filterbank in compute().
    nFreqBins_ = nFFT_ / 2 + 1;
    window_ = hannWindowPadded(winLength, nFFT);
    melFilterbankFlat_ = htkFilterbank(nFFT, nMels, filterSampleRate, 0.0, static_cast<float>(filterSampleRate) / 2.0f, FilterbankPrecision::single);
}

StyleTTS2MelExtractor StyleTTS2MelExtractor::standard() {
    using namespace StyleTTS2Constants;
    return {melNFFT, melWinLength, melHopLength, melNMels, melFilterSampleRate, melLogMean, melLogStd, melLogEpsilon};
}

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> window(static_cast<std::size_t>(nFFT), 0.0f);
    // Centres the window in the frame: 4 samples in a frame of 8 fill indices 2 to 5. An odd
    // difference leaves the extra zero at the end.
    const int offset = (nFFT - winLength) / 2;
    for (int i = 0; i < winLength; ++i) {
        // Dividing by winLength, not winLength - 1, makes the window periodic: length 4 gives 0,
        // 0.5, 1, 0.5.
        const float phase = static_cast<float>(i) * 6.283185f / static_cast<float>(winLength);
        window[static_cast<std::size_t>(offset + i)] = 0.5f * (1.0f - std::cos(phase));
    }
    return window;
}

std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> x, std::size_t pad) {
    if (pad == 0) return {x.begin(), x.end()};
    if (x.empty()) return std::vector<float>(2 * pad, 0.0f);
    const std::size_t length = x.size();
    std::vector<float> out(length + 2 * pad);
    // The clamps repeat the end samples of a signal shorter than pad + 1.
    for (std::size_t j = 0; j < pad; ++j) out[j] = x[std::min(pad - j, length - 1)];
    std::copy(x.begin(), x.end(), out.begin() + static_cast<std::ptrdiff_t>(pad));
    for (std::size_t m = 0; m < pad; ++m) {
        // Mirrors without repeating the edge sample: 1 2 3 4 with pad 2 becomes 3 2 1 2 3 4 3 2.
        // The index is signed because it drops below zero for short signals before the clamp.
        const std::ptrdiff_t source = static_cast<std::ptrdiff_t>(length) - 2 - static_cast<std::ptrdiff_t>(m);
        out[pad + length + m] = x[static_cast<std::size_t>(std::max<std::ptrdiff_t>(source, 0))];
    }
    return out;
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    const std::vector<float> padded = reflectPad(audio, nFFT_ / 2);
    // Guards the unsigned subtraction below against wrapping. Only empty audio with an odd FFT
    // size gets here: size 5 pads to just 4 samples.
    if (padded.size() < nFFT_) return {};
    // For an even FFT size this equals audio.size() / hop + 1, so 1000 samples with hop 300 give 4
    // frames.
    const std::size_t frames = (padded.size() - nFFT_) / hopLength_ + 1;

    platform::RealFft fft(nFFT_);
    float* input = fft.input();
    std::vector<float> power(nFreqBins_);
    Result result{std::vector<float>(nMels_ * frames), frames};
    for (std::size_t j = 0; j < frames; ++j) {
        const float* frame = padded.data() + j * hopLength_;
        for (std::size_t n = 0; n < nFFT_; ++n) input[n] = frame[n] * window_[n];
        const std::complex<float>* spectrum = fft.forward();
        // std::norm is the squared magnitude, so this is power without a square root.
        for (std::size_t k = 0; k < nFreqBins_; ++k) power[k] = std::norm(spectrum[k]);
        for (std::size_t m = 0; m < nMels_; ++m) {
            const float* weights = melFilterbankFlat_.data() + m * nFreqBins_;
            float energy = 0.0f;
            for (std::size_t k = 0; k < nFreqBins_; ++k) energy += weights[k] * power[k];
            // A positive logEps_ keeps the logarithm finite for a band with no energy.
            result.mel[m * frames + j] = (std::log(logEps_ + energy) - mean_) / std_;
        }
    }
    return result;
}

}  // namespace sonavel
