/*
 * Maps each capacity to its name and its buffer sizes, extended having twice the standard slots,
 * and derives from these how many speech tokens a voice leaves room for.
 */
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-output-capacity.hpp"

#include <algorithm>

#include "sonavel/tts/chatterbox/nano/chatterbox-nano-constants.hpp"

namespace sonavel {

std::string_view rawValue(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::standard ? "standard" : "extended";
}

// Compares with rawValue itself, so both directions share one spelling; case matters.
std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacityFromRawValue(std::string_view text) {
    for (auto capacity : allChatterboxNanoOutputCapacities) {
        if (rawValue(capacity) == text) return capacity;
    }
    return std::nullopt;
}

int flowTokenBucket(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::standard ? ChatterboxNanoConstants::flowTokenBucket
                                                              : 2 * ChatterboxNanoConstants::flowTokenBucket;
}

int melFrameBucket(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::standard ? ChatterboxNanoConstants::melFrameBucket
                                                              : 2 * ChatterboxNanoConstants::melFrameBucket;
}

// Standard with 150 prompt tokens gives 500 - 150 - 3 = 347, extended 847. A prompt of 500 would
// give -3 and is raised to 0.
int generationBudget(ChatterboxNanoOutputCapacity capacity, int promptTokens) {
    return std::max(0, flowTokenBucket(capacity) - promptTokens - ChatterboxNanoConstants::silenceTokenCount);
}

}  // namespace sonavel
