/*
 * Builds configurations for the streaming diarizer in two ways: from caller-supplied settings,
 * which are corrected where they contradict each other, or from a table of presets that is taken
 * as it stands. It also derives the frame duration and decides whether two configurations need
 * arrays of the same size.
 */
#include "sonavel/diarizer/sortformer/sortformer-config.hpp"

#include <algorithm>

namespace sonavel {

using ModelNames::Sortformer::Variant;

SortformerConfig SortformerConfig::clamped(std::optional<Variant> modelVariant,
                                           ModelNames::Sortformer::ModelPrecision precision, std::int64_t chunkLen,
                                           std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                                           std::int64_t fifoLen, std::int64_t spkcacheLen,
                                           std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                                           std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                                           float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                                           float minPosScoresRate, bool debugMode) {
    SortformerConfig config;
    config.modelVariant = modelVariant;
    config.precision = precision;
    // Corrected first, because the bounds of the update period below are computed from the
    // corrected value.
    config.chunkLen = std::max<std::int64_t>(chunkLen, 1);
    config.chunkLeftContext = chunkLeftContext;
    config.chunkRightContext = chunkRightContext;
    config.fifoLen = fifoLen;
    // Leaves each speaker at least one slot beyond its silence slots: 3 silence slots and 4
    // speakers need 16.
    config.spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * config.numSpeakers);
    // With a FIFO of 40 and chunks of 6, a period of 500 becomes 46 and one of 2 becomes 6. The
    // lower bound is applied last and wins if the two conflict.
    config.spkcacheUpdatePeriod = std::max(std::min(spkcacheUpdatePeriod, fifoLen + config.chunkLen), config.chunkLen);
    config.silenceThreshold = silenceThreshold;
    config.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
    config.predScoreThreshold = predScoreThreshold;
    config.scoresBoostLatest = scoresBoostLatest;
    config.strongBoostRate = strongBoostRate;
    config.weakBoostRate = weakBoostRate;
    config.minPosScoresRate = minPosScoresRate;
    config.debugMode = debugMode;
    return config;
}

// Fields a case does not set keep their member defaults, so changing a default changes the presets
// that rely on it.
SortformerConfig SortformerConfig::preset(Variant variant) {
    SortformerConfig config;
    config.modelVariant = variant;
    switch (variant) {
        case Variant::fastV2:
        case Variant::fastV2_1: break;  // the member defaults
        case Variant::balancedV2:
        case Variant::balancedV2_1:
            // Chunks stay at 6 frames; only the FIFO and the update period grow.
            config.fifoLen = 188;
            config.spkcacheUpdatePeriod = 144;
            break;
        case Variant::highContextV2:
        case Variant::highContextV2_1:
            // The model sees (340 + 1 + 40) × 8 = 3048 mel frames per chunk, against 112 for the
            // default.
            config.chunkLen = 340;
            config.chunkRightContext = 40;
            config.spkcacheUpdatePeriod = 340;
            break;
        // One chunk spans (25 + 1 + 7) × 8 = 264 mel frames, and the default period of 31 still
        // lies within [25, 65].
        case Variant::efficientV2_1: config.chunkLen = 25; break;
    }
    return config;
}

float SortformerConfig::frameDurationSeconds() const {
    return float(subsamplingFactor) * float(melStride) / float(sampleRate);
}

// Only the total chunk span counts: 6 + 1 + 7 and 5 + 2 + 7 are compatible although they split the
// chunk differently.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

}  // namespace sonavel
