#pragma once
// Unnormalised DFTs of real signals over FFTW (single precision): forward, and back from
// the half spectrum.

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

// The inverse of one transform length: x[n] = sum over all k of X[k] e^(2 pi i k n / length),
// from bins 0 to length / 2, the others being their conjugates (the imaginary parts of bin 0
// and, for an even length, of the last bin are taken as 0). Unnormalised: a forward
// transform and this give length times the signal. Plans and threads as for RealFft.
class RealInverseFft {
public:
    explicit RealInverseFft(std::size_t length);
    ~RealInverseFft();
    RealInverseFft(RealInverseFft&&) noexcept;
    RealInverseFft& operator=(RealInverseFft&&) noexcept;

    std::size_t length() const;
    std::size_t binCount() const { return length() / 2 + 1; }
    // The object's own binCount() bins to fill, and the length samples made from them,
    // valid until the next transform. The transform overwrites the bins.
    std::complex<float>* bins();
    const float* inverse();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
