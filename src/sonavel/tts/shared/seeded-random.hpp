#pragma once
// The seeded generators of the synthesisers: a seed fixes every random draw of a synthesis,
// so that the same seed gives the same audio. All are plain values; copying one copies its
// state, and a copy then draws the same stream.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonavel {

// The published SplitMix64 generator, its state the seed as given.
struct SplitMix64 {
    static constexpr std::uint64_t increment = 0x9E3779B97F4A7C15ull;

    std::uint64_t state = 0;

    explicit SplitMix64(std::uint64_t seed) : state(seed) {}

    std::uint64_t next();
    // The top 53 bits of next() times 2^-53: [0, 1).
    double nextUnit();
    // Box–Muller, cosine branch, from two units (u1 first, raised to 1e-12 when at or below it).
    double nextGaussian();
};

// Standard normal noise in single precision: two SplitMix64 units per value (a unit of exactly
// 0 taken as 2^-1022), the cosine branch of Box–Muller in double, rounded once to float. Seed 0
// stands for the state 0xDEADBEEFCAFEBABE.
class SeededGaussianNoise {
public:
    static constexpr std::uint64_t zeroSeedState = 0xDEADBEEFCAFEBABEull;

    explicit SeededGaussianNoise(std::uint64_t seed) : generator_(seed == 0 ? zeroSeedState : seed) {}

    std::uint64_t state() const { return generator_.state; }
    float nextGaussian();
    // count successive values of nextGaussian().
    std::vector<float> nextGaussianArray(std::size_t count);

private:
    SplitMix64 generator_;
};

// Standard normal noise in pairs, all in single precision: seed 0 stands for the state
// 0x9E3779B97F4A7C15; each SplitMix64 output gives u = (its top 24 bits + 1) / 2^24 in (0, 1];
// r = sqrt(-2 ln u1), angle = twoPi * u2, and the pair is r cos(angle), then r sin(angle).
// The engines differ only in their single-precision 2π.
class PairedGaussianNoise {
public:
    static constexpr float redudovTwoPi = 6.2831855f;
    static constexpr float dadedidTwoPi = 6.283185f;

    PairedGaussianNoise(std::uint64_t seed, float twoPi) : generator_(seed == 0 ? SplitMix64::increment : seed), twoPi_(twoPi) {}

    float next();

private:
    SplitMix64 generator_;
    float twoPi_;
    float pendingSine_ = 0.0f;
    bool hasPending_ = false;
};

}  // namespace sonavel
