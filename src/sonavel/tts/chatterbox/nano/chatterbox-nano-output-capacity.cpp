#include "sonavel/tts/chatterbox/nano/chatterbox-nano-output-capacity.hpp"

namespace sonavel {

std::string_view rawValue(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::standard ? "standard" : "extended";
}

std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacityFromRawValue(std::string_view text) {
    for (auto capacity : {ChatterboxNanoOutputCapacity::standard, ChatterboxNanoOutputCapacity::extended}) {
        if (rawValue(capacity) == text) return capacity;
    }
    return std::nullopt;
}

}  // namespace sonavel
