/*
 * Maps the prompt languages to codes and tokens through one table, and builds the decoder prompt
 * and the pause segmentation from fixed values. The enum value doubles as the table index, so a
 * lookup by language is direct, while a lookup by code scans the rows. makePrompt overwrites three
 * slots of the English template and leaves the other seven as they are.
 */
#include "sonavel/asr/canary/canary-config.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "sonavel/shared/asr-error.hpp"

namespace sonavel {
namespace {

struct LanguageEntry {
    CanaryLanguage language;
    std::string_view code;
    std::int32_t tokenId;
};

// Rows stand in the enum's declaration order because entry() indexes by enum value: english is 5,
// so it reads row 5, "en" with token 64. A row out of place would silently give another language's
// code and token. A new language needs the enum, this table and the array sizes of 25 changed
// together.
constexpr std::array<LanguageEntry, 25> languageTable = {{
    {CanaryLanguage::bulgarian, "bg", 46},  {CanaryLanguage::croatian, "hr", 58},   {CanaryLanguage::czech, "cs", 59},
    {CanaryLanguage::danish, "da", 60},     {CanaryLanguage::dutch, "nl", 62},      {CanaryLanguage::english, "en", 64},
    {CanaryLanguage::estonian, "et", 66},   {CanaryLanguage::finnish, "fi", 70},    {CanaryLanguage::french, "fr", 71},
    {CanaryLanguage::german, "de", 78},     {CanaryLanguage::greek, "el", 79},      {CanaryLanguage::hungarian, "hu", 89},
    {CanaryLanguage::italian, "it", 99},    {CanaryLanguage::latvian, "lv", 117},   {CanaryLanguage::lithuanian, "lt", 120},
    {CanaryLanguage::maltese, "mt", 127},   {CanaryLanguage::polish, "pl", 150},    {CanaryLanguage::portuguese, "pt", 151},
    {CanaryLanguage::romanian, "ro", 154},  {CanaryLanguage::russian, "ru", 157},   {CanaryLanguage::slovak, "sk", 167},
    {CanaryLanguage::slovenian, "sl", 168}, {CanaryLanguage::spanish, "es", 171},   {CanaryLanguage::swedish, "sv", 175},
    {CanaryLanguage::ukrainian, "uk", 192},
}};

const LanguageEntry& entry(CanaryLanguage language) { return languageTable[std::size_t(language)]; }

}  // namespace

const std::array<CanaryLanguage, 25>& allCanaryLanguages() {
    // Filled from the table on the first call; later calls return the same array.
    static const auto all = [] {
        std::array<CanaryLanguage, 25> languages{};
        for (std::size_t i = 0; i < languageTable.size(); ++i) languages[i] = languageTable[i].language;
        return languages;
    }();
    return all;
}

std::string_view rawValue(CanaryLanguage language) { return entry(language).code; }

std::int32_t tokenId(CanaryLanguage language) { return entry(language).tokenId; }

// The comparison is exact and case-sensitive, so "EN" or "en-US" gives none.
std::optional<CanaryLanguage> canaryLanguageFromRawValue(std::string_view text) {
    for (const auto& row : languageTable) {
        if (row.code == text) return row.language;
    }
    return std::nullopt;
}

namespace CanaryConfig {

CanaryPrompt makePrompt(CanaryLanguage source, CanaryLanguage target, bool pnc) {
    // Equal languages pass as plain transcription: German to German and German to English are
    // accepted, German to French throws.
    if (source != CanaryLanguage::english && target != CanaryLanguage::english && source != target) {
        throw ASRError::processingFailed(fmt::format(
            "canary-1b-v2 only supports translation to or from English; {}\u2192{} is not a trained task", rawValue(source),
            rawValue(target)));
    }
    CanaryPrompt prompt = promptEnTranscribePnc;
    prompt[promptSourceLangIndex] = tokenId(source);
    prompt[promptTargetLangIndex] = tokenId(target);
    // German to English without pnc gives {16053, 7, 4, 16, 78, 64, 6, 9, 11, 13}; with pnc, slot
    // 6 holds 5 instead.
    prompt[6] = pnc ? 5 : 6;
    return prompt;
}

VadSegmentationConfig vadSegmentation(double minSilence) {
    // Negating the comparison rejects NaN as well, which a plain test for less than zero would let
    // through.
    if (!(minSilence >= 0)) throw std::invalid_argument("The minimum silence must be zero or more seconds");
    VadSegmentationConfig config;
    config.minSpeechDuration = 0.15;
    config.minSilenceDuration = minSilence;
    // Speech gets no upper length here; CanaryManager decodes a stretch longer than one model
    // window in overlapping windows.
    config.maxSpeechDuration = std::numeric_limits<double>::infinity();
    config.speechPadding = 0.1;
    config.silenceThresholdForSplit = 0.3f;
    config.negativeThreshold = std::nullopt;
    config.negativeThresholdOffset = 0.15f;
    config.minSilenceAtMaxSpeech = 0.098;
    config.useMaxPossibleSilenceAtMaxSpeech = true;
    return config;
}

}  // namespace CanaryConfig

}  // namespace sonavel
