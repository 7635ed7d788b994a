#include "sonavel/asr/lfm3audio/lfm3audio-log-mel.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <Eigen/Core>

#include "platform/ml/mil/gemm.hpp"

namespace sonavel {
namespace {

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMajorMap = Eigen::Map<const RowMajor>;

// Frames go through the products in blocks of this many columns, the last block padded
// with silent frames: a product of one fixed shape computes every column the same way,
// so a frame's values never depend on how many frames shared its call.
constexpr std::size_t blockFrames = 32;

constexpr float logFloor = -12.0f;
constexpr float logScale = 0.25f;
constexpr float logOffset = 1.0f;

double melOfHz(double f) {
    if (f < 1000.0) return 3.0 * f / 200.0;
    return 15.0 + std::log(std::max(f / 1000.0, 1e-30)) * 14.54507850578556;
}

double hzOfMel(double m) {
    if (m < 15.0) return 200.0 * m / 3.0;
    return 1000.0 * std::exp((m - 15.0) * 0.06875177742094912);
}

}  // namespace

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
    tables->basis.resize(2 * bins * window);
    const double twoPi = 2.0 * std::numbers::pi;
    for (std::size_t k = 0; k < bins; ++k) {
        for (std::size_t j = 0; j < window; ++j) {
            const double w = 0.5 - 0.5 * std::cos(twoPi * double(j) / double(window));
            const double theta = twoPi * double((k * j) % window) / double(window);
            tables->basis[k * window + j] = float(w * std::cos(theta));
            tables->basis[(bins + k) * window + j] = float(-w * std::sin(theta));
        }
    }
    tables->filters = melFilters(mels, 16000);
    constexpr std::size_t half = window / 2, quarter = window / 4;
    // Sample 0 has window weight 0; at sample 200 every sine row is 0 (sin of 0 or pi).
    for (std::size_t k = 0; k <= quarter; ++k) {
        for (std::size_t j = 2; j <= half; j += 2) tables->evenCosines.push_back(tables->basis[k * window + j]);
        for (std::size_t j = 1; j < half; j += 2) tables->oddCosines.push_back(tables->basis[k * window + j]);
    }
    for (std::size_t k = 1; k <= quarter; ++k) {
        for (std::size_t j = 2; j < half; j += 2) tables->evenSines.push_back(tables->basis[(bins + k) * window + j]);
        for (std::size_t j = 1; j < half; j += 2) tables->oddSines.push_back(tables->basis[(bins + k) * window + j]);
    }
    for (std::size_t b = 0; b < mels; ++b) {
        const float* row = tables->filters.data() + b * bins;
        std::size_t first = 0, end = bins;
        while (first < end && row[first] == 0.0f) ++first;
        while (end > first && row[end - 1] == 0.0f) --end;
        tables->bands.push_back({first, std::vector<float>(row + first, row + end)});
    }
    tables_ = std::move(tables);
}

std::vector<float> LFM3AudioLogMel::melFilters(std::size_t bands, int sampleRate) {
    const double fmax = sampleRate * 0.5;
    const double melMax = melOfHz(fmax);
    std::vector<double> points(bands + 2);
    for (std::size_t p = 0; p < points.size(); ++p) points[p] = hzOfMel(melMax * double(p) / double(bands + 1));
    std::vector<float> filters(bands * bins);
    for (std::size_t i = 0; i < bands; ++i) {
        const double lower = points[i], centre = points[i + 1], upper = points[i + 2];
        for (std::size_t k = 0; k < bins; ++k) {
            const double f = fmax * double(k) / double(bins - 1);
            const double rising = (f - lower) / (centre - lower);
            const double falling = (upper - f) / (upper - centre);
            filters[i * bins + k] = float(std::max(0.0, std::min(rising, falling)) * 2.0 / (upper - lower));
        }
    }
    return filters;
}

std::size_t LFM3AudioLogMel::paddedLength(std::size_t n) {
    if (n < window) return window;
    return window + (n - window + hop - 1) / hop * hop;
}

