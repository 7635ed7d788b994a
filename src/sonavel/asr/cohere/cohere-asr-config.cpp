/*
 * Keeps the supported languages in one constant table and answers lookups from it, by enumerator
 * or by code. promptSequence combines a language's token id with fixed special tokens to form the
 * decoder prompt. The error type at the end builds its message once, at construction, from a
 * prefix for the case and the caller's detail.
 */
#include "sonavel/asr/cohere/cohere-asr-config.hpp"

namespace sonavel {

namespace CohereAsrConfig {
namespace {

struct LanguageEntry {
    Language language;
    std::string_view code;
    std::string_view name;
    int tokenId;
};

constexpr std::array<LanguageEntry, 14> languageTable = {{
    {Language::english, "en", "English", 62},       {Language::french, "fr", "French", 69},
    {Language::german, "de", "German", 76},         {Language::spanish, "es", "Spanish", 169},
    {Language::italian, "it", "Italian", 97},       {Language::portuguese, "pt", "Portuguese", 149},
    {Language::dutch, "nl", "Dutch", 60},           {Language::polish, "pl", "Polish", 148},
    {Language::greek, "el", "Greek", 77},           {Language::arabic, "ar", "Arabic", 28},
    {Language::japanese, "ja", "Japanese", 98},     {Language::chinese, "zh", "Chinese", 50},
    {Language::vietnamese, "vi", "Vietnamese", 194}, {Language::korean, "ko", "Korean", 110},
}};

// The enumerator's value is the row index, so rows must stay in the order of the enumerators;
// operator[] does no range check.
const LanguageEntry& entry(Language language) { return languageTable[std::size_t(language)]; }

}  // namespace

const std::array<Language, 14>& allLanguages() {
    static const auto all = [] {
        std::array<Language, 14> languages{};
        for (std::size_t i = 0; i < languageTable.size(); ++i) languages[i] = languageTable[i].language;
        return languages;
    }();
    return all;
}

std::string_view rawValue(Language language) { return entry(language).code; }
std::string_view englishName(Language language) { return entry(language).name; }
int tokenId(Language language) { return entry(language).tokenId; }

// Compares with the code column only, exactly: "fr" gives French, while "FR" and "French" give
// none.
std::optional<Language> languageFromRawValue(std::string_view text) {
    for (const auto& row : languageTable) {
        if (row.code == text) return row.language;
    }
    return std::nullopt;
}

std::array<std::int32_t, 10> promptSequence(Language language) {
    using namespace SpecialTokens;
    const int id = tokenId(language);
    // The language id fills two neighbouring slots, the fifth and sixth: for French both hold 69.
    return {wordBoundary, startOfContext, startToken, emoUndefined, id, id, pnc, noitn, notimestamp, nodiarize};
}

}  // namespace CohereAsrConfig

namespace {

std::string_view prefix(CohereAsrError::Case errorCase) {
    switch (errorCase) {
        case CohereAsrError::Case::modelNotFound: return "Model not found: ";
        case CohereAsrError::Case::encodingFailed: return "Encoding failed: ";
        case CohereAsrError::Case::decodingFailed: return "Decoding failed: ";
        case CohereAsrError::Case::invalidInput: return "Invalid input: ";
        case CohereAsrError::Case::generationFailed: return "Generation failed: ";
    }
    return {};
}

}  // namespace

// description_ reads the member detail_ because the parameter has been moved from by then; detail_
// must therefore be declared before description_. For invalidInput with "empty" the text is
// "Invalid input: empty".
CohereAsrError::CohereAsrError(Case errorCase, std::string detail)
    : case_(errorCase), detail_(std::move(detail)), description_(std::string(prefix(errorCase)) + detail_) {}

}  // namespace sonavel
