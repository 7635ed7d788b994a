#pragma once
// The multilingual Chatterbox text tokenizer: byte-pair encoding over Unicode scalars after
// compatibility decomposition, with a language tag in front, every space written as
// "[SPACE]", bracketed special tokens cut out and the rest split into word and punctuation
// runs. Keys compare under canonical equivalence. Immutable once built; any thread may read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace platform {
class RegularExpression;
}

namespace sonavel {

class ChatterboxTokenizer {
public:
    struct AddedToken {
        std::string content;
        std::int64_t id = 0;
    };
    // A special token already resolved, or ordinary text still to split and merge.
    struct AddedSegment {
        std::int64_t id = 0;
        bool operator==(const AddedSegment&) const = default;
    };
    using Segment = std::variant<AddedSegment, std::string>;

    // Read errors and JSON syntax errors pass through; a file without the tokenizer's form
    // fails with ChatterboxError (malformedAsset).
    explicit ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonFile);
    ~ChatterboxTokenizer();
    ChatterboxTokenizer(ChatterboxTokenizer&&) noexcept;
    ChatterboxTokenizer& operator=(ChatterboxTokenizer&&) noexcept;

    std::vector<std::int64_t> encode(std::string_view text, std::string_view languageId) const;
    // Fails with ChatterboxError (malformedAsset) unless every id it can give is below embeddingRows.
    void validate(std::int64_t embeddingRows) const;
    // Prepares user text before encoding: capitalised, white space collapsed, punctuation
    // made plain, a sentence ender ensured.
    static std::string puncNorm(std::string_view text);

    std::vector<Segment> splitAddedTokens(std::string_view text) const;
    const std::vector<AddedToken>& addedTokens() const { return addedTokens_; }
    std::int64_t unkId() const { return unkId_; }

private:
    std::vector<std::int64_t> bpe(std::string_view match) const;

    std::unordered_map<std::string, std::int64_t> vocab_;  // NFC keys
    std::vector<std::pair<std::string, std::int64_t>> vocabEntries_;  // as read, in file order, for the id check
    std::vector<AddedToken> addedTokens_;                  // longest first; content as read
    std::vector<std::string> addedKeys_;                   // their NFC forms
    std::vector<std::size_t> addedLengths_;                // their lengths in characters
    std::unordered_map<std::string, std::size_t> mergeRank_;  // NFC "left right"
    std::int64_t unkId_ = 1;
    std::unique_ptr<platform::RegularExpression> splitRegex_;
};

}  // namespace sonavel
