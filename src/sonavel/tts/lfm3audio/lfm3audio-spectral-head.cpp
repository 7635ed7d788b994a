/*
 * Turns the codec's hidden rows into audio samples in two stages. The spectral head applies the
 * linear layer, reads the result as log-magnitudes and phases, and runs one inverse FFT per row to
 * get windowed stretches. The overlap-add then sums these stretches across calls and divides by
 * the summed squared window. The head keeps nothing of the stream between calls, only buffers it
 * overwrites, while the overlap-add carries the unfinished tail, so its calls must come in stream
 * order with a reset between streams.
 */
#include "sonavel/tts/lfm3audio/lfm3audio-spectral-head.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include <fmt/format.h>

#include "platform/dsp/real-fft.hpp"
#include "platform/ml/float16.hpp"
#include "platform/ml/mil/gemm.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-arrays.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"

namespace sonavel {
namespace {

constexpr std::size_t weightCount = LFM3AudioCodecHead::outputs * LFM3AudioCodecHead::inputs;

// The rows of one frame or a few against the weight, each weight row read once for all of
// them: a general product first copies the whole weight into a layout of its own, on every
// call, which for so few rows costs more than the product.
constexpr std::size_t fewRows = 8;

// Eight floats. The alignment of 4 allows loads from any float address, as vector storage and row
// offsets need not fall on 32 bytes, and may_alias allows reading float arrays through this type.
typedef float Lanes __attribute__((vector_size(32), aligned(4), may_alias));

// Keeps one running vector per input row while walking a weight row, so the weight passes through
// the cache once however many rows there are. Compiled for AVX2 and FMA whatever the build's own
// target, so it may run only after the processor check below.
template <std::size_t Rows>
__attribute__((target("avx2,fma"))) void fewRowsTimesWeight(const float* rows, const float* weight, float* out) {
    constexpr std::size_t inputs = LFM3AudioCodecHead::inputs, outputs = LFM3AudioCodecHead::outputs;
    for (std::size_t o = 0; o < outputs; ++o) {
        const float* w = weight + o * inputs;
        Lanes sums[Rows] = {};
        for (std::size_t k = 0; k < inputs; k += 8) {
            const Lanes x = *reinterpret_cast<const Lanes*>(w + k);
#pragma GCC unroll 8
            for (std::size_t r = 0; r < Rows; ++r) sums[r] += x * *reinterpret_cast<const Lanes*>(rows + r * inputs + k);
        }
        for (std::size_t r = 0; r < Rows; ++r) {
            const Lanes v = sums[r];
            // Adds the eight lanes into one value on top of the bias already in out. The pairing
            // fixes the order of the additions, and with it the rounding.
            out[r * outputs + o] += ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
        }
    }
}

// out (m rows of outputs, holding the bias) += rows times the weight transposed; false when
// this processor or m has no such path.
bool addFewRowsTimesWeight(const float* rows, std::size_t m, const float* weight, float* out) {
    // Static, so the processor is asked once and later calls only read the answer.
    static const bool processor = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // The inner loop has no step for leftovers: 512 inputs are exactly 64 groups of 8.
    static_assert(LFM3AudioCodecHead::inputs % 8 == 0);
    if (!processor || m > fewRows) return false;
    switch (m) {
    case 1: fewRowsTimesWeight<1>(rows, weight, out); break;
    case 2: fewRowsTimesWeight<2>(rows, weight, out); break;
    case 3: fewRowsTimesWeight<3>(rows, weight, out); break;
    case 4: fewRowsTimesWeight<4>(rows, weight, out); break;
    case 5: fewRowsTimesWeight<5>(rows, weight, out); break;
    case 6: fewRowsTimesWeight<6>(rows, weight, out); break;
    case 7: fewRowsTimesWeight<7>(rows, weight, out); break;
    default: fewRowsTimesWeight<8>(rows, weight, out); break;
    }
    return true;
}

}  // namespace

LFM3AudioCodecHead LFM3AudioCodecHead::load(const std::filesystem::path& file) {
    // The file is three blocks of floats in a row: 1282 x 512 = 656384 weights, 1282 biases and
    // 1280 window values, 658946 floats or 2635784 bytes.
    const auto floats = LFM3AudioTables::float32(file, fileBytes / sizeof(float));
    const auto at = [&](std::size_t first, std::size_t count) {
        return std::vector<float>(floats.begin() + std::ptrdiff_t(first), floats.begin() + std::ptrdiff_t(first + count));
    };
    return LFM3AudioCodecHead(at(0, weightCount), at(weightCount, outputs), at(weightCount + outputs, length));
}

LFM3AudioCodecHead::LFM3AudioCodecHead(std::vector<float> weight, std::vector<float> bias, std::vector<float> synthesisWindow)
    : linearWeight(std::move(weight)), linearBias(std::move(bias)), window(std::move(synthesisWindow)) {}

LFM3AudioSpectralHead::LFM3AudioSpectralHead(std::shared_ptr<const LFM3AudioCodecHead> head, std::size_t maxRows)
    : head_(std::move(head)),
      maxRows_(maxRows),
      latents_(maxRows * LFM3AudioCodecHead::inputs),
      projected_(maxRows * LFM3AudioCodecHead::outputs),
      frames_(maxRows * LFM3AudioCodecHead::length),
      inverse_(std::make_unique<platform::RealInverseFft>(LFM3AudioCodecHead::length)) {}

// Defined here because the header only forward-declares the inverse FFT, and destroying the
// unique_ptr needs the complete type.
LFM3AudioSpectralHead::~LFM3AudioSpectralHead() = default;

const float* LFM3AudioSpectralHead::synthesisFrames(const std::uint16_t* hidden, std::size_t m) {
    constexpr std::size_t inputs = LFM3AudioCodecHead::inputs, outputs = LFM3AudioCodecHead::outputs;
    constexpr std::size_t bins = LFM3AudioCodecHead::bins;
    // Nothing here checks m; the buffers hold maxRows_ rows, so a larger m would write past their
    // ends.
    platform::convertFloat16ToFloats(hidden, latents_.data(), m * inputs);
    // The bias goes in first because the product is added to it; this also overwrites the results
    // of the previous call.
    for (std::size_t r = 0; r < m; ++r) std::copy_n(head_->linearBias.data(), outputs, projected_.data() + r * outputs);
    if (!addFewRowsTimesWeight(latents_.data(), m, head_->linearWeight.data(), projected_.data())) {
        // The weight is stored one row per output: B transposed.
        platform::mil::gemm(m, outputs, inputs, {latents_.data(), inputs, false}, {head_->linearWeight.data(), inputs, true},
                            {projected_.data(), outputs, true});
    }
    // The window and the 1 / 1280 of the inverse DFT, applied to each stretch.
    const float* window = head_->window.data();
    constexpr float scale = 1.0f / float(LFM3AudioCodecHead::length);
    std::complex<float>* spectrum = inverse_->bins();
    for (std::size_t r = 0; r < m; ++r) {
        const float* row = projected_.data() + r * LFM3AudioCodecHead::outputs;
        for (std::size_t d = 0; d < bins; ++d) {
            // The layer predicts the logarithm, so exp keeps the magnitude from being negative: a
            // row value of 0 with phase 0 gives the bin 1 + 0i.
            const float magnitude = std::exp(row[d]);
            spectrum[d] = {magnitude * std::cos(row[bins + d]), magnitude * std::sin(row[bins + d])};
        }
        const float* samples = inverse_->inverse();
        float* stretch = frames_.data() + r * LFM3AudioCodecHead::length;
        for (std::size_t t = 0; t < LFM3AudioCodecHead::length; ++t) stretch[t] = samples[t] * scale * window[t];
    }
    return frames_.data();
}

LFM3AudioOverlapAdd::LFM3AudioOverlapAdd(const std::vector<float>& window, std::size_t maxRows)
    : maxRows_(maxRows), n_(window.size()), windowSquared_(window.size()) {
    for (std::size_t t = 0; t < n_; ++t) windowSquared_[t] = window[t] * window[t];
    // Room for the largest call: 25 rows of a 1280 window need 24 x 320 + 1280 = 8960 samples. It
    // is never below the tail, which a finalizing call without rows puts in the same buffers.
    const std::size_t size = std::max((maxRows > 0 ? maxRows - 1 : 0) * hop + n_, tail);
    audio_.assign(size, 0.0f);
    envelope_.assign(size, 0.0f);
    audioTail_.assign(tail, 0.0f);
    envelopeTail_.assign(tail, 0.0f);
}

void LFM3AudioOverlapAdd::reset() {
    // Clearing the flags is enough: the tail buffers are read only while hasTail_ is set, and
    // add() refills them before setting it.
    started_ = false;
    hasTail_ = false;
}

std::vector<float> LFM3AudioOverlapAdd::add(const float* rows, std::size_t m, bool finalize) {
    if (m > maxRows_) throw LFM3AudioError::processingFailed(fmt::format("overlap-add of {} rows (max {})", m, maxRows_));
    std::size_t L = tail;
    if (m < 1) {
        // Without rows there is only the held-back tail to give. The buffers are zeroed so that
        // the shared code below can add the tail and emit it; a second finalize finds no tail and
        // returns nothing.
        if (!(finalize && started_ && hasTail_)) return {};
        std::fill_n(audio_.begin(), tail, 0.0f);
        std::fill_n(envelope_.begin(), tail, 0.0f);
    } else {
        L = (m - 1) * hop + n_;
        std::fill_n(audio_.begin(), L, 0.0f);
        std::fill_n(envelope_.begin(), L, 0.0f);
        for (std::size_t r = 0; r < m; ++r) {
            const float* stretch = rows + r * n_;
            float* audio = audio_.data() + r * hop;
            float* envelope = envelope_.data() + r * hop;
            for (std::size_t t = 0; t < n_; ++t) {
                audio[t] += stretch[t];
                envelope[t] += windowSquared_[t];
            }
        }
    }
    // The tail was cut 320 x m samples into the previous call, just where this call's first
    // stretch begins, so both line up at index 0.
    if (hasTail_) {
        for (std::size_t t = 0; t < tail; ++t) {
            audio_[t] += audioTail_[t];
            envelope_[t] += envelopeTail_[t];
        }
    }
    std::size_t start = 0;
    if (!started_) {
        started_ = true;
        start = trim;
    }
    // Signed, because a first call with one row gives 1280 - (960 + 480) = -160, which means no
    // samples yet rather than a huge unsigned size.
    std::ptrdiff_t count;
    if (finalize) {
        hasTail_ = false;
        count = std::ptrdiff_t(L) - std::ptrdiff_t(trim + start);
    } else {
        // The sums are saved undivided, since later stretches still add to them. For two calls of
        // 4 rows and an empty finalize, the output is 800, 1280 and 480 samples, 2560 or 8 x 320
        // in all.
        std::copy_n(audio_.begin() + std::ptrdiff_t(L - tail), tail, audioTail_.begin());
        std::copy_n(envelope_.begin() + std::ptrdiff_t(L - tail), tail, envelopeTail_.begin());
        hasTail_ = true;
        count = std::ptrdiff_t(L) - std::ptrdiff_t(tail + start);
    }
    if (count <= 0) return {};
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float envelope = envelope_[start + i];
        // The window comes from a downloaded file: where it covers nothing, silence.
        samples[i] = envelope == 0.0f ? 0.0f : audio_[start + i] / envelope;
    }
    return samples;
}

}  // namespace sonavel
