#pragma once
// The noisy latent a Supertonic-3 synthesis starts from: per item C = latentDim x compress
// channels of T frames, one frame per baseChunkSize x compress samples of the longest
// duration, Gaussian noise over each item's own frames and zeros after them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sonavel/tts/shared/seeded-random.hpp"

namespace sonavel::Supertonic3LatentSampler {

struct NoisyLatent {
    std::vector<float> noisyLatent;  // bsz x channels x length, row-major
    std::vector<float> latentMask;   // bsz x length
    std::size_t bsz = 0;
    std::size_t channels = 0;
    std::size_t length = 0;
};

// durations in seconds, each finite and within the 64-bit range once multiplied by the rate;
// the configuration's numbers as validated (chunk size and compress factor at least 1).
// Values are drawn with latentNoiseValue, two draws each, batch, channel and frame in order.
NoisyLatent sampleNoisyLatent(std::span<const float> durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
                              std::int64_t chunkCompress, std::int64_t latentDim, const UniformSource& rng = systemUniform);

// lengths.size() rows of maxLen values, row i 1.0 over its first min(lengths[i], maxLen).
std::vector<float> mask(std::span<const std::size_t> lengths, std::size_t maxLen);

}  // namespace sonavel::Supertonic3LatentSampler
