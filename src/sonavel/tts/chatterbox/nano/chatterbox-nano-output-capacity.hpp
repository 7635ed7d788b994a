#pragma once
// How long an utterance Chatterbox Nano can speak: it picks the flow and vocoder models.

#include <optional>
#include <string_view>

namespace sonavel {

enum class ChatterboxNanoOutputCapacity { standard, extended };

std::string_view rawValue(ChatterboxNanoOutputCapacity capacity);
// Exactly "standard" or "extended"; any other text gives none.
std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacityFromRawValue(std::string_view rawValue);

}  // namespace sonavel
