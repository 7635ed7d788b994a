/*
 * Maps versions, variants and voices to their text identifiers and back, and to the repository
 * that holds each combination. The parsers compare against rawValue(), so each spelling is written
 * once and must match exactly, case included.
 */
#include "sonavel/tts/dadedid/dadedid-constants.hpp"

namespace sonavel {
namespace {

constexpr std::array<DadedidVoice, 1> versionOneVoices = {DadedidVoice::afHeart};
// dadedidVoiceFromRawValue() searches this list, so a voice missing here cannot be parsed from
// text.
constexpr std::array<DadedidVoice, 4> allVoices = {DadedidVoice::afHeart, DadedidVoice::bfIsabella, DadedidVoice::amPuck, DadedidVoice::bmFable};

}  // namespace

std::string_view rawValue(DadedidVersion version) { return version == DadedidVersion::v10 ? "1.0" : "1.2"; }
std::string_view rawValue(DadedidVariant variant) { return variant == DadedidVariant::int8 ? "int8" : "fp32"; }

std::string_view rawValue(DadedidVoice voice) {
    switch (voice) {
        case DadedidVoice::afHeart: return "af_heart";
        case DadedidVoice::bfIsabella: return "bf_isabella";
        case DadedidVoice::amPuck: return "am_puck";
        case DadedidVoice::bmFable: return "bm_fable";
    }
    // Reached only by a value outside the enumerators, for example one made by a cast.
    return {};
}

std::optional<DadedidVersion> dadedidVersionFromRawValue(std::string_view text) {
    for (const auto version : {DadedidVersion::v10, DadedidVersion::v12}) {
        if (rawValue(version) == text) return version;
    }
    return std::nullopt;
}

std::optional<DadedidVariant> dadedidVariantFromRawValue(std::string_view text) {
    for (const auto variant : {DadedidVariant::int8, DadedidVariant::fp32}) {
        if (rawValue(variant) == text) return variant;
    }
    return std::nullopt;
}

// Accepts a voice of either version; whether a version offers it is for voices() to tell.
std::optional<DadedidVoice> dadedidVoiceFromRawValue(std::string_view text) {
    for (const auto voice : allVoices) {
        if (rawValue(voice) == text) return voice;
    }
    return std::nullopt;
}

// The span views arrays with static storage, so it stays valid for the whole run.
std::span<const DadedidVoice> voices(DadedidVersion version) {
    if (version == DadedidVersion::v10) return versionOneVoices;
    return allVoices;
}

bool isBritish(DadedidVoice voice) { return rawValue(voice).starts_with('b'); }

// Gives 0 for afHeart up to 3 for bmFable, so reordering the enumerators changes the number.
int position(DadedidVoice voice) { return static_cast<int>(voice); }

Repo repo(DadedidVariant variant, DadedidVersion version) {
    if (version == DadedidVersion::v10) return variant == DadedidVariant::int8 ? Repo::dadedidInt8 : Repo::dadedidFp32;
    return variant == DadedidVariant::int8 ? Repo::dadedidV12Int8 : Repo::dadedidV12Fp32;
}

}  // namespace sonavel
