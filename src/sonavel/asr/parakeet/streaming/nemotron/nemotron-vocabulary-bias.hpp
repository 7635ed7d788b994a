#pragma once
// Custom vocabulary as a decoding bias: every term spelt as the vocabulary spells it
// (lower case, NFC, "▁" before each word but in CJK terms), a trie over those spellings
// and a map from pieces to token ids. Following the text emitted so far, it proposes
// candidates with a boost: tokens that can start a term, and tokens that continue a term
// whose beginning matches the end of the emitted text.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>


namespace sonavel {

struct CustomVocabularyTerm;

class NemotronVocabularyBias {
public:
    static constexpr float defaultBoost = 4.5f;  // logit bonus of a term without a usable weight
    static constexpr float weightCap = 6.0f;  // larger weights are rescoring values, not logit bonuses

    struct Entry {
        std::u32string pieceForm;
        float boost = 0;
    };
    struct Candidate {
        std::int64_t tokenId = 0;
        float boost = 0;
        bool operator==(const Candidate&) const = default;
    };

    // None when no term gives a usable surface. pieces: token id to vocabulary piece.
    static std::unique_ptr<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                        const std::map<std::int64_t, std::string>& pieces,
                                                        float defaultBoost);

    // Moves the match state on by the id's piece; ids without a piece change nothing.
    void observe(std::int64_t tokenId);
    void resetMatchState();
    // In ascending token id order; computed once per emitted piece.
    const std::vector<Candidate>& candidates();

    // The term's weight up to the cap, else the default boost.
    static float boost(const CustomVocabularyTerm& term, float defaultBoost);
    // The text and the aliases with at least 3 non-space characters (2 when CJK), none when
    // the boost is not above 0.
    static std::vector<std::string> usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost);
    static std::u32string pieceForm(std::string_view surface);
    using IdsByPiece = std::unordered_map<std::u32string, std::vector<std::int64_t>>;
    // Adds every token whose piece spells the entry's piece form on from offset, keeping the
    // highest boost per id; a one-letter word start never starts a term.
    static void accumulate(const Entry& entry, std::size_t offset, const IdsByPiece& idsByPiece,
                           std::map<std::int64_t, float>& into);

    const std::vector<Entry>& entries() const { return entries_; }

private:
    struct TrieNode {
        std::map<char32_t, std::size_t> children;  // index into nodes_
        std::vector<std::size_t> entryIndices;
    };

    NemotronVocabularyBias() = default;

    std::vector<Entry> entries_;
    std::vector<TrieNode> nodes_;  // nodes_[0] is the root
    std::map<std::int64_t, float> freshStartCandidates_;
    IdsByPiece idsByPiece_;
    std::unordered_map<std::int64_t, std::u32string> pieceById_;
    std::u32string tail_;
    std::size_t tailCap_ = 0;
    std::optional<std::vector<Candidate>> cached_;
};

}  // namespace sonavel
