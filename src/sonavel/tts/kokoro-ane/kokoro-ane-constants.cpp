/*
 * Holds the voice lists and maps each language pack to its name, default voice, repository and
 * voices. The lists are built on first call and handed out by reference, so they live until the
 * program ends and callers need not copy them. The mappings are switches over the pack, and those
 * that must return something usable fall back to the English answer for a value outside the
 * enumerators. Parsing a pack's name runs the name mapping backwards, so the two cannot drift
 * apart.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"

#include <fmt/format.h>

namespace sonavel {

namespace KokoroAneConstants {

// The Spanish, French and Japanese names here are repeated by hand in the shorter lists below, so
// a change to one of those voices has to be made in both places.
const std::vector<std::string>& englishVoices() {
    static const std::vector<std::string> voices = {
        "af_alloy",   "af_aoede",   "af_bella",      "af_heart",     "af_jessica",  "af_kore",    "af_nicole",
        "af_nova",    "af_river",   "af_sarah",      "af_sky",       "am_adam",     "am_echo",    "am_eric",
        "am_fenrir",  "am_liam",    "am_michael",    "am_onyx",      "am_puck",     "am_santa",   "bf_alice",
        "bf_emma",    "bf_isabella", "bf_lily",      "bm_daniel",    "bm_fable",    "bm_george",  "bm_lewis",
        "ef_dora",    "em_alex",    "em_santa",      "ff_siwis",     "hf_alpha",    "hf_beta",    "hm_omega",
        "hm_psi",     "if_sara",    "im_nicola",     "jf_alpha",     "jf_gongitsune", "jf_nezumi", "jf_tebukuro",
        "jm_kumo",    "pf_dora",    "pm_alex",       "pm_santa",     "zf_xiaobei",  "zf_xiaoni",  "zf_xiaoxiao",
        "zf_xiaoyi",  "zm_yunjian", "zm_yunxi",      "zm_yunxia",    "zm_yunyang",
    };
    return voices;
}

const std::vector<std::string>& mandarinVoices() {
    // The lambda runs once, when the static is initialised, and yields 3 named voices, 55 zf and
    // 45 zm ones, 103 in all.
    static const std::vector<std::string> voices = [] {
        std::vector<std::string> names = {"af_maple", "af_sol", "bf_vale"};
        // This table and the next split the numbers 1 to 100 between them with no overlap, so a
        // number moved to one must leave the other.
        const int female[] = {1,  2,  3,  4,  5,  6,  7,  8,  17, 18, 19, 21, 22, 23, 24, 26, 27, 28, 32,
                              36, 38, 39, 40, 42, 43, 44, 46, 47, 48, 49, 51, 59, 60, 67, 70, 71, 72, 73,
                              74, 75, 76, 77, 78, 79, 83, 84, 85, 86, 87, 88, 90, 92, 93, 94, 99};
        const int male[] = {9,  10, 11, 12, 13, 14, 15, 16, 20, 25, 29, 30, 31, 33, 34, 35, 37, 41, 45, 50, 52, 53, 54,
                            55, 56, 57, 58, 61, 62, 63, 64, 65, 66, 68, 69, 80, 81, 82, 89, 91, 95, 96, 97, 98, 100};
        // Padding to three digits matters because the names are also file names: 1 becomes zf_001,
        // the Mandarin default voice, and 100 becomes zm_100 in the next loop.
        for (int number : female) names.push_back(fmt::format("zf_{:03}", number));
        for (int number : male) names.push_back(fmt::format("zm_{:03}", number));
        return names;
    }();
    return voices;
}

const std::vector<std::string>& japaneseVoices() {
    static const std::vector<std::string> voices = {"jf_alpha", "jf_gongitsune", "jf_nezumi", "jf_tebukuro", "jm_kumo"};
    return voices;
}

const std::vector<std::string>& spanishVoices() {
    static const std::vector<std::string> voices = {"ef_dora", "em_alex", "em_santa"};
    return voices;
}

const std::vector<std::string>& frenchVoices() {
    static const std::vector<std::string> voices = {"ff_siwis"};
    return voices;
}

}  // namespace KokoroAneConstants

std::string_view rawValue(KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::english: return "english";
        case KokoroAneVariant::mandarin: return "mandarin";
        case KokoroAneVariant::japanese: return "japanese";
        case KokoroAneVariant::spanish: return "spanish";
        case KokoroAneVariant::french: return "french";
    }
    // An empty view marks a value outside the enumerators; it equals none of the real names.
    return {};
}

// Tries each entry of allKokoroAneVariants, so a new pack must be added to that array as well as
// to rawValue before its name can be parsed. Unknown or differently cased text, such as "English",
// gives nullopt.
std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view raw) {
    for (auto variant : allKokoroAneVariants) {
        if (rawValue(variant) == raw) return variant;
    }
    return std::nullopt;
}

std::string_view defaultVoice(KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::english: return KokoroAneConstants::defaultVoice;
        case KokoroAneVariant::mandarin: return KokoroAneConstants::defaultVoiceMandarin;
        case KokoroAneVariant::japanese: return KokoroAneConstants::defaultVoiceJapanese;
        case KokoroAneVariant::spanish: return KokoroAneConstants::defaultVoiceSpanish;
        case KokoroAneVariant::french: return KokoroAneConstants::defaultVoiceFrench;
    }
    return KokoroAneConstants::defaultVoice;
}

Repo repo(KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::mandarin: return Repo::kokoroAneZh;
        case KokoroAneVariant::japanese: return Repo::kokoroAneJa;
        case KokoroAneVariant::english:
        case KokoroAneVariant::spanish:
        case KokoroAneVariant::french: return Repo::kokoroAne;
    }
    return Repo::kokoroAne;
}

// These are the same two packs that repo() sends to repositories of their own; the three packs
// sharing a repository have no such folder.
bool useVoicesSubdir(KokoroAneVariant variant) {
    return variant == KokoroAneVariant::mandarin || variant == KokoroAneVariant::japanese;
}

const std::vector<std::string>& knownVoices(KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::english: return KokoroAneConstants::englishVoices();
        case KokoroAneVariant::mandarin: return KokoroAneConstants::mandarinVoices();
        case KokoroAneVariant::japanese: return KokoroAneConstants::japaneseVoices();
        case KokoroAneVariant::spanish: return KokoroAneConstants::spanishVoices();
        case KokoroAneVariant::french: return KokoroAneConstants::frenchVoices();
    }
    return KokoroAneConstants::englishVoices();
}

std::string_view rawValue(KokoroAneVersion version) { return version == KokoroAneVersion::legacy ? "legacy" : "v3"; }

// Unlike the pack names, these strings are written out a second time here, so a new version needs
// a change in both functions.
std::optional<KokoroAneVersion> kokoroAneVersionFromRawValue(std::string_view raw) {
    if (raw == "legacy") return KokoroAneVersion::legacy;
    if (raw == "v3") return KokoroAneVersion::v3;
    return std::nullopt;
}

}  // namespace sonavel
