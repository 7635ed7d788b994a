/*
 * Turns audio samples into normalised log-mel features for a speech encoder. The constructor does
 * the work that depends only on the configuration: it fixes the FFT size, centres a Hann window in
 * it, builds the filter bank and notes which bins each band uses. compute then takes each frame
 * through those tables and the FFT object, and normalises a band only after its last frame,
 * because the mean needs them all. padOrTruncate is a separate static step that fits the resulting
 * rows to a fixed frame count.
 */
#include "sonavel/asr/cohere/cohere-mel-spectrogram.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

#include "platform/dsp/real-fft.hpp"

namespace sonavel {
namespace {

constexpr float linearMelStep = 66.666664f;  // 200 / 3 Hz per mel below 1000 Hz
constexpr float logStep = 0.068751775f;  // ln(6.4) / 27
// Smallest divisor the filter bank allows; 2 / 1e-10 is the 2e10 used for a band of no width.
constexpr float floorValue = 1e-10f;

// The linear and logarithmic parts meet at 1000 Hz, which is mel 15 in both; 8000 Hz comes to
// about 45.25. melToHertz is the inverse and must switch at the same point.
float hertzToMel(float f) { return f < 1000.0f ? f / linearMelStep : 15.0f + std::log(f / 1000.0f) / logStep; }
float melToHertz(float p) { return p >= 15.0f ? 1000.0f * std::exp((p - 15.0f) * logStep) : p * linearMelStep; }

int powerOfTwoAtLeast(int value) {
    int size = 1;
    while (size < value) size *= 2;
    return size;
}

}  // namespace

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<float> frequencies(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k) frequencies[std::size_t(k)] = float(k) * float(sampleRate) / float(nFFT);
    const float low = hertzToMel(fMin), high = hertzToMel(fMax);
    // nMels + 2 corners, evenly spaced in mel. Band j rises from corner j to j + 1 and falls to j
    // + 2, so neighbouring triangles overlap by half.
    std::vector<float> corners(static_cast<std::size_t>(nMels + 2));
    for (int j = 0; j < nMels + 2; ++j) corners[std::size_t(j)] = melToHertz(low + float(j) * (high - low) / float(nMels + 1));
    std::vector<std::vector<float>> filter(std::size_t(nMels), std::vector<float>(std::size_t(bins), 0.0f));
    for (int j = 0; j < nMels; ++j) {
        const float lower = corners[std::size_t(j)], centre = corners[std::size_t(j + 1)], upper = corners[std::size_t(j + 2)];
        const float rising = std::max(centre - lower, floorValue), falling = std::max(upper - centre, floorValue);
        // A triangle of height 2 / width has an area of 1 over its range in Hz, so wide high bands
        // do not outweigh narrow low ones.
        const float width = upper - lower;
        const float area = width <= floorValue ? 2e10f : 2.0f / width;
        for (int k = 0; k < bins; ++k) {
            const float f = frequencies[std::size_t(k)];
            if (f < lower || f > upper) continue;
            const float weight = f <= centre ? (f - lower) / rising : (upper - f) / falling;
            filter[std::size_t(j)][std::size_t(k)] = weight * area;
        }
    }
    return filter;
}

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
    // The window formula divides by winLength - 1, which a length of 1 would make zero.
    if (config.winLength < 2) throw std::invalid_argument("The mel window must be at least 2 samples long");
    if (config.hopLength < 1) throw std::invalid_argument("The mel hop must be at least 1 sample");
    nFFT_ = powerOfTwoAtLeast(config.winLength);
    paddedWindow_.assign(std::size_t(nFFT_), 0.0f);
    // Centres the window in the FFT frame: 400 samples in an FFT of 512 start at 56, with zeros on
    // both sides.
    const int offset = (nFFT_ - config.winLength) / 2;
    for (int n = 0; n < config.winLength; ++n) {
        paddedWindow_[std::size_t(offset + n)] =
            0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * float(n) / float(config.winLength - 1)));
    }
    melFilter_ = slaneyMelFilter(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);
    for (const auto& band : melFilter_) {
        std::size_t first = 0, last = 0;
        for (std::size_t k = 0; k < band.size(); ++k) {
            if (band[k] == 0.0f) continue;
            // last is k + 1 once a bin is found, so 0 still means none. A band without non-zero
            // bins keeps the empty range [0, 0), and its energy stays 0.
            if (last == 0) first = k;
            last = k + 1;
        }
        bandBins_.push_back({first, last});
    }
    fft_ = std::make_unique<platform::RealFft>(std::size_t(nFFT_));
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;

