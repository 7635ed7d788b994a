#pragma once
// The codec's last step: each hidden row of 512 values becomes 641 log-magnitudes and 641
// phases through a linear layer, the complex spectrum becomes a windowed stretch of 1280
// samples by the shared inverse real FFT (scaled by 1 / 1280), and the overlap-add
// lays stretches 320 samples apart and divides by the summed squared window, holding the
// stream's last 960 samples back until the next rows arrive.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace platform {
class RealInverseFft;
}

namespace sonavel {

struct LFM3AudioCodecHead {
    static constexpr std::size_t inputs = 512;  // values of a hidden row
    static constexpr std::size_t bins = 641;
    static constexpr std::size_t outputs = 2 * bins;  // log-magnitudes, then phases
    static constexpr std::size_t length = 1280;  // samples of one stretch
    static constexpr std::size_t fileBytes = 2635784;

    // Throws LFM3AudioError (modelNotFound, invalidModel) for a missing or mis-sized file.
    static LFM3AudioCodecHead load(const std::filesystem::path& file);
    // From the three blocks of the file.
    LFM3AudioCodecHead(std::vector<float> linearWeight, std::vector<float> linearBias, std::vector<float> window);

    std::vector<float> linearWeight;  // 1282 x 512, row-major
    std::vector<float> linearBias;  // 1282
    std::vector<float> window;  // 1280
};

// The spectral head over a fixed most rows per call, its buffers allocated once.
class LFM3AudioSpectralHead {
public:
    LFM3AudioSpectralHead(std::shared_ptr<const LFM3AudioCodecHead> head, std::size_t maxRows);
    ~LFM3AudioSpectralHead();

    // m rows of 512 half-precision values in; m windowed stretches of 1280 samples out,
    // valid until the next call. m at most maxRows.
    const float* synthesisFrames(const std::uint16_t* hidden, std::size_t m);

    std::size_t maxRows() const { return maxRows_; }

private:
    std::shared_ptr<const LFM3AudioCodecHead> head_;
    std::size_t maxRows_;
    std::vector<float> latents_, projected_, frames_;
    std::unique_ptr<platform::RealInverseFft> inverse_;
};

class LFM3AudioOverlapAdd {
public:
    static constexpr std::size_t hop = 320;
    static constexpr std::size_t tail = 960;  // samples held back between calls
    static constexpr std::size_t trim = 480;  // dropped at the stream's start and end

    LFM3AudioOverlapAdd(const std::vector<float>& window, std::size_t maxRows);

    // The samples these m stretches complete; finalize also gives the held-back tail, once.
    // Over a stream whose first call brings 2 rows or more, 320 samples per row in all.
    // Where no stretch covers a sample (a zero envelope) the sample is 0. Throws
    // LFM3AudioError (processingFailed) for more than maxRows rows.
    std::vector<float> add(const float* rows, std::size_t m, bool finalize);
    // Forgets the stream.
    void reset();

private:
    std::size_t maxRows_;
    std::size_t n_;
    std::vector<float> windowSquared_;
    std::vector<float> audio_, envelope_;
    std::vector<float> audioTail_, envelopeTail_;
    bool started_ = false;
    bool hasTail_ = false;
};

}  // namespace sonavel
