#pragma once
// Settings of the offline recogniser and its chunked processing. The default state
// is the shared default configuration.

#include <cstdint>
#include <optional>

#include "sonavel/asr/parakeet/tdt/tdt-config.hpp"

namespace sonavel {

struct ASRConfig {
    int sampleRate = 16000;  // input sample rate, Hz
    TdtConfig tdtConfig;  // token-and-duration decoder of the offline recogniser
    int encoderHiddenSize = 1024;  // width of one encoder output frame
    int parallelChunkConcurrency = 4;  // chunks of long audio decoded at once; at least 1
    bool streamingEnabled = true;  // stream files longer than streamingThreshold from disk
    std::int64_t streamingThreshold = 480000;  // samples at sampleRate (30 s) beyond which a file is streamed
    std::optional<bool> melChunkContextOverride;  // explicit mel-chunk-context switch; read through melChunkContext()
    bool dualDecodeArbitration = false;  // dual-decode arbitration of the chunked path
    bool seamGapRepair = true;  // repair gaps at chunk seams
    double seamGapRepairMinGapSeconds = 0.5;  // smallest seam gap repaired, seconds; at least 0.5
    bool seamTimingRealignment = true;  // realign token times at chunk seams

    ASRConfig() = default;
    // Concurrency below 1 becomes 1; a minimum gap below 0.5 (or not a number) becomes 0.5.
    ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency, bool streamingEnabled,
              std::int64_t streamingThreshold, std::optional<bool> melChunkContext, bool dualDecodeArbitration,
              bool seamGapRepair, double seamGapRepairMinGapSeconds, bool seamTimingRealignment);

    bool melChunkContext() const { return melChunkContextOverride.value_or(true); }
};

}  // namespace sonavel
