#pragma once
// The text tokenizer of a PocketTTS language pack: the pieces of its SentencePiece unigram model
// (read by the library), and text turned into ids by a Viterbi search for the best-scoring
// segmentation, with byte fallback and one unknown id per run of what no piece covers. Pieces
// are looked up by their NFC form, so decomposed input matches a precomposed piece. Immutable
// once built; encode may run on any number of threads at once.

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
    std::vector<int> viterbiDecode(std::string_view prepared) const;
    std::optional<int> lookup(std::string_view text, bool mayCompose) const;

    std::vector<float> scores_;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, int, TextHash, std::equal_to<>> pieceToId_;  // by NFC text
    std::size_t maxPieceLength_ = 0;                  // in scalars
    std::array<int, 256> byteToId_{};                 // -1: no piece
    bool hasBytePieces_ = false;
    std::optional<int> unknownId_;
    float unknownScore_ = -10.0f;
};

}  // namespace sonavel
