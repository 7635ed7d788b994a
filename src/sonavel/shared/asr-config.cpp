/*
 * Builds a recogniser configuration from explicit values, storing them as given except for two
 * numbers that are raised to a minimum.
 */
#include "sonavel/shared/asr-config.hpp"

#include <algorithm>
#include <cmath>

namespace sonavel {

// NaN needs its own test because std::max(NaN, 0.5) would return NaN. A gap of 0.2 becomes 0.5 and
// 0.8 stays; a concurrency of 0 becomes 1.
ASRConfig::ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency,
                     bool streamingEnabled, std::int64_t streamingThreshold, std::optional<bool> melChunkContext,
                     bool dualDecodeArbitration, bool seamGapRepair, double seamGapRepairMinGapSeconds,
                     bool seamTimingRealignment)
    : sampleRate(sampleRate),
      tdtConfig(std::move(tdtConfig)),
      encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(std::max(parallelChunkConcurrency, 1)),
      streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold),
      melChunkContextOverride(melChunkContext),
      dualDecodeArbitration(dualDecodeArbitration),
      seamGapRepair(seamGapRepair),
      seamGapRepairMinGapSeconds(std::isnan(seamGapRepairMinGapSeconds) ? 0.5 : std::max(seamGapRepairMinGapSeconds, 0.5)),
      seamTimingRealignment(seamTimingRealignment) {}

}  // namespace sonavel
