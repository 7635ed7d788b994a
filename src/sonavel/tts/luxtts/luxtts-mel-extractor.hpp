#pragma once
// The 100-band log-mel frames of a 24 kHz LuxTTS voice prompt: a centred STFT of 1024 with
// reflected edges, a periodic Hann window, magnitude spectra, an HTK filterbank without area
// normalisation, a floor of 1e-7 and the natural logarithm. One extractor serves one thread.

#include <cstddef>
#include <span>
#include <vector>

#include "platform/dsp/real-fft.hpp"

namespace sonavel {

class LuxTtsMelExtractor {
public:
    LuxTtsMelExtractor();

    // (sampleCount + 128) / 256: the frames extract gives for that many samples (none below 128).
    static std::size_t frameCount(std::size_t sampleCount);
    // Frames of 100 values, lowest band first.
    std::vector<std::vector<float>> extract(std::span<const float> audio);

    // The process-wide tables.
    static const std::vector<float>& hannWindow();
    static const std::vector<float>& melFilterbank();  // band-major: band b, bin k at b * 513 + k

private:
    platform::RealFft fft_;
};

}  // namespace sonavel
