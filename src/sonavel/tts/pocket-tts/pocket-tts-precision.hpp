#pragma once
// Which flow-model weights PocketTTS uses and where its models run.

#include <optional>
#include <string_view>

namespace sonavel {

enum class PocketTtsPrecision { fp16, int8 };

// gpu: the stateless conditioner and flow model; ane: their neural-engine builds;
// aneState: one stateful model with prefill and generate functions.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

// "gpu", "ane", "ane-state".
std::string_view rawValue(PocketTtsModelPlacement placement);
// Exactly those three texts.
std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromRawValue(std::string_view rawValue);

}  // namespace sonavel
