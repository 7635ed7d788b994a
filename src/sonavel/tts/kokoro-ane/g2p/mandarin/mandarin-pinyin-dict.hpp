#pragma once
// The Mandarin pronunciation dictionary: pinyin readings of single characters (by scalar
// value) and of phrases, read from "pinyin_single.bin" and "pinyin_phrases.bin". Both files
// are records back to back, little-endian, UTF-8 texts after their byte lengths:
//   single: u32 scalar, u8 count, count × (u8 length, reading)
//   phrase: u16 length, phrase, u8 count, count × (u8 length, reading)
// A later record replaces an earlier one for the same key.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonavel {

struct MandarinPinyinDict {
    // A record that ends early or holds text that is not UTF-8; the name says which part.
    class LoadError : public std::exception {
    public:
        explicit LoadError(std::string name);
        const std::string& name() const { return name_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        std::string name_;
        std::string description_;
    };

    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<std::uint32_t, std::vector<std::string>>;

    Phrases phrases;
    Singles singles;  // the first reading is the character's default
    int maxPhraseCharCount = 1;  // characters of the longest phrase, at least 1

    MandarinPinyinDict() = default;
    MandarinPinyinDict(Phrases phrases, Singles singles);

    // File errors (platform::FileReadError) pass unchanged; the phrases file is not read when
    // the characters file fails.
    static MandarinPinyinDict load(const std::filesystem::path& singlesFile, const std::filesystem::path& phrasesFile);
    static Singles parseSingles(std::span<const std::byte> data);
    static Phrases parsePhrases(std::span<const std::byte> data);
};

}  // namespace sonavel