LFM3AudioMelBuffer LFM3AudioLogMel::operator()(std::span<const float> samples) const {
    // The frames within the samples from them as they are; the few over the end from a copy
    // of the last samples with the zeros after them.
    const std::size_t n = samples.size();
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

void LFM3AudioLogMel::fill(const float* samples, std::size_t count, LFM3AudioMelBuffer& into, std::size_t at) const {
    constexpr std::size_t half = window / 2, quarter = window / 4;
    // Bins 0 ... 100 from the cosine products, 1 ... 100 from the sine ones.
    const auto cosineRows = Eigen::Index(quarter + 1), sineRows = Eigen::Index(quarter);
    const auto evenColumns = Eigen::Index(quarter), oddColumns = Eigen::Index(quarter);
    const ConstRowMajorMap evenCosines(tables_->evenCosines.data(), cosineRows, evenColumns);
    const ConstRowMajorMap oddCosines(tables_->oddCosines.data(), cosineRows, oddColumns);
    const ConstRowMajorMap evenSines(tables_->evenSines.data(), sineRows, evenColumns - 1);
    const ConstRowMajorMap oddSines(tables_->oddSines.data(), sineRows, oddColumns);
    const auto columns = Eigen::Index(blockFrames);
    // One column per frame, the folded samples by parity; the last block's missing frames stay silent.
    Eigen::MatrixXf evenSums = Eigen::MatrixXf::Zero(evenColumns, columns), oddSums = Eigen::MatrixXf::Zero(oddColumns, columns);
    Eigen::MatrixXf evenDifferences = Eigen::MatrixXf::Zero(evenColumns - 1, columns), oddDifferences = Eigen::MatrixXf::Zero(oddColumns, columns);
    Eigen::MatrixXf evenCosine{cosineRows, columns}, oddCosine{cosineRows, columns}, evenSine{sineRows, columns}, oddSine{sineRows, columns};
    // Power frame by frame, the bins of a frame side by side.
    std::vector<float> power(bins * blockFrames), energies(mels * blockFrames);
    for (std::size_t first = 0; first < count; first += blockFrames) {
        const std::size_t inBlock = std::min(blockFrames, count - first);
        for (std::size_t t = 0; t < inBlock; ++t) {
            const float* x = samples + (first + t) * hop;
            const auto c = Eigen::Index(t);
            for (std::size_t j = 1; j < half; j += 2) {
                oddSums(Eigen::Index(j / 2), c) = x[j] + x[window - j];
                oddDifferences(Eigen::Index(j / 2), c) = x[j] - x[window - j];
            }
            for (std::size_t j = 2; j < half; j += 2) {
                evenSums(Eigen::Index(j / 2 - 1), c) = x[j] + x[window - j];
                evenDifferences(Eigen::Index(j / 2 - 1), c) = x[j] - x[window - j];
            }
            evenSums(evenColumns - 1, c) = x[half];
        }
        if (inBlock < blockFrames) {
            const auto silent = columns - Eigen::Index(inBlock);
            evenSums.rightCols(silent).setZero();
            oddSums.rightCols(silent).setZero();
            evenDifferences.rightCols(silent).setZero();
            oddDifferences.rightCols(silent).setZero();
        }
        // Each product on the widest build of the shared matrix product this processor runs,
        // seen frame by frame: [frames, columns] times the basis transposed.
        const auto product = [](const ConstRowMajorMap& basis, const Eigen::MatrixXf& folded, Eigen::MatrixXf& out) {
            const auto k = static_cast<std::size_t>(basis.cols()), n = static_cast<std::size_t>(basis.rows());
            platform::mil::gemm(blockFrames, n, k, {folded.data(), k, false}, {basis.data(), k, true}, {out.data(), n});
        };
        product(evenCosines, evenSums, evenCosine);
        product(oddCosines, oddSums, oddCosine);
        product(evenSines, evenDifferences, evenSine);
        product(oddSines, oddDifferences, oddSine);
        for (std::size_t t = 0; t < inBlock; ++t) {
            const auto c = Eigen::Index(t);
            const float* a = evenCosine.col(c).data();
            const float* b = oddCosine.col(c).data();
            const float* p = evenSine.col(c).data();
            const float* q = oddSine.col(c).data();
            float* frame = power.data() + t * bins;
            frame[0] = (a[0] + b[0]) * (a[0] + b[0]);
            frame[bins - 1] = (a[0] - b[0]) * (a[0] - b[0]);
            for (std::size_t k = 1; k <= quarter; ++k) {
                frame[k] = (a[k] + b[k]) * (a[k] + b[k]) + (p[k - 1] + q[k - 1]) * (p[k - 1] + q[k - 1]);
                // Bin 200 - k: odd samples turned, the sines also negated.
                if (k < quarter) frame[bins - 1 - k] = (a[k] - b[k]) * (a[k] - b[k]) + (q[k - 1] - p[k - 1]) * (q[k - 1] - p[k - 1]);
            }
        }
        // The block's band energies band by band, then their logarithms a band's frames at a time.
        for (std::size_t t = 0; t < inBlock; ++t) {
            const float* frame = power.data() + t * bins;
            for (std::size_t m = 0; m < mels; ++m) {
                const auto& band = tables_->bands[m];
                float energy = 0.0f;
                for (std::size_t w = 0; w < band.weights.size(); ++w) energy += band.weights[w] * frame[band.first + w];
                energies[m * blockFrames + t] = energy;
            }
        }
        for (std::size_t m = 0; m < mels; ++m) {
            const Eigen::Map<const Eigen::ArrayXf> energy(energies.data() + m * blockFrames, Eigen::Index(inBlock));
            Eigen::Map<Eigen::ArrayXf>(into.data.data() + m * into.frames + at + first, Eigen::Index(inBlock)) =
                energy.log10().max(logFloor) * logScale + logOffset;
        }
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
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(e * hop));
        emittedFrames_ += e;
        return frames;
    }
    finished_ = true;
    const std::size_t totalFrames = (LFM3AudioLogMel::paddedLength(totalSamples_) - window) / hop + 1;
    if (totalFrames <= emittedFrames_) {
        pending_.clear();
        return {};
    }
    const std::size_t e = totalFrames - emittedFrames_;
    pending_.resize((totalFrames - 1 - emittedFrames_) * hop + window, 0.0f);
    auto frames = mel_.frames(pending_.data(), pending_.size());
    pending_.clear();
    emittedFrames_ += e;
    return frames;
}

}  // namespace sonavel
