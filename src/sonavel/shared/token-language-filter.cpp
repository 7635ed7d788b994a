/*
 * Decides by Unicode ranges whether a token fits a script, and uses that test to pick among a
 * decoder's top-K candidates. A constant table, indexed by the Language value, supplies each
 * language's code and script. The filter looks up each candidate's token, drops those that do not
 * fit, and takes the highest logit left. Its probability is then computed over the whole list,
 * including the dropped candidates, so a low value shows that the decoder favoured something else.
 */
#include "sonavel/shared/token-language-filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

struct LanguageEntry {
    Language language;
    std::string_view code;
    Script script;
};

// Rows must follow the declaration order of Language, because lookups use the enum value as the
// index. A new language needs its row at the same position and the array sizes raised.
constexpr std::array<LanguageEntry, 28> languageTable = {{
    {Language::english, "en", Script::latin},      {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},       {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},      {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},     {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},       {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},      {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},     {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},   {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},       {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},       {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},     {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},   {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},   {Language::greek, "el", Script::greek},
}};

const LanguageEntry& entry(Language language) { return languageTable[static_cast<std::size_t>(language)]; }

bool within(char32_t scalar, char32_t first, char32_t last) { return scalar >= first && scalar <= last; }

bool isAsciiLetter(char32_t scalar) { return within(scalar, U'A', U'Z') || within(scalar, U'a', U'z'); }

bool isAllowed(char32_t scalar, Script script) {
    // Currency symbols pass for every script, wherever their code points lie.
    if (platform::generalCategory(scalar) == platform::GeneralCategory::currencySymbol) return true;
    // Space, digits and ASCII punctuation are shared by the Cyrillic and Greek cases, while Latin
    // letters are not: "12," fits Cyrillic but "a1" does not.
    bool asciiNonLetter = within(scalar, 0x20, 0x7F) && !isAsciiLetter(scalar);
    switch (script) {
        case Script::latin:
            // Printable ASCII, the Latin supplement and extensions, combining accents and the
            // additional extended letters; the control codes from 0x80 to 0x9F stay out.
            return within(scalar, 0x20, 0x7F) || within(scalar, 0xA0, 0x24F) || within(scalar, 0x300, 0x36F) ||
                   within(scalar, 0x1E00, 0x1EFF);
        case Script::cyrillic: return within(scalar, 0x400, 0x4FF) || asciiNonLetter;
        case Script::greek: return within(scalar, 0x300, 0x3FF) || within(scalar, 0x1F00, 0x1FFF) || asciiNonLetter;
    }
    return false;
}

// The token's scalars without its word markers.
std::u32string unmarkedScalars(std::string_view token) {
    std::u32string scalars = platform::toScalars(token);
    // U+2581 marks word starts and belongs to none of the ranges, so leaving it in would make
    // every marked token fail.
    std::erase(scalars, U'\u2581');
    return scalars;
}

bool scalarsMatch(const std::u32string& scalars, Script script) {
    // An empty sequence gives true, which is why a token of markers alone matches.
    return std::all_of(scalars.begin(), scalars.end(), [script](char32_t scalar) { return isAllowed(scalar, script); });
}

}  // namespace

// Checks at compile time the order that entry() relies on; a misplaced row stops the build instead
// of returning another language's code.
static_assert(
    [] {
        for (std::size_t i = 0; i < languageTable.size(); ++i) {
            if (static_cast<std::size_t>(languageTable[i].language) != i) return false;
        }
        return true;
    }(),
    "one entry per language, in declaration order");

const std::array<Language, 28>& allLanguages() {
    static const auto languages = [] {
        std::array<Language, 28> all{};
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = languageTable[i].language;
        return all;
    }();
    return languages;
}

std::string_view languageCode(Language language) { return entry(language).code; }

std::optional<Language> languageFromCode(std::string_view code) {
    for (const auto& candidate : languageTable) {
        if (candidate.code == code) return candidate.language;
    }
    return std::nullopt;
}

Script scriptOf(Language language) { return entry(language).script; }

bool TokenLanguageFilter::matches(std::string_view token, Script script) {
    return scalarsMatch(unmarkedScalars(token), script);
}

std::optional<TokenLanguageFilter::Choice> TokenLanguageFilter::filterTopK(const std::vector<int>& topKIds,
                                                                          const std::vector<float>& topKLogits,
                                                                          const std::unordered_map<int, std::string>& vocabulary,
                                                                          Script preferredScript) {
    // Lists of unequal length are read only as far as the shorter one, so both indexes stay in
    // range.
    std::size_t count = std::min(topKIds.size(), topKLogits.size());
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < count; ++i) {
        auto token = vocabulary.find(topKIds[i]);
        // An id without a vocabulary entry cannot be chosen, but its logit still counts in the
        // probability below.
        if (token == vocabulary.end()) continue;
        auto scalars = unmarkedScalars(token->second);
        if (!scalars.empty() && !scalarsMatch(scalars, preferredScript)) continue;
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;  // ties keep the earlier one
    }
    if (!best) return std::nullopt;

    // Starts with probability 0, which is what the early returns below leave when no usable
    // softmax can be formed.
    Choice choice{topKIds[*best], 0};
    float largest = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < count; ++i) largest = std::max(largest, topKLogits[i]);
    // Not finite when every logit is negative infinity or one is positive infinity; subtracting it
    // would then give NaN.
    if (!std::isfinite(largest)) return choice;
    float sum = 0;
    // Subtracting the largest logit leaves the ratios unchanged and keeps each exponential at 1 or
    // below, so large logits cannot overflow.
    for (std::size_t i = 0; i < count; ++i) sum += std::exp(topKLogits[i] - largest);
    // Written as a negation so that a NaN sum, caused by a NaN logit, returns here too.
    if (!(sum > 0)) return choice;
    // For logits 2, 1 and 0 with the second chosen, this is 0.368 / 1.503, about 0.245.
    float probability = std::exp(topKLogits[*best] - largest) / sum;
    if (std::isnan(probability) || probability > 1) probability = 1;
    choice.probability = std::max(probability, 0.0f);
    return choice;
}

}  // namespace sonavel
