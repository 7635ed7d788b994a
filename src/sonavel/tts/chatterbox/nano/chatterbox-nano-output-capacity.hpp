#pragma once
// How long an utterance Chatterbox Nano can speak: it picks the flow and vocoder models and
// sizes their inputs. One speech token is two mel frames (40 ms).

#include <array>
#include <optional>
#include <string_view>

namespace sonavel {

enum class ChatterboxNanoOutputCapacity { standard, extended };

inline constexpr std::array<ChatterboxNanoOutputCapacity, 2> allChatterboxNanoOutputCapacities{
    ChatterboxNanoOutputCapacity::standard, ChatterboxNanoOutputCapacity::extended};

std::string_view rawValue(ChatterboxNanoOutputCapacity capacity);
// Exactly "standard" or "extended"; any other text gives none.
std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacityFromRawValue(std::string_view rawValue);

// Token slots of the flow model: 500 (about 20 s with the voice prompt) or 1000.
int flowTokenBucket(ChatterboxNanoOutputCapacity capacity);
// Mel frames of the flow output and vocoder input: twice the token slots.
int melFrameBucket(ChatterboxNanoOutputCapacity capacity);
// Speech tokens one synthesis may generate for a voice of promptTokens prompt tokens: what
// the flow bucket leaves after the prompt and the silence tail, never below 0.
int generationBudget(ChatterboxNanoOutputCapacity capacity, int promptTokens);

}  // namespace sonavel
