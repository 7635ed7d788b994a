/*
 * Chooses encoder input lengths and turns weighted encoder frames into token embeddings. The
 * firing loop keeps a running weight and a weighted sum of rows, and splits a frame's weight
 * between two tokens when the threshold is crossed.
 */
#include "sonavel/asr/paraformer/paraformer-cif.hpp"

namespace sonavel {

std::int64_t ParaformerConfig::pickEncoderBucket(std::int64_t frames) {
    for (auto bucket : encoderBuckets) {
        if (bucket >= frames) return bucket;
    }
    return encoderBuckets.back();
}

ParaformerCif::Fired ParaformerCif::integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                                                   std::span<const float> alphas) {
    const std::size_t width = encRows.empty() ? std::size_t(ParaformerConfig::encoderDim) : encRows.front().size();
    Fired fired;
    std::vector<float> accumulator(width, 0.0f);
    float running = 0;
    // The shorter input sets the limit, so neither is read past its end.
    const std::size_t rows = std::min(encRows.size(), alphas.size());
    for (std::size_t i = 0; i < rows; ++i) {
        const float weight = alphas[i];
        const auto& row = encRows[i];
        running += weight;
        if (running < ParaformerConfig::cifThreshold) {
            for (std::size_t d = 0; d < width; ++d) accumulator[d] += weight * row[d];
            continue;
        }
        // The part of this frame's weight that completes the token; the rest starts the next.
        const float completing = weight - (running - ParaformerConfig::cifThreshold);
        // With 0.7 collected and a weight of 0.5, running is 1.2: 0.3 of the row completes this
        // token and 0.2 begins the next.
        for (std::size_t d = 0; d < width; ++d) accumulator[d] += completing * row[d];
        fired.embeds.push_back(accumulator);
        fired.fireFrames.push_back(std::int64_t(i));
        const float remainder = running - ParaformerConfig::cifThreshold;
        for (std::size_t d = 0; d < width; ++d) accumulator[d] = remainder * row[d];
        running -= ParaformerConfig::cifThreshold;
    }
    // A leftover of 0.6 reaches 1.05 and fires a last token, while 0.5 reaches 0.95 and is
    // dropped. No row is added for this step.
    running += ParaformerConfig::cifTailThreshold;
    if (running >= ParaformerConfig::cifThreshold) {
        fired.embeds.push_back(accumulator);
        fired.fireFrames.push_back(std::int64_t(encRows.size()));
    }
    return fired;
}

}  // namespace sonavel
