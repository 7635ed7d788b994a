#pragma once
// The multilingual streaming encoder's mel input of one chunk: natural-log mel energies
// of 16 kHz samples (512-point transform, 400-sample symmetric Hann window, hop 160,
// pre-emphasis 0.97 from a zero previous sample, additive floor 2^-24), as a float32
// [1, bands, frames] array. Copies share one spectrogram: one chunk at a time.

#include <cstdint>
#include <memory>
#include <span>

#include "platform/ml/multi-array.hpp"

namespace sonavel {

class AudioMelSpectrogram;

class NemotronMelExtractor {
public:
    explicit NemotronMelExtractor(std::int64_t nMels);

    // Frames: (N + 112) / 160 + 1 for N samples; an empty chunk gives one frame of zeros.
    std::shared_ptr<platform::MultiArray> melSpectrogram(std::span<const float> samples) const;

    std::int64_t nMels() const { return nMels_; }
    std::int64_t hopLength() const { return hopLength_; }

private:
    std::shared_ptr<AudioMelSpectrogram> mel_;
    std::int64_t nMels_;
    std::int64_t hopLength_ = 160;
};

}  // namespace sonavel
