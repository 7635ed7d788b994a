/*
 * Maps each small model to its canonical name, its folder in the repository and its default voice,
 * and turns text back into a model. The canonical name is the base of the rest: exact lookup
 * compares against it, the loose lookup tries it before the aliases, and most folder paths are
 * built from it.
 */
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-model.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"

namespace sonavel {

std::string_view rawValue(PocketTtsSmallModel model) {
    switch (model) {
        case PocketTtsSmallModel::english18m: return "english_18m_2026-10";
        case PocketTtsSmallModel::english18mRefl: return "english_18m_refl_2026-10";
        case PocketTtsSmallModel::english7m: return "english_7m_2026-10";
        case PocketTtsSmallModel::english7mRefl: return "english_7m_refl_2026-10";
        case PocketTtsSmallModel::english2m: return "english_2m_2026-10";
        case PocketTtsSmallModel::english2mRefl: return "english_2m_refl_2026-10";
        case PocketTtsSmallModel::phonon31m: return "phonon-31m-en";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "";
}

std::optional<PocketTtsSmallModel> pocketTtsSmallModelFromRawValue(std::string_view text) {
    for (const auto model : allPocketTtsSmallModels)
        if (rawValue(model) == text) return model;
    return std::nullopt;
}

// Ignores case and accepts underscores for hyphens in aliases: "English_18M" becomes
// "english_18m", matches no canonical name, then finds the alias "english-18m". Unknown names give
// nullopt.
std::optional<PocketTtsSmallModel> pocketTtsSmallModelFromName(std::string_view name) {
    std::string lower = platform::lowercased(name);
    // Has to come before the replacement below, because canonical names such as
    // "english_7m_2026-10" contain underscores and would no longer match.
    if (const auto exact = pocketTtsSmallModelFromRawValue(lower)) return exact;
    std::replace(lower.begin(), lower.end(), '_', '-');
    using M = PocketTtsSmallModel;
    static const std::initializer_list<std::pair<std::string_view, M>> aliases{
        {"18m", M::english18m}, {"english-18m", M::english18m},
        {"18m-refl", M::english18mRefl}, {"english-18m-refl", M::english18mRefl},
        {"7m", M::english7m}, {"english-7m", M::english7m},
        {"7m-refl", M::english7mRefl}, {"english-7m-refl", M::english7mRefl},
        {"2m", M::english2m}, {"english-2m", M::english2m},
        {"2m-refl", M::english2mRefl}, {"english-2m-refl", M::english2mRefl},
        {"phonon", M::phonon31m}, {"phonon-31m", M::phonon31m}, {"phonon31m", M::phonon31m}, {"phonon-31m-en", M::phonon31m},
    };
    for (const auto& [alias, model] : aliases)
        if (alias == lower) return model;
    return std::nullopt;
}

// For example, english2m gives "v4/english_2m_2026-10"; phonon31m has a fixed path outside v4.
std::string repoSubdirectory(PocketTtsSmallModel model) {
    if (model == PocketTtsSmallModel::phonon31m) return "phonon/phonon-31m-en";
    return "v4/" + std::string(rawValue(model));
}

std::string_view defaultVoice(PocketTtsSmallModel model) {
    return model == PocketTtsSmallModel::phonon31m ? "default" : PocketTtsConstants::defaultVoice;
}

}  // namespace sonavel
