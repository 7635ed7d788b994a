#pragma once
// The compute-unit choice of the synthesis command lines: one set of processors for every
// stage, or a routing of stages that the engine defines (default, aneTailGpu).

#include <array>
#include <optional>
#include <string_view>

#include "platform/ml/model.hpp"

namespace sonavel {

enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

inline constexpr std::array<TtsComputeUnitPreset, 5> allTtsComputeUnitPresets = {
    TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
    TtsComputeUnitPreset::cpuOnly, TtsComputeUnitPreset::aneTailGpu,
};

std::string_view rawValue(TtsComputeUnitPreset preset);  // "default", "allAne", ...
std::string_view cliValue(TtsComputeUnitPreset preset);  // "default", "all-ane", ...
// Exact, case-sensitive.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view rawValue);
// Any of the accepted spellings after lower-casing, nothing trimmed.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view cliValue);
// The units every stage runs on, or none where the engine routes stages apart.
std::optional<platform::ComputeUnits> uniformUnits(TtsComputeUnitPreset preset);

}  // namespace sonavel
