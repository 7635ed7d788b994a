/*
 * Maps a language to its raw name, repository folder, layer count, default temperature and cache
 * geometry, and turns optional compute-unit choices into concrete ones. The raw name is the hub:
 * parsing searches it, most folders are built from it and the layer count is read off its ending,
 * so changing one string affects all three. The functions keep no state.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"

#include <string>

namespace sonavel {

std::string_view rawValue(PocketTtsLanguage language) {
    switch (language) {
        case PocketTtsLanguage::english: return "english";
        case PocketTtsLanguage::english2026Apr: return "english_2026-04";
        case PocketTtsLanguage::french24L: return "french_24l";
        case PocketTtsLanguage::german: return "german";
        case PocketTtsLanguage::german24L: return "german_24l";
        case PocketTtsLanguage::italian: return "italian";
        case PocketTtsLanguage::italian24L: return "italian_24l";
        case PocketTtsLanguage::portuguese: return "portuguese";
        case PocketTtsLanguage::portuguese24L: return "portuguese_24l";
        case PocketTtsLanguage::spanish: return "spanish";
        case PocketTtsLanguage::spanish24L: return "spanish_24l";
    }
    // Every enumerator returns above, so only a value cast from outside the enumeration gets here.
    return "english";
}

std::optional<PocketTtsLanguage> pocketTtsLanguageFromRawValue(std::string_view text) {
    for (const auto language : allPocketTtsLanguages) {
        if (rawValue(language) == text) return language;
    }
    return std::nullopt;
}

std::string repoSubdirectory(PocketTtsLanguage language) {
    // The two English packs swapped folders when the newer one shipped.
    if (language == PocketTtsLanguage::english) return "v2.1/english_2026-10";
    if (language == PocketTtsLanguage::english2026Apr) return "v2.1/english";
    return "v2.1/" + std::string(rawValue(language));
}

// The suffix alone decides, so a new 24-layer language needs a raw value ending in "_24l" or it is
// sized for 6.
int transformerLayers(PocketTtsLanguage language) { return rawValue(language).ends_with("_24l") ? 24 : 6; }

bool isEnglish(PocketTtsLanguage language) { return language == PocketTtsLanguage::english || language == PocketTtsLanguage::english2026Apr; }

float defaultTemperature(PocketTtsLanguage language) { return language == PocketTtsLanguage::english ? 0.3f : 0.7f; }

// Only the layer count depends on the language; the other dimensions keep the struct's defaults.
PocketTtsCacheGeometry PocketTtsCacheGeometry::production(PocketTtsLanguage language) {
    PocketTtsCacheGeometry geometry;
    geometry.layers = transformerLayers(language);
    return geometry;
}

PocketTtsComputeUnits PocketTtsComputeUnits::avoidNeuralEngine() {
    // Filled by position, so reordering the struct's fields would move cpuOnly from the Mimi
    // decoder to another model.
    return {Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuOnly, Units::cpuAndGPU};
}

PocketTtsComputeUnits PocketTtsComputeUnits::uniform(Units units) { return {units, units, units, units, units}; }

// An explicit choice wins over the placement, which sways only the flow model's default.
PocketTtsComputeUnits::Resolved PocketTtsComputeUnits::resolved(PocketTtsModelPlacement placement) const {
    return {conditioner.value_or(Units::all), flowLM.value_or(placement == PocketTtsModelPlacement::ane ? Units::cpuAndNeuralEngine : Units::all),
            flowDecoder.value_or(Units::all), mimiDecoder.value_or(Units::cpuOnly)};
}

std::string pocketTtsLabel(platform::ComputeUnits units) { return platform::computeUnitsText(units); }

}  // namespace sonavel
