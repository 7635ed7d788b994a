#pragma once
// The byte-level BPE of Chatterbox Nano, read from its three files (vocab.json, merges.txt,
// added_tokens.json). Case is kept and no language tag is added: text is cut at added
// tokens (recognised anywhere), split by the GPT-2 pattern, and each piece's bytes merge by
// rank; a merged symbol the vocabulary lacks is dropped. Immutable once built, so any thread
// may encode.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonavel/shared/byte-level-bpe-tokenizer.hpp"

namespace platform {
class RegularExpression;
}

namespace sonavel {

class ChatterboxNanoTokenizer {
public:
    struct AddedToken {
        std::string content;
        std::int32_t id = 0;
    };

    // The GPT-2 pre-tokenisation pattern (contractions in lower case only).
    static const std::string& splitPattern();

    // Throws ChatterboxError (malformedAsset) for a vocabulary or added-tokens file that is
    // no object of integer ids, and the file's read, UTF-8 or JSON error as it stands.
    ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL, const std::filesystem::path& mergesURL,
                            const std::filesystem::path& addedTokensURL);
    ~ChatterboxNanoTokenizer();
    ChatterboxNanoTokenizer(ChatterboxNanoTokenizer&&) noexcept;
    ChatterboxNanoTokenizer& operator=(ChatterboxNanoTokenizer&&) noexcept;

    std::vector<std::int32_t> encode(std::string_view text) const;
    // Throws ChatterboxError (malformedAsset) for the first vocabulary, then added-token, id
    // that is no row of a table of embeddingRows rows.
    void validate(std::int64_t embeddingRows) const;

    // User text made ready for encoding: a capital first letter, single spaces, plain
    // quotes and dashes, and a sentence ender; an empty text becomes a fixed sentence.
    static std::string puncNorm(std::string_view text);

    // Keys in canonical composition (NFC), so that equivalent spellings find one entry.
    const std::unordered_map<std::string, std::int32_t>& vocab() const { return vocab_; }
    // Longest content first, in characters.
    const std::vector<AddedToken>& addedTokens() const { return addedTokens_; }
    const ByteLevelBPE::MergeRanks& mergeRank() const { return mergeRank_; }

private:
    struct Segment {
        bool isAdded = false;
        std::int32_t id = 0;  // an added token's
        std::string text;     // otherwise
    };
    std::vector<Segment> splitAddedTokens(std::string_view text) const;

    std::unordered_map<std::string, std::int32_t> vocab_;
    std::vector<AddedToken> addedTokens_;
    // Each added token's characters in canonical composition, for matching at any position.
    std::vector<std::vector<std::string>> addedCharacters_;
    ByteLevelBPE::MergeRanks mergeRank_;
    std::unique_ptr<platform::RegularExpression> splitRegex_;
};

}  // namespace sonavel
