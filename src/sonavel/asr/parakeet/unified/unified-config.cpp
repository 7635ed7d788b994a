/*
 * Builds the settings value from which UnifiedMelExtractor, UnifiedRnntDecoder and
 * UnifiedStreamingWindower take their sizes and limits.
 */
#include "sonavel/asr/parakeet/unified/unified-config.hpp"

#include <fmt/format.h>

namespace sonavel {

UnifiedConfig UnifiedConfig::make(std::int64_t leftFrames, std::int64_t chunkFrames, std::int64_t rightFrames,
                                  std::int64_t sampleRate, std::int64_t frameSamples, std::int64_t melFeatures,
                                  std::int64_t decoderLayers, std::int64_t decoderHidden, std::optional<std::int64_t> blankIdx,
                                  std::int64_t maxSymbolsPerFrame, bool seamTimingRealignment, UnifiedModelFamily family) {
    // Designated initialisers have to follow the declaration order of the fields, so a field moved
    // in the struct has to move here too.
    return {.family = family,
            .leftFrames = leftFrames,
            .chunkFrames = chunkFrames,
            .rightFrames = rightFrames,
            .sampleRate = sampleRate,
            .frameSamples = frameSamples,
            .melFeatures = melFeatures,
            .decoderLayers = decoderLayers,
            .decoderHidden = decoderHidden,
            .blankIdx = blankIdx.value_or(family.blankIdx()),
            .maxSymbolsPerFrame = maxSymbolsPerFrame,
            .seamTimingRealignment = seamTimingRealignment};
}

UnifiedConfig UnifiedConfig::parakeetEnglish(std::int64_t chunkFrames, std::int64_t rightFrames) {
    // One encoder frame is 1280 / 16000 s = 80 ms, so chunk 13 with right 13 gives a window of 96
    // frames (7.68 s) and a latency of 2080 ms.
    return make(70, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, 1024, 10, true, UnifiedModelFamily::parakeetEnglish());
}

std::string UnifiedConfig::contextSuffix() const { return fmt::format("{}_{}_{}", leftFrames, chunkFrames, rightFrames); }

}  // namespace sonavel
