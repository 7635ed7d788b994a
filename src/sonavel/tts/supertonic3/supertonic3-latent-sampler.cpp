/*
 * Turns a batch of durations into a padded block of starting noise and the mask that marks each
 * item's real frames. The longest duration fixes the frame count for the whole batch. Each
 * duration is then rounded up to frames on its own, and that one list drives both the mask and the
 * zeroing of the padding, so the two agree.
 */
#include "sonavel/tts/supertonic3/supertonic3-latent-sampler.hpp"

#include <algorithm>

namespace sonavel::Supertonic3LatentSampler {
namespace {

// Samples of a duration, in single precision and truncated, as the model was trained.
std::int64_t waveLength(float duration, std::int64_t sampleRate) {
    return static_cast<std::int64_t>(duration * static_cast<float>(sampleRate));
}

}  // namespace

NoisyLatent sampleNoisyLatent(std::span<const float> durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
                              std::int64_t chunkCompress, std::int64_t latentDim, const UniformSource& rng) {
    const float longest = durations.empty() ? 0.0f : *std::max_element(durations.begin(), durations.end());
    const std::int64_t maxWave = waveLength(longest, sampleRate);
    const std::int64_t chunkSize = baseChunkSize * chunkCompress;
    // Rounds up so that a partly filled chunk still gets a frame: with 512 x 6 = 3072 samples per
    // frame, 44100 samples give (44100 + 3071) / 3072 = 15.
    const std::int64_t frames = maxWave == 0 ? 0 : (maxWave + chunkSize - 1) / chunkSize;

    NoisyLatent latent;
    latent.bsz = durations.size();
    latent.channels = static_cast<std::size_t>(latentDim * chunkCompress);
    latent.length = static_cast<std::size_t>(std::max<std::int64_t>(frames, 0));
    latent.noisyLatent.resize(latent.bsz * latent.channels * latent.length);
    // Padding frames draw noise too and are zeroed further down, so the number of draws depends
    // only on the block's shape.
    for (float& value : latent.noisyLatent) value = latentNoiseValue(rng);

    std::vector<std::size_t> lengths;
    for (const float duration : durations) {
        const std::int64_t items = (waveLength(duration, sampleRate) + chunkSize - 1) / chunkSize;
        lengths.push_back(static_cast<std::size_t>(std::max<std::int64_t>(items, 0)));
    }
    latent.latentMask = mask(lengths, latent.length);
    for (std::size_t item = 0; item < latent.bsz; ++item) {
        if (lengths[item] >= latent.length) continue;
        for (std::size_t channel = 0; channel < latent.channels; ++channel) {
            // With 144 channels of 15 frames, item 1, channel 2 starts at (144 + 2) x 15 = 2190.
            const auto row = latent.noisyLatent.begin() + static_cast<std::ptrdiff_t>((item * latent.channels + channel) * latent.length);
            std::fill(row + static_cast<std::ptrdiff_t>(lengths[item]), row + static_cast<std::ptrdiff_t>(latent.length), 0.0f);
        }
    }
    return latent;
}

std::vector<float> mask(std::span<const std::size_t> lengths, std::size_t maxLen) {
    std::vector<float> values(lengths.size() * maxLen, 0.0f);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // The clamp keeps a length above maxLen from running into the next row.
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i * maxLen), std::min(lengths[i], maxLen), 1.0f);
    }
    return values;
}

}  // namespace sonavel::Supertonic3LatentSampler
