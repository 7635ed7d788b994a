/*
 * Turns samples into band-major log-mel frames. The constructor prepares the window, the filters
 * and each band's non-zero span, and fill() then does the work for every frame, whichever way the
 * samples came in. The whole-signal operator and the stream differ only in how they find frame
 * starts and add zeros at the end. Both take the frame count from paddedLength(), which makes a
 * stream's total match that of the whole signal.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-log-mel.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <Eigen/Core>

#include "platform/dsp/real-fft.hpp"

namespace sonavel {
namespace {


// Turns Eigen's natural logarithm into a base-10 one.
constexpr float log10OfE = 0.4342944819032518f;
// Applied before scale and offset, so the lowest output value is -12 * 0.25 + 1 = -2.
constexpr float logFloor = -12.0f;
constexpr float logScale = 0.25f;
constexpr float logOffset = 1.0f;

// Linear below 1000 Hz and logarithmic above; the two pieces meet at 3 * 1000 / 200 = 15. The
// factor is the reciprocal of the one in hzOfMel, so change both together.
double melOfHz(double f) {
    if (f < 1000.0) return 3.0 * f / 200.0;
    return 15.0 + std::log(std::max(f / 1000.0, 1e-30)) * 14.54507850578556;
}

double hzOfMel(double m) {
    if (m < 15.0) return 200.0 * m / 3.0;
    return 1000.0 * std::exp((m - 15.0) * 0.06875177742094912);
}

}  // namespace

// Every band's row gets longer, so all rows move and the data is rebuilt: joining 2 and 3 frames
// moves the start of band 1 from index 2 to 5.
void LFM3AudioMelBuffer::append(const LFM3AudioMelBuffer& other) {
    if (other.frames == 0) return;
    const std::size_t total = frames + other.frames;
    std::vector<float> joined(bands * total);
    for (std::size_t b = 0; b < bands; ++b) {
        std::copy_n(data.begin() + std::ptrdiff_t(b * frames), frames, joined.begin() + std::ptrdiff_t(b * total));
        std::copy_n(other.data.begin() + std::ptrdiff_t(b * other.frames), other.frames,
                    joined.begin() + std::ptrdiff_t(b * total + frames));
    }
    data = std::move(joined);
    frames = total;
}

// Needs first <= end <= frames, as nothing is checked and the unsigned difference would wrap.
// Equal bounds give an empty buffer.
LFM3AudioMelBuffer LFM3AudioMelBuffer::columns(std::size_t first, std::size_t end) const {
    LFM3AudioMelBuffer result;
    result.frames = end - first;
    result.data.resize(bands * result.frames);
    for (std::size_t b = 0; b < bands; ++b) {
        std::copy_n(data.begin() + std::ptrdiff_t(b * frames + first), result.frames,
                    result.data.begin() + std::ptrdiff_t(b * result.frames));
    }
    return result;
}

LFM3AudioLogMel::LFM3AudioLogMel() {
    auto tables = std::make_shared<Tables>();
    tables->hann.resize(window);
    // Dividing by window rather than window - 1 makes the window periodic: 0 at j = 0, 1 at j =
    // 200, and no closing zero at j = 399.
    for (std::size_t j = 0; j < window; ++j) tables->hann[j] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(j) / double(window)));
    tables->filters = melFilters(mels, 16000);
    for (std::size_t b = 0; b < mels; ++b) {
        const float* row = tables->filters.data() + b * bins;
        // Trims the zero weights at both ends of the row. A row of zeros alone would end as an
        // empty span, and its energy of 0 would come out at the floor.
        std::size_t first = 0, end = bins;
        while (first < end && row[first] == 0.0f) ++first;
        while (end > first && row[end - 1] == 0.0f) --end;
        tables->bands.push_back({first, std::vector<float>(row + first, row + end)});
    }
    tables_ = std::move(tables);
    // The transform's plan is made once per process; here rather than in the first frames.
    platform::RealFft plan(window);
}

std::vector<float> LFM3AudioLogMel::melFilters(std::size_t bands, int sampleRate) {
    const double fmax = sampleRate * 0.5;
    const double melMax = melOfHz(fmax);
    std::vector<double> points(bands + 2);
    // Points evenly spaced in mel from 0 to half the sample rate. Filter i rises from point i to i
    // + 1 and falls to i + 2, hence two points more than bands.
    for (std::size_t p = 0; p < points.size(); ++p) points[p] = hzOfMel(melMax * double(p) / double(bands + 1));
    std::vector<float> filters(bands * bins);
    for (std::size_t i = 0; i < bands; ++i) {
        const double lower = points[i], centre = points[i + 1], upper = points[i + 2];
        for (std::size_t k = 0; k < bins; ++k) {
            const double f = fmax * double(k) / double(bins - 1);
            const double rising = (f - lower) / (centre - lower);
            const double falling = (upper - f) / (upper - centre);
            // The lower of the two slopes forms the triangle and the maximum with 0 cuts it off
            // outside. The factor 2 / (upper - lower) gives each triangle an area of 1 over
            // frequency, so wide bands do not weigh more.
            filters[i * bins + k] = float(std::max(0.0, std::min(rising, falling)) * 2.0 / (upper - lower));
        }
    }
    return filters;
}

std::size_t LFM3AudioLogMel::paddedLength(std::size_t n) {
    // Also keeps the unsigned n - window below from wrapping. Past one window the rest rounds up
    // to whole hops: 401 samples become 560, which is two frames.
    if (n < window) return window;
    return window + (n - window + hop - 1) / hop * hop;
}

LFM3AudioMelBuffer LFM3AudioLogMel::operator()(std::span<const float> samples) const {
    // The frames within the samples from them as they are; the few over the end from a copy
    // of the last samples with the zeros after them.
    const std::size_t n = samples.size();
    // For 1000 samples, 4 frames lie inside and the padded length of 1040 gives 5. The tail then
    // starts at sample 640 and holds 360 samples and 40 zeros, enough for the fifth frame.
    const std::size_t inside = n < window ? 0 : (n - window) / hop + 1;
    LFM3AudioMelBuffer result;
    result.frames = (paddedLength(n) - window) / hop + 1;
    result.data.resize(mels * result.frames);
    fill(samples.data(), inside, result, 0);
    std::vector<float> tail(paddedLength(n) - inside * hop, 0.0f);
    std::copy(samples.begin() + std::ptrdiff_t(inside * hop), samples.end(), tail.begin());
    fill(tail.data(), result.frames - inside, result, inside);
    return result;
}

LFM3AudioMelBuffer LFM3AudioLogMel::frames(const float* samples, std::size_t count) const {
    LFM3AudioMelBuffer result;
    if (count < window) return result;
    result.frames = (count - window) / hop + 1;
    result.data.resize(mels * result.frames);
    fill(samples, result.frames, result, 0);
    return result;
}

// The caller must provide (count - 1) * hop + window readable samples when count is above 0, and a
// buffer already sized for at least at + count frames.
void LFM3AudioLogMel::fill(const float* samples, std::size_t count, LFM3AudioMelBuffer& into, std::size_t at) const {
    platform::RealFft fft(window);
    float* __restrict frame = fft.input();
    const float* __restrict hann = tables_->hann.data();
    alignas(32) float power[bins];
    // A frame's band energies and their logarithms as one fixed-size vector: every value
    // takes the same vector path, whatever frames shared the call.
    Eigen::Array<float, mels, 1> energies;
    for (std::size_t t = 0; t < count; ++t) {
        const float* __restrict x = samples + t * hop;
        // Overwrites the whole FFT input each time, so nothing of the previous frame remains in
        // it.
        for (std::size_t j = 0; j < window; ++j) frame[j] = x[j] * hann[j];
        // Read as interleaved pairs: bin k has its real part at 2k and its imaginary part at 2k +
        // 1.
        const float* spectrum = reinterpret_cast<const float*>(fft.forward());
        for (std::size_t k = 0; k < bins; ++k) power[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
        for (std::size_t m = 0; m < mels; ++m) {
            const auto& band = tables_->bands[m];
            const float* weights = band.weights.data();
            const float* covered = power + band.first;
            float energy = 0.0f;
            for (std::size_t w = 0; w < band.weights.size(); ++w) energy += weights[w] * covered[w];
            energies[Eigen::Index(m)] = energy;
        }
        // The logarithm of a zero energy is minus infinity, which max() lifts to the floor. An
        // energy of 1 gives exactly 1.
        const Eigen::Array<float, mels, 1> values = (energies.log() * log10OfE).max(logFloor) * logScale + logOffset;
        float* out = into.data.data() + at + t;
        for (std::size_t m = 0; m < mels; ++m) out[m * into.frames] = values[Eigen::Index(m)];
    }
}

LFM3AudioMelBuffer LFM3AudioMelStream::push(std::span<const float> samples, bool isFinal) {
    if (finished_) return {};
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    totalSamples_ += samples.size();
    constexpr std::size_t window = LFM3AudioLogMel::window, hop = LFM3AudioLogMel::hop;
    if (!isFinal) {
        if (pending_.size() < window) return {};
        const std::size_t e = (pending_.size() - window) / hop + 1;
        auto frames = mel_.frames(pending_.data(), (e - 1) * hop + window);
        // Frames overlap, so only the hops are dropped and 240 to 399 samples stay for the next
        // frame. After 1000 samples, 4 frames are out, 640 samples go and 360 remain.
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(e * hop));
        emittedFrames_ += e;
        return frames;
    }
    finished_ = true;
    const std::size_t totalFrames = (LFM3AudioLogMel::paddedLength(totalSamples_) - window) / hop + 1;
    // True when the samples so far ended exactly on a frame, as after 400 samples and an empty
    // final push. A stream without any samples still gets one frame of zeros.
    if (totalFrames <= emittedFrames_) {
        pending_.clear();
        return {};
    }
    const std::size_t e = totalFrames - emittedFrames_;
    // Can only lengthen pending_, because the padded length is never below the samples received.
    pending_.resize((totalFrames - 1 - emittedFrames_) * hop + window, 0.0f);
    auto frames = mel_.frames(pending_.data(), pending_.size());
    pending_.clear();
    emittedFrames_ += e;
    return frames;
}

}  // namespace sonavel
