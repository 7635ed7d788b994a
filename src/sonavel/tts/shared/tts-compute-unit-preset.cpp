/*
 * Translates compute-unit presets to and from their names, and to the processors they stand for.
 * One static table holds the names, and both parsers search it by walking the list of presets, so
 * a new preset needs an enumerator, a list entry and a table row.
 */
#include "sonavel/tts/shared/tts-compute-unit-preset.hpp"

#include <initializer_list>

#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

struct PresetNames {
    std::string_view raw;
    std::string_view cli;
    std::initializer_list<std::string_view> spellings;
};

const PresetNames& namesOf(TtsComputeUnitPreset preset) {
    // Rows must follow the enumerators' order, because the preset's value is the index; a swapped
    // row would give a preset another's names.
    static const PresetNames names[] = {
        {"default", "default", {"default"}},
        {"allAne", "all-ane", {"all-ane", "ane", "neural-engine"}},
        {"cpuAndGpu", "cpu-and-gpu", {"cpu-and-gpu", "cpuandgpu", "gpu"}},
        {"cpuOnly", "cpu-only", {"cpu-only", "cpu", "cpuonly"}},
        {"aneTailGpu", "ane-tail-gpu", {"ane-tail-gpu", "anetailgpu", "m5"}},
    };
    return names[static_cast<int>(preset)];
}

}  // namespace

std::string_view rawValue(TtsComputeUnitPreset preset) { return namesOf(preset).raw; }
std::string_view cliValue(TtsComputeUnitPreset preset) { return namesOf(preset).cli; }

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw) {
    for (auto preset : allTtsComputeUnitPresets) {
        if (namesOf(preset).raw == raw) return preset;
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view cli) {
    // Only the input is lower-cased, so each spelling in the table must be lower-case already:
    // "ANE" becomes "ane" and finds allAne.
    const std::string lowered = platform::lowercased(cli);
    for (auto preset : allTtsComputeUnitPresets) {
        for (auto spelling : namesOf(preset).spellings) {
            if (spelling == lowered) return preset;
        }
    }
    return std::nullopt;
}

std::optional<platform::ComputeUnits> uniformUnits(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::allAne: return platform::ComputeUnits::cpuAndNeuralEngine;
        case TtsComputeUnitPreset::cpuAndGpu: return platform::ComputeUnits::cpuAndGPU;
        case TtsComputeUnitPreset::cpuOnly: return platform::ComputeUnits::cpuOnly;
        // These two have no single set of units, so the caller must choose them stage by stage.
        case TtsComputeUnitPreset::default_:
        case TtsComputeUnitPreset::aneTailGpu: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace sonavel
