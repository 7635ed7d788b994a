#pragma once
// CTC log-probability matrices (one row of natural-log token probabilities per frame) into
// text: best-path decoding, a prefix beam search that can weigh whole words with an ARPA
// bigram model, and the joining of token pieces ("▁" starts a word).

#include <optional>
#include <string>
#include <vector>

#include "platform/ml/multi-array.hpp"
#include "sonavel/shared/token-id-map.hpp"

namespace sonavel {

struct ARPALanguageModel;

using CtcLogProbMatrix = std::vector<std::vector<float>>;

// ln(e^a + e^b) in single precision; the other value when one is -infinity.
float logAddExp(float a, float b);

struct CtcBeam {
    std::vector<int> prefix;  // collapsed token ids: no blanks, no merged repeats
    float pBlank = 0;  // log probability of the alignments ending in a blank
    float pNonBlank = 0;  // log probability of the alignments ending in the last token
    float lmScore = 0;  // language-model contribution, weights and word bonuses included
    std::vector<std::string> wordPieces;  // pieces of the word under construction
    std::optional<std::string> prevWord;  // the last completed word

    float totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
    float total() const { return totalAcoustic() + lmScore; }
    std::optional<int> lastToken() const {
        if (prefix.empty()) return std::nullopt;
        return prefix.back();
    }
};

// The pieces of the ids (ids without a piece dropped) joined, "▁" as spaces, trimmed of
// blanks at both ends.
std::string decodeCtcTokenIds(const std::vector<int>& ids, const TokenIdMap& vocabulary);

// Argmax per frame (the lowest id on a tie); blanks and repeats collapse, empty rows are
// skipped.
std::string ctcGreedyDecode(const CtcLogProbMatrix& logProbs, const TokenIdMap& vocabulary, int blankId);
// The same over an array of shape [1, T, V], read through its strides.
std::string ctcGreedyDecode(const platform::MultiArray& logProbs, const TokenIdMap& vocabulary, int blankId);

// Prefix beam search keeping beamWidth beams and trying the tokenCandidates best tokens
// per frame. With a language model each completed word adds wordBonus + lmWeight × its
// score after the previous word.
std::string ctcBeamSearch(const CtcLogProbMatrix& logProbs, const TokenIdMap& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates);
std::string ctcBeamSearch(const platform::MultiArray& logProbs, const TokenIdMap& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);

// The rows of an array of shape [1, T, V], read through its strides. Throws
// std::invalid_argument for another rank or a leading dimension other than 1.
CtcLogProbMatrix ctcRows(const platform::MultiArray& logProbs);

}  // namespace sonavel
