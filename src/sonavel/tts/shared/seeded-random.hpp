#pragma once
// The seeded generators and samplers of the synthesisers. Every random draw of a synthesis
// comes from one of these, so a seed fixes the audio; each draw's arithmetic is pinned.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace sonavel {

// The published SplitMix64 generator; the seed is taken as the state as it is.
struct SplitMix64 {
    static constexpr std::uint64_t increment = 0x9E3779B97F4A7C15ULL;

    std::uint64_t state = 0;

    explicit SplitMix64(std::uint64_t seed = 0) : state(seed) {}
    std::uint64_t next();
    // [0, 1): the top 53 bits of next() times 2^-53.
    double nextUnit();
    // Box-Muller, cosine branch, from two nextUnit() draws in order.
    double nextGaussian();
};

// xoshiro256** whose four words are the first four SplitMix64 outputs from the seed.
struct SeededRNG {
    std::array<std::uint64_t, 4> state{};

    explicit SeededRNG(std::uint64_t seed);
    std::uint64_t next();
};

// An unbiased integer in 0 ... 2^24 inclusive from the low 32 bits of next() (Lemire's
// nearly-divisionless method on 32-bit words).
std::uint32_t boundedDraw24(SeededRNG& rng);

// The flow-sampling noise: per value two bounded draws, Box-Muller with the angle factor
// 6.283185f, scaled by sqrt(temperature); all in 32-bit floats. Temperature 0 gives zeros
// and still advances the generator.
float flowNoiseValue(SeededRNG& rng, float temperature);
void fillFlowNoise(SeededRNG& rng, float temperature, std::span<float> noise);

// Keeps the k highest logits (excluding one id, if given), weights them by a softmax at the
// temperature and picks one with a single draw of rng. The slot order, ties (the earlier id
// stays) and float32 arithmetic are fixed, since they decide which id a seed yields. Gives
// -1 when no logit fills a slot; k must be at least 1.
int sampleTopK(std::span<const float> logits, int k, float temperature, std::optional<int> excluding, SplitMix64& rng);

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

// The Supertonic-3 latent noise, drawn from the system's random generator without a seed: a
// uniform source in [0, 1) and the standard normal values made from it.
using UniformSource = std::function<float()>;
// 24 bits of getrandom(2) times 2^-24 (a result of 1 drawn again). Throws std::system_error
// when the kernel gives no random bytes.
float systemUniform();
// From two draws, u1 then u2: cos(6.283185 u2) * sqrt(-2 ln max(u1, 0.0001)), all in single
// precision, so no value exceeds about 4.29 in magnitude.
float latentNoiseValue(const UniformSource& uniform);

// --- Chatterbox ---
// Draws one token from guided logits, which it turns in place into the final probabilities:
// repetition penalty over the distinct ids generated (when not 1; a negative logit is
// multiplied, any other divided), temperature (when not 1; floored at 1e-6), a float32
// softmax, min-p (when above 0), stable top-p (when below 1), then one nextUnit() walk.
// Gives the last positive index when the walk ends, 0 when none is positive.
int sampleChatterbox(std::span<float> logits, std::span<const std::int64_t> generated, float temperature,
                     float repetitionPenalty, float minP, float topP, SplitMix64& rng);

}  // namespace sonavel
