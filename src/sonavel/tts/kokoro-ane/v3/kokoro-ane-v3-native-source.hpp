#pragma once
// The harmonic excitation the fast decoder of the version 3 chain feeds its source generator:
// from a pitch curve (two F0 values per acoustic frame, 300 samples each at 24 kHz) a source
// waveform of nine harmonics and a fixed noise term merged by a linear layer and a tanh, and
// its short-time spectrum (20-sample frames, hop 5, 11 bins) as magnitudes and phases. The
// merge weights and the analysis bases come from "native-source.json". Immutable; callable
// from any thread. All arithmetic is in 32-bit floats, the running phase in doubles.

#include <array>
#include <filesystem>
#include <vector>

namespace sonavel {

class KokoroAneV3NativeSource {
public:
    struct Parameters {
        std::array<float, 9> linearWeights{};  // "linear_weights": harmonics 1 to 9
        float linearBias = 0;                  // "linear_bias"
        std::array<float, 220> realBasis{};    // "real_basis": 11 bins × 20 taps, row-major
        std::array<float, 220> imagBasis{};    // "imag_basis"
    };

    static constexpr int samplesPerF0 = 300;
    static constexpr int maximumF0Count = 4000;
    static constexpr int bins = 11;
    static constexpr int frameLength = 20;
    static constexpr int hop = 5;

    // File and JSON errors pass unchanged; wrong lengths or non-finite values throw
    // KokoroAneV3Error::invalidInput("Invalid native source parameters").
    explicit KokoroAneV3NativeSource(const std::filesystem::path& parametersFile);
    explicit KokoroAneV3NativeSource(Parameters parameters);

    // 300 samples per F0 value. Throws KokoroAneV3Error::invalidInput for 0 or more than 4000
    // values or a value that is not finite.
    std::vector<float> waveform(const std::vector<float>& f0) const;
    // 22 rows of ⌊N / 5⌋ + 1 columns: magnitudes of bins 0 to 10, then their phases. Throws
    // KokoroAneV3Error::invalidInput for an empty or non-finite waveform.
    std::vector<float> spectrum(const std::vector<float>& waveform) const;

    const Parameters& parameters() const { return parameters_; }

private:
    Parameters parameters_;
};

}  // namespace sonavel