int CohereMelSpectrogram::validFrameCount(std::int64_t samples) const {
    return int(std::max<std::int64_t>(0, samples) / config_.hopLength);
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const std::size_t n = audio.size();
    const std::size_t half = std::size_t(nFFT_ / 2);
    std::vector<float> padded(n + 2 * half, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        // The first sample has no predecessor and is copied unfiltered.
        const bool filtered = config_.preemph != 0.0f && n >= 2 && i > 0;
        padded[half + i] = filtered ? audio[i] - config_.preemph * audio[i - 1] : audio[i];
    }
    // The padding adds exactly nFFT_ samples, so this is n / hopLength + 1, one more than
    // validFrameCount gives: 560000 samples at a hop of 160 make 3501 frames, 3500 of them valid.
    // Empty audio still yields one frame.
    const std::size_t frames = (padded.size() - std::size_t(nFFT_)) / std::size_t(config_.hopLength) + 1;
    const std::size_t bins = half + 1;
    const auto mels = std::size_t(config_.nMels);

    Output output;
    output.mel.assign(mels, std::vector<float>(frames, 0.0f));
    std::vector<float> spectrum(bins);
    // This buffer belongs to fft_ and is overwritten for each frame, which is why two calls must
    // not overlap.
    float* input = fft_->input();
    for (std::size_t t = 0; t < frames; ++t) {
        const float* frame = padded.data() + t * std::size_t(config_.hopLength);
        for (std::size_t i = 0; i < std::size_t(nFFT_); ++i) input[i] = frame[i] * paddedWindow_[i];
        const std::complex<float>* transform = fft_->forward();
        for (std::size_t k = 0; k < bins; ++k) spectrum[k] = std::pow(std::abs(transform[k]), config_.magPower);
        for (std::size_t b = 0; b < mels; ++b) {
            const auto& band = melFilter_[b];
            float energy = 0;
            for (std::size_t k = bandBins_[b].first; k < bandBins_[b].second; ++k) energy += band[k] * spectrum[k];
            output.mel[b][t] = std::log(config_.logZeroGuard + energy);
        }
    }

    const int valid = validFrameCount(std::int64_t(n));
    output.validFrames = valid;
    const auto counted = std::min<std::size_t>(std::size_t(valid), frames);
    for (auto& row : output.mel) {
        // The sample deviation divides by valid - 1, so a single valid frame is left as its plain
        // log energy.
        if (valid > 1) {
            double sum = 0;
            for (std::size_t t = 0; t < counted; ++t) sum += row[t];
            const double mean = sum / double(valid);
            double squares = 0;
            for (std::size_t t = 0; t < counted; ++t) squares += (row[t] - mean) * (row[t] - mean);
            double deviation = std::sqrt(squares / double(valid - 1));
            if (!std::isfinite(deviation)) deviation = 0;
            for (std::size_t t = 0; t < counted; ++t) row[t] = float((row[t] - mean) / (double(config_.cmvnEpsilon) + deviation));
        }
        for (std::size_t t = counted; t < frames; ++t) row[t] = 0.0f;
    }
    return output;
}

std::pair<std::vector<std::vector<float>>, int> CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                                    int validFrames, int fixedFrames) {
    if (mel.empty()) return {std::move(mel), 0};
    const int length = std::min(fixedFrames, validFrames);
    const auto fixed = std::size_t(std::max(fixedFrames, 0));
    const std::size_t first = mel.front().size();
    // compute's extra last frame is cut here for full-length audio. One second at a hop of 160
    // gives 101 frames, which grow to a fixedFrames of 3500 while the returned length stays 100.
    if (first == fixed) return {std::move(mel), length};
    if (fixed < first) {
        for (auto& row : mel) row.resize(std::min(row.size(), fixed));
    } else {
        for (auto& row : mel) row.insert(row.end(), fixed - first, 0.0f);
    }
    return {std::move(mel), length};
}

}  // namespace sonavel
