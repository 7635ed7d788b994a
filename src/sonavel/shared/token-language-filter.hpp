#pragma once
// Keeps a decoder's choice within the alphabet of a requested language.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavel {

enum class Script { latin, cyrillic, greek };

enum class Language {
    english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish,
    finnish, hungarian, estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian,
    croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian, greek,
};

// Every language, in declaration order.
const std::array<Language, 28>& allLanguages();
// The two-letter code ("en").
std::string_view languageCode(Language language);
// The language of an exact, case-sensitive two-letter code.
std::optional<Language> languageFromCode(std::string_view code);
Script scriptOf(Language language);

struct TokenLanguageFilter {
    struct Choice {
        int tokenId = 0;
        float probability = 0;  // share of the softmax over the whole top-K list
        bool operator==(const Choice&) const = default;
    };

    // Whether every scalar of the token, word markers aside, belongs to the script.
    // A token of markers only matches every script.
    static bool matches(std::string_view token, Script script);

    // The best-scoring candidate whose token matches the script, with its probability
    // among all K; nothing when no candidate is left.
    static std::optional<Choice> filterTopK(const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
                                            const std::unordered_map<int, std::string>& vocabulary, Script preferredScript);
};

}  // namespace sonavel
