/*
 * Maps encoder precisions, prompt languages and model families to the strings and ids used to find
 * and prompt the models. One constexpr table holds each language's text and prompt id; the lookups
 * in both directions and the list of all languages read from it. UnifiedModelFamily builds its
 * names on its prefix and takes the prompt id from the same table, with an absent language
 * standing for the English family.
 */
#include "sonavel/asr/parakeet/unified/unified-model-family.hpp"

#include <algorithm>

namespace sonavel {

namespace {

struct LanguageEntry {
    NemotronUnifiedLanguage language;
    std::string_view rawValue;
    std::int64_t promptId;
};

using L = NemotronUnifiedLanguage;
// Rows have to stay in the order of the enumerators, because entry indexes by enum value: de has
// value 4 and so reads the fifth row, prompt id 9. A language added to the enum needs its row at
// the same position and a larger array size.
constexpr std::array<LanguageEntry, 26> languages = {{
    {L::automatic, "auto", 127}, {L::bg, "bg", 30}, {L::cs, "cs", 22}, {L::da, "da", 25}, {L::de, "de", 9},
    {L::el, "el", 21},           {L::en, "en", 0},  {L::es, "es", 3},  {L::et, "et", 60}, {L::fi, "fi", 26},
    {L::fr, "fr", 8},            {L::hr, "hr", 29}, {L::hu, "hu", 23}, {L::it, "it", 15}, {L::lt, "lt", 31},
    {L::lv, "lv", 61},           {L::mt, "mt", 102}, {L::nl, "nl", 16}, {L::pl, "pl", 17}, {L::pt, "pt", 13},
    {L::ro, "ro", 20},           {L::ru, "ru", 11}, {L::sk, "sk", 28}, {L::sl, "sl", 62}, {L::sv, "sv", 24},
    {L::uk, "uk", 19},
}};

const LanguageEntry& entry(NemotronUnifiedLanguage language) { return languages[static_cast<std::size_t>(language)]; }

}  // namespace

const std::array<UnifiedEncoderPrecision, 2>& allUnifiedEncoderPrecisions() {
    static constexpr std::array<UnifiedEncoderPrecision, 2> all = {UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16};
    return all;
}

std::string_view rawValue(UnifiedEncoderPrecision precision) {
    // Whatever is not int8 reads as "fp16", so a further precision would need its own branch here.
    return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromRawValue(std::string_view text) {
    for (auto precision : allUnifiedEncoderPrecisions()) {
        if (rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}

const std::array<NemotronUnifiedLanguage, 26>& allNemotronUnifiedLanguages() {
    // Built from the table on the first call and kept for the program's life, so the returned
    // reference stays valid.
    static const std::array<NemotronUnifiedLanguage, 26> all = [] {
        std::array<NemotronUnifiedLanguage, 26> cases{};
        std::transform(languages.begin(), languages.end(), cases.begin(), [](const auto& e) { return e.language; });
        return cases;
    }();
    return all;
}

std::string_view rawValue(NemotronUnifiedLanguage language) { return entry(language).rawValue; }

std::optional<NemotronUnifiedLanguage> nemotronUnifiedLanguageFromRawValue(std::string_view text) {
    // Compares the raw text exactly: "auto" finds automatic, while "automatic" and "EN" find
    // nothing.
    for (const auto& e : languages) {
        if (e.rawValue == text) return e.language;
    }
    return std::nullopt;
}

std::int64_t promptId(NemotronUnifiedLanguage language) { return entry(language).promptId; }

std::string UnifiedModelFamily::displayName() const {
    if (!language_) return "Parakeet Unified 0.6B";
    return "Nemotron Unified ASR 0.6B (" + std::string(rawValue(*language_)) + ")";
}

std::string UnifiedModelFamily::decoderFile() const { return prefix() + "_decoder.mlmodelc"; }

std::string UnifiedModelFamily::jointDecisionFile() const { return prefix() + "_joint_decision_single_step.mlmodelc"; }

std::optional<std::int64_t> UnifiedModelFamily::promptId() const {
    // None rather than 0, since 0 is a real prompt id, that of en.
    if (!language_) return std::nullopt;
    // The qualification is needed: inside the class the member promptId hides the free function of
    // that name.
    return sonavel::promptId(*language_);
}

std::string UnifiedModelFamily::offlineEncoderFile(UnifiedEncoderPrecision precision) const {
    // Only int8 is marked in the file name; fp16 is the plain one. The streaming names follow the
    // same convention.
    return prefix() + (precision == UnifiedEncoderPrecision::fp16 ? "_encoder.mlmodelc" : "_encoder_int8.mlmodelc");
}

std::string UnifiedModelFamily::streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) const {
    return prefix() + "_encoder_streaming_" + std::string(contextSuffix) +
           (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}

}  // namespace sonavel
