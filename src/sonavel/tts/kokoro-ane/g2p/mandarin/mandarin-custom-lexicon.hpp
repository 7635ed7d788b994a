#pragma once
// The user's Mandarin pronunciations: words mapped to pinyin syllables with tone digits or to
// bopomofo written out literally, read from a small text file ("重庆 chong2 qing4",
// "银行 @ㄧㄣ2 @ㄏㄤ2", "#" comments) or built in code, validated completely when built and
// read-only afterwards. Characters are user-perceived characters.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-pinyin-normalizer.hpp"

namespace sonavel {

struct MandarinCustomLexicon {
    struct Token {
        enum class Kind { syllable, bopomofo };
        Kind kind = Kind::syllable;
        MandarinPinyinNormalizer::Syllable syllable{};  // for a syllable token
        std::string bopomofo{};                         // for a bopomofo token, passed through as written

        static Token ofSyllable(MandarinPinyinNormalizer::Syllable syllable) { return {Kind::syllable, std::move(syllable), {}}; }
        static Token ofBopomofo(std::string text) { return {Kind::bopomofo, {}, std::move(text)}; }
        bool operator==(const Token&) const = default;
    };

    using Entries = std::map<std::string, std::vector<Token>, std::less<>>;
    using RawEntries = std::map<std::string, std::vector<std::string>, std::less<>>;

    struct Match {
        int length = 0;  // characters matched
        std::vector<Token> tokens;
        bool operator==(const Match&) const = default;
    };

    Entries entries;
    int maxKeyCharCount = 0;  // characters of the longest word; 0 without entries

    MandarinCustomLexicon() = default;
    // Takes the tokens as they are, without checks.
    explicit MandarinCustomLexicon(Entries entries);
    // Every failure throws KokoroAneError::inputProcessingFailed with its message; nothing of a
    // partly built lexicon is kept.
    static MandarinCustomLexicon fromRawEntries(const RawEntries& raw);
    static MandarinCustomLexicon parse(std::string_view text);
    // File errors pass unchanged.
    static MandarinCustomLexicon load(const std::filesystem::path& file);
    static const MandarinCustomLexicon& empty();

    std::size_t count() const { return entries.size(); }
    bool isEmpty() const { return entries.empty(); }
    // This lexicon's entries overlaid by other's.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;
    // The longest entry whose word is the characters from start on.
    std::optional<Match> longestMatch(const std::vector<std::string>& chars, std::size_t start) const;

    bool operator==(const MandarinCustomLexicon&) const = default;
};

}  // namespace sonavel
