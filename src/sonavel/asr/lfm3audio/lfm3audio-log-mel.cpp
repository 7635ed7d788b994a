#include "sonavel/asr/lfm3audio/lfm3audio-log-mel.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <Eigen/Core>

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
    std::vector<float> block(paddedLength(samples.size()), 0.0f);
    std::copy(samples.begin(), samples.end(), block.begin());
    return frames(block.data(), block.size());
}

LFM3AudioMelBuffer LFM3AudioLogMel::frames(const float* samples, std::size_t count) const {
    LFM3AudioMelBuffer result;
    if (count < window) return result;
    const std::size_t total = (count - window) / hop + 1;
    result.frames = total;
    result.data.resize(mels * total);

    const ConstRowMajorMap basis(tables_->basis.data(), Eigen::Index(2 * bins), Eigen::Index(window));
    const ConstRowMajorMap filters(tables_->filters.data(), Eigen::Index(mels), Eigen::Index(bins));
    // One column per frame; the last block's missing frames stay silent.
    Eigen::MatrixXf framed = Eigen::MatrixXf::Zero(Eigen::Index(window), Eigen::Index(blockFrames));
    const auto columns = Eigen::Index(blockFrames);
    Eigen::MatrixXf spectrum{Eigen::Index(2 * bins), columns};
    Eigen::MatrixXf power{Eigen::Index(bins), columns};
    Eigen::MatrixXf energies{Eigen::Index(mels), columns};
    for (std::size_t first = 0; first < total; first += blockFrames) {
        const std::size_t inBlock = std::min(blockFrames, total - first);
        for (std::size_t t = 0; t < blockFrames; ++t) {
            float* column = framed.col(Eigen::Index(t)).data();
            if (t < inBlock) {
                std::copy_n(samples + (first + t) * hop, window, column);
            } else {
                std::fill_n(column, window, 0.0f);
            }
        }
        spectrum.noalias() = basis * framed;
        power = spectrum.topRows(Eigen::Index(bins)).array().square() +
                spectrum.bottomRows(Eigen::Index(bins)).array().square();
        energies.noalias() = filters * power;
        for (std::size_t b = 0; b < mels; ++b) {
            for (std::size_t t = 0; t < inBlock; ++t) {
                const float x = energies(Eigen::Index(b), Eigen::Index(t));
                result.data[b * total + first + t] = std::max(std::log10(x), logFloor) * logScale + logOffset;
            }
        }
    }
    return result;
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
