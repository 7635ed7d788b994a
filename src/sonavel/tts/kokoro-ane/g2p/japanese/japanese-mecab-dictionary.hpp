#pragma once
// A compiled MeCab dictionary (the published binary format) read from one folder: sys.dic
// and unk.dic (lexicons: a double-array trie over UTF-8 bytes, token records, feature texts),
// char.bin (character categories) and matrix.bin (connection costs). Every file is mapped,
// and checked against its own header and the matrix before any lookup, so that the lookups
// read in place without further checks. Immutable once built; readable from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/mapped-file.hpp"

namespace sonavel {

class JapaneseMecabDictionary {
public:
    // One token behind a matched key.
    struct Entry {
        std::int64_t byteLength = 0;  // of the key that matched
        std::int64_t leftID = 0;
        std::int64_t rightID = 0;
        std::int64_t cost = 0;
        std::int64_t featureOffset = 0;
        bool operator==(const Entry&) const = default;
    };

    // The first three columns of a feature text; a missing column or "*" reads as empty.
    struct Feature {
        std::string column1;
        std::string column2;
        std::string column3;
        bool operator==(const Feature&) const = default;
    };

    struct CharInfo {
        std::uint32_t categoryMask = 0;  // bit k: the character belongs to category k (18 bits)
        std::uint32_t defaultCategory = 0;
        std::uint32_t length = 0;  // how many characters an unknown word of it may span
        bool group = false;        // unknown words may take the whole run of the category
        bool invoke = false;       // unknown words are tried even where the lexicon matches
    };

    struct PrefixMatch {
        std::int64_t value = 0;   // low 8 bits: token count; the rest: the first token's index
        std::int64_t length = 0;  // bytes of the key
        bool operator==(const PrefixMatch&) const = default;
    };

    class Lexicon {
    public:
        // Read errors pass as platform::FileError; a file that fails its checks throws
        // KokoroAneError::modelNotLoaded.
        explicit Lexicon(const std::filesystem::path& file);

        // Every key that is a prefix of bytes[from...], shortest first.
        std::vector<PrefixMatch> commonPrefixSearch(std::span<const std::uint8_t> bytes, std::size_t from) const;
        std::vector<Entry> entries(std::span<const std::uint8_t> bytes, std::size_t from) const;
        std::vector<Entry> entries(std::string_view exactKey) const;
        // Three empty columns for an offset beyond the feature section.
        Feature feature(std::int64_t offset) const;

        std::int64_t leftSize() const { return leftSize_; }
        std::int64_t rightSize() const { return rightSize_; }
        std::int64_t tokenCount() const { return tokenCount_; }

    private:
        std::int32_t base(std::int64_t unit) const;
        std::uint32_t check(std::int64_t unit) const;

        platform::MappedFile data_;
        std::int64_t dartsOffset_ = 72;
        std::int64_t dartsUnits_ = 0;
        std::int64_t tokensOffset_ = 0;
        std::int64_t tokenCount_ = 0;
        std::int64_t featuresOffset_ = 0;
        std::int64_t featuresLength_ = 0;
        std::int64_t leftSize_ = 0;
        std::int64_t rightSize_ = 0;
    };

    explicit JapaneseMecabDictionary(const std::filesystem::path& directory);

    const Lexicon& system() const { return system_; }
    const Lexicon& unknown() const { return unknown_; }
    const std::vector<std::string>& categoryNames() const { return categoryNames_; }
    std::int64_t leftSize() const { return leftSize_; }
    std::int64_t rightSize() const { return rightSize_; }

    // Code points from U+FFFF up read as U+0000.
    CharInfo charInfo(char32_t codePoint) const;
    // The cost between a left word of right context id r and a right word of left context id l;
    // both must lie within the matrix.
    std::int64_t connectionCost(std::int64_t r, std::int64_t l) const;

    // Each throws KokoroAneError::modelNotLoaded with what is wrong.
    static void validateLexicon(std::span<const std::byte> data, std::string_view name);
    static void validateCharCategories(std::span<const std::byte> data);
    static void validateConnectionMatrix(std::span<const std::byte> data);
    // By file name: the two lexicons, char.bin and matrix.bin get their checks; any other
    // file only has to hold something. Read errors pass as platform::FileError.
    static void validateAsset(std::string_view name, const std::filesystem::path& file);

private:
    Lexicon system_;
    Lexicon unknown_;
    platform::MappedFile charData_;
    std::vector<std::string> categoryNames_;
    std::int64_t charMapOffset_ = 0;
    platform::MappedFile matrix_;
    std::int64_t leftSize_ = 0;
    std::int64_t rightSize_ = 0;
};

}  // namespace sonavel
