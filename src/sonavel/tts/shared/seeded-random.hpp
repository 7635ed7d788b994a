#pragma once
// The seeded generators and samplers of the synthesisers. Every random draw of a synthesis
// comes from one of these, so a seed fixes the audio; each draw's arithmetic is pinned.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace sonavel {

// The published SplitMix64 generator; the seed is taken as the state as it is.
struct SplitMix64 {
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

}  // namespace sonavel
