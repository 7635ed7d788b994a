/*
 * Turns a span of samples into log-mel frames. extract pads a copy of the audio at both ends, then
 * for each hop windows one stretch, transforms it, weighs the magnitudes by the filterbank and
 * takes the logarithm. The window and the filterbank are built on first use and shared by the
 * whole process, while the transform's buffers belong to the instance and are overwritten with
 * each frame.
 */
#include "sonavel/tts/luxtts/luxtts-mel-extractor.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include <Eigen/Core>

#include "sonavel/shared/audio-mel-spectrogram.hpp"
#include "sonavel/tts/luxtts/luxtts-constants.hpp"

namespace sonavel {
namespace {

using LuxTtsConstants::nFFT;
using LuxTtsConstants::nMels;
constexpr std::size_t bins = nFFT / 2 + 1;

std::vector<float> periodicHannWindow(std::size_t length) {
    std::vector<float> window(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Dividing by length, not length - 1, makes the window periodic: with 1024 points it is 0
        // at index 0 and peaks at 1 at index 512.
        window[i] = 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(i) / static_cast<float>(length)));
    }
    return window;
}

}  // namespace

LuxTtsMelExtractor::LuxTtsMelExtractor() : fft_(nFFT) {}

const std::vector<float>& LuxTtsMelExtractor::hannWindow() {
    static const std::vector<float> window = periodicHannWindow(nFFT);
    return window;
}

const std::vector<float>& LuxTtsMelExtractor::melFilterbank() {
    static const std::vector<float> bank = htkFilterbank(static_cast<int>(nFFT), static_cast<int>(nMels), LuxTtsConstants::melSampleRate, 0.0,
                                                         LuxTtsConstants::melSampleRate / 2.0, FilterbankPrecision::double_);
    return bank;
}

std::size_t LuxTtsMelExtractor::frameCount(std::size_t sampleCount) { return (sampleCount + 128) / LuxTtsConstants::hopLength; }

std::vector<std::vector<float>> LuxTtsMelExtractor::extract(std::span<const float> audio) {
    const std::size_t n = audio.size();
    // This is where frameCount turns from 0 to 1, (128 + 128) / 256. It also keeps n - 1 below
    // from wrapping on empty input.
    if (n < 128) return {};
    constexpr std::size_t half = nFFT / 2;
    // Reflected edges, clamped for inputs shorter than the reflection.
    std::vector<float> padded(n + nFFT);
    // The mirror leaves out the edge sample: k = 0 takes audio[512] and k = 511 takes audio[1].
    // With 200 samples, min holds the index at 199.
    for (std::size_t k = 0; k < half; ++k) padded[k] = audio[std::min(n - 1, half - k)];
    std::copy(audio.begin(), audio.end(), padded.begin() + static_cast<std::ptrdiff_t>(half));
    for (std::size_t j = 0; j < half; ++j) {
        // Signed, as the index falls below 0 once j passes n - 2: with 200 samples, j = 199 gives
        // -1, clamped to 0.
        const auto source = static_cast<std::ptrdiff_t>(n) - 2 - static_cast<std::ptrdiff_t>(j);
        padded[n + half + j] = audio[static_cast<std::size_t>(std::max<std::ptrdiff_t>(source, 0))];
    }

    const auto& window = hannWindow();
    const Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> bank(melFilterbank().data(),
                                                                                                      static_cast<Eigen::Index>(nMels),
                                                                                                      static_cast<Eigen::Index>(bins));
    Eigen::VectorXf magnitude(static_cast<Eigen::Index>(bins));
    const std::size_t frames = frameCount(n);
    std::vector<std::vector<float>> result;
    result.reserve(frames);
    float* input = fft_.input();
    for (std::size_t t = 0; t < frames; ++t) {
        // The last frame stays inside the padded buffer: its start is at most n - 128, and 1024
        // values from there end before n + 1024.
        const float* frame = padded.data() + t * LuxTtsConstants::hopLength;
        for (std::size_t i = 0; i < nFFT; ++i) input[i] = frame[i] * window[i];
        const std::complex<float>* spectrum = fft_.forward();
        for (std::size_t k = 0; k < bins; ++k) magnitude[static_cast<Eigen::Index>(k)] = std::abs(spectrum[k]);
        const Eigen::VectorXf bands = bank * magnitude;
        std::vector<float> values(nMels);
        // The floor comes before the logarithm, so an empty band gives about -16.1 instead of
        // minus infinity.
        for (std::size_t b = 0; b < nMels; ++b) values[b] = std::log(std::max(bands[static_cast<Eigen::Index>(b)], LuxTtsConstants::logMelFloor));
        result.push_back(std::move(values));
    }
    return result;
}

}  // namespace sonavel
