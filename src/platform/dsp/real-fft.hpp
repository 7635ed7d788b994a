#pragma once
// Unnormalised forward DFT of real input over FFTW (single precision).

#include <complex>
#include <cstddef>
#include <memory>

namespace platform {

// One transform length. Plans are made once per length for the whole process; each
// object has its own aligned work arrays, so separate objects may run on separate threads.
class RealFft {
public:
    // Any length of at least 1. Throws std::invalid_argument for 0, std::runtime_error
    // when FFTW cannot plan it.
    explicit RealFft(std::size_t length);
    ~RealFft();
    RealFft(RealFft&&) noexcept;
    RealFft& operator=(RealFft&&) noexcept;

    std::size_t length() const;
    // Bins 0 to length / 2 of X[k] = sum of x[n] e^(-2 pi i k n / length).
    std::size_t binCount() const { return length() / 2 + 1; }
    void forward(const float* input, std::complex<float>* output);
    // The same without copies: the object's own length input values, which the transform
    // leaves as they are, and its binCount() bins, valid until the next transform.
    float* input();
    const std::complex<float>* forward();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
