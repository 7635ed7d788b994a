#pragma once
// The closed catalogue of small PocketTTS packs: identifiers, lenient names, the pack's
// sub-folder of the PocketTTS repository and its default voice.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonavel {

enum class PocketTtsSmallModel { english18m, english18mRefl, english7m, english7mRefl, english2m, english2mRefl, phonon31m };

inline constexpr std::array<PocketTtsSmallModel, 7> allPocketTtsSmallModels{
    PocketTtsSmallModel::english18m, PocketTtsSmallModel::english18mRefl, PocketTtsSmallModel::english7m,
    PocketTtsSmallModel::english7mRefl, PocketTtsSmallModel::english2m, PocketTtsSmallModel::english2mRefl,
    PocketTtsSmallModel::phonon31m,
};

// "english_18m_2026-10", ..., "phonon-31m-en".
std::string_view rawValue(PocketTtsSmallModel model);
// The exact raw value, letter case included.
std::optional<PocketTtsSmallModel> pocketTtsSmallModelFromRawValue(std::string_view rawValue);
// A caller's name: any letter case of a raw value, or a short alias ("7m-refl", "phonon")
// with "_" or "-" between its words.
std::optional<PocketTtsSmallModel> pocketTtsSmallModelFromName(std::string_view name);
// "v4/<raw value>" for the English packs, "phonon/phonon-31m-en" for phonon31m.
std::string repoSubdirectory(PocketTtsSmallModel model);
std::string_view defaultVoice(PocketTtsSmallModel model);

}  // namespace sonavel
