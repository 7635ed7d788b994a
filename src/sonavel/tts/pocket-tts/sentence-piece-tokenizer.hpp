#pragma once
// The text tokenizer of a PocketTTS language pack: the pieces of its SentencePiece unigram model
// (read by the library), and text turned into ids by a Viterbi search for the best-scoring
// segmentation, with byte fallback and one unknown id per run of what no piece covers. A
// user-defined piece scores 0.1 for each of its UTF-8 bytes past the first. Pieces are looked
// up by their NFC form, so decomposed input matches a precomposed piece: text already in NFC
// walks a trie of the pieces' bytes, other text looks each span up normalised. Immutable once
// built; encode may run on any number of threads at once.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavel {

class SentencePieceTokenizer {
public:
    // Throws platform::SentencePieceModelError for a model the library refuses or a piece
    // that is not UTF-8; empty bytes are a model without pieces.
    explicit SentencePieceTokenizer(std::string_view modelData);

    // Spaces become "▁", one more in front; other white space is kept. Never fails.
    std::vector<int> encode(std::string_view text) const;

    std::size_t pieceCount() const { return scores_.size(); }
    std::optional<int> unknownId() const { return unknownId_; }
    float unknownScore() const { return unknownScore_; }

private:
    // The pieces' texts byte by byte: a node per prefix (the root is 0), the edges in one
    // open-addressed table keyed by node and byte.
    struct Trie {
        struct Edge {
            std::uint64_t key = empty;  // node << 8 | byte
            std::uint32_t child = 0;
        };
        static constexpr std::uint64_t empty = ~std::uint64_t{0};
        static constexpr std::uint32_t none = ~std::uint32_t{0};
        std::vector<int> ids;  // per node: the piece that ends there, or -1
        std::vector<Edge> edges;  // a power of two long, at most half full
        // The node after `byte` from `node`, or none.
        std::uint32_t child(std::uint32_t node, unsigned char byte) const {
            const std::uint64_t key = std::uint64_t{node} << 8 | byte;
            for (std::size_t slot = slotOf(key);; slot = (slot + 1) & (edges.size() - 1)) {
                if (edges[slot].key == key) return edges[slot].child;
                if (edges[slot].key == empty) return none;
            }
        }
        std::size_t slotOf(std::uint64_t key) const { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (edges.size() - 1); }
    };

    std::vector<int> viterbiDecode(std::string_view prepared) const;
    std::optional<int> lookup(std::string_view text, bool mayCompose) const;

    std::vector<float> scores_;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, int, TextHash, std::equal_to<>> pieceToId_;  // by NFC text
    Trie trie_;                                       // the keys of pieceToId_
    std::size_t maxPieceLength_ = 0;                  // in scalars
    std::array<int, 256> byteToId_{};                 // -1: no piece
    bool hasBytePieces_ = false;
    std::optional<int> unknownId_;
    float unknownScore_ = -10.0f;
};

}  // namespace sonavel
