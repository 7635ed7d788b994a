/*
 * Turns per-frame token log probabilities into text, either by taking the best token of each frame
 * or by a beam search over collapsed prefixes. The search carries two acoustic sums per prefix,
 * split by whether the alignment ends in a blank, because a repeated token means something
 * different in each case. Language-model scores are kept apart from those sums and join them only
 * when beams are ranked. Both decoders end in decodeCtcTokenIds, and the array overloads first
 * copy their input into rows.
 */
#include "sonavel/asr/parakeet/ctc/ctc-decoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>

#include "platform/ml/multi-array-values.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/ctc/arpa-language-model.hpp"
#include "sonavel/shared/asr-constants.hpp"

namespace sonavel {
namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

std::string joined(const std::vector<std::string>& pieces) {
    std::string word;
    for (const std::string& piece : pieces) word += piece;
    return word;
}

}  // namespace

// Factoring out the larger value makes one exponential exactly 1, so very negative inputs do not
// both underflow to ln 0. For a = b = -1 the result is -1 + ln 2, about -0.307. The early returns
// also keep two infinities from being subtracted, which would give NaN.
float logAddExp(float a, float b) {
    if (a == negativeInfinity) return b;
    if (b == negativeInfinity) return a;
    float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

// Pieces are joined before marks are replaced, byte by byte except for the mark itself. "▁he",
// "llo", "▁you" become " hello you", and trimming removes the leading space.
std::string decodeCtcTokenIds(const std::vector<int>& ids, const TokenIdMap& vocabulary) {
    std::string text;
    for (int id : ids)
        if (auto piece = vocabulary.find(id); piece != vocabulary.end()) text += piece->second;
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    std::string spaced;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, mark.size(), mark) == 0) {
            spaced.push_back(' ');
            i += mark.size();
        } else {
            spaced.push_back(text[i++]);
        }
    }
    return platform::trimmingSpacesAndTabs(spaced);
}

CtcLogProbMatrix ctcRows(const platform::MultiArray& logProbs) {
    const auto& shape = logProbs.shape();
    if (shape.size() != 3 || shape[0] != 1) throw std::invalid_argument("CTC output must have shape [1, T, V]");
    const std::size_t frames = shape[1], width = shape[2];
    CtcLogProbMatrix rows(frames, std::vector<float>(width));
    for (std::size_t t = 0; t < frames; ++t) platform::readFloats(logProbs, rows[t], t * width);
    return rows;
}

std::string ctcGreedyDecode(const CtcLogProbMatrix& logProbs, const TokenIdMap& vocabulary, int blankId) {
    std::vector<int> ids;
    std::optional<int> previous;
    for (const auto& row : logProbs) {
        if (row.empty()) continue;
        // Only a strictly greater value moves the choice: the lowest id wins a tie, and a
        // row with nothing above -infinity gives id 0.
        int best = 0;
        float bestValue = negativeInfinity;
        for (std::size_t v = 0; v < row.size(); ++v) {
            if (row[v] > bestValue) {
                bestValue = row[v];
                best = static_cast<int>(v);
            }
        }
        if (best != blankId && best != previous) ids.push_back(best);
        // Blanks are remembered too, which is what lets a token occur twice in a row: 7, 7, blank,
        // 7 gives 7, 7, while 7, 7, 7 gives a single 7. A skipped empty row leaves previous as it
        // was.
        previous = best;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const platform::MultiArray& logProbs, const TokenIdMap& vocabulary, int blankId) {
    return ctcGreedyDecode(ctcRows(logProbs), vocabulary, blankId);
}

std::string ctcBeamSearch(const CtcLogProbMatrix& logProbs, const TokenIdMap& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
    if (logProbs.empty() || logProbs.front().empty()) return "";
    const std::size_t width = logProbs.front().size();
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;

    // Beams in a map by prefix, so that the order of visiting is fixed (by prefix).
    std::map<std::vector<int>, CtcBeam> beams;
    // The empty prefix starts as if it ended in a blank with probability 1 (ln 1 = 0); no
    // alignment ends in a token yet.
    beams.emplace(std::vector<int>{}, CtcBeam{{}, 0.0f, negativeInfinity, 0.0f, {}, std::nullopt});

    std::vector<int> order(width);
    for (const auto& row : logProbs) {
        const float blank = blankId >= 0 && static_cast<std::size_t>(blankId) < row.size() ? row[blankId] : negativeInfinity;
        // Candidate ids, best first; rows shorter than the first treat missing ids as absent.
        order.clear();
        for (std::size_t v = 0; v < std::min(width, row.size()); ++v)
            if (static_cast<int>(v) != blankId) order.push_back(static_cast<int>(v));
        // The stable sort keeps the lower id first among equal values, so the cut below is
        // deterministic.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return row[a] > row[b]; });
        if (order.size() > static_cast<std::size_t>(std::max(tokenCandidates, 0)))
            order.resize(static_cast<std::size_t>(std::max(tokenCandidates, 0)));

        std::map<std::vector<int>, CtcBeam> next;
        for (const auto& [prefix, beam] : beams) {
            // Acoustic sum only: lmScore is carried separately, so merging alignments never counts
            // it twice.
            const float total = logAddExp(beam.pBlank, beam.pNonBlank);
            // The entry may already exist: a shorter prefix sorts before its extensions, so [5]
            // may have created [5, 8] in next before the beam [5, 8] is visited. Only the blank
            // sum needs merging, since the language-model state follows from the prefix alone.
            if (auto it = next.find(prefix); it != next.end()) {
                it->second.pBlank = logAddExp(it->second.pBlank, blank + total);
            } else {
                next.emplace(prefix,
                             CtcBeam{prefix, blank + total, negativeInfinity, beam.lmScore, beam.wordPieces, beam.prevWord});
            }
            for (int k : order) {
                const float x = row[k];
                std::vector<std::string> pieces = beam.wordPieces;
                std::optional<std::string> prevWord = beam.prevWord;
                float delta = 0;
                if (lm != nullptr) {
                    auto found = vocabulary.find(k);
                    const std::string piece = found != vocabulary.end() ? found->second : std::string();
                    if (piece.starts_with(mark)) {
                        // A word is known to be complete only when a piece opening the next one
                        // arrives, so its score is added here, after the word before it. With no
                        // word under construction, as at the first token, nothing is scored.
                        std::string word = joined(beam.wordPieces);
                        if (!word.empty()) {
                            delta = wordBonus + lmWeight * lm->score(word, beam.prevWord);
                            prevWord = word;
                        }
                        // The mark is one character: what follows it starts the next word.
                        std::string rest = piece.substr(mark.size());
                        pieces = rest.empty() ? std::vector<std::string>{} : std::vector<std::string>{rest};
                    } else {
                        pieces.push_back(piece);
                    }
                }
                float received;
                // Repeating the last token has two readings. From [5] ending in 5, another 5
                // merges and the prefix stays [5]; from [5] ending in a blank, it is a new token
                // and gives [5, 5]. Hence each reading takes only its own sum. The lookup cannot
                // fail, as the blank step above has put prefix into next.
                if (!prefix.empty() && k == prefix.back()) {
                    auto& same = next.at(prefix);
                    same.pNonBlank = logAddExp(same.pNonBlank, beam.pNonBlank + x);
                    received = beam.pBlank + x;
                } else {
                    received = total + x;
                }
                std::vector<int> extended = prefix;
                extended.push_back(k);
                if (auto it = next.find(extended); it != next.end()) {
                    it->second.pNonBlank = logAddExp(it->second.pNonBlank, received);
                } else {
                    next.emplace(extended, CtcBeam{extended, negativeInfinity, received, beam.lmScore + delta,
                                                   std::move(pieces), std::move(prevWord)});
                }
            }
        }

        std::vector<CtcBeam*> ranked;
        ranked.reserve(next.size());
        for (auto& [prefix, beam] : next) ranked.push_back(&beam);
        // Ranking includes the language-model score of completed words, but not yet that of the
        // word under construction. Ties keep prefix order. The pointers stay valid because next is
        // not changed while they are in use.
        std::stable_sort(ranked.begin(), ranked.end(), [](const CtcBeam* a, const CtcBeam* b) { return a->total() > b->total(); });
        std::map<std::vector<int>, CtcBeam> kept;
        for (std::size_t i = 0; i < ranked.size() && i < static_cast<std::size_t>(std::max(beamWidth, 0)); ++i)
            kept.emplace(ranked[i]->prefix, std::move(*ranked[i]));
        beams = std::move(kept);
    }

    if (lm != nullptr) {
        // No further piece will close the last word, so it is scored here, before the final
        // choice; this can change which beam wins.
        for (auto& [prefix, beam] : beams) {
            std::string word = joined(beam.wordPieces);
            if (!word.empty()) beam.lmScore += wordBonus + lmWeight * lm->score(word, beam.prevWord);
        }
    }
    const CtcBeam* best = nullptr;
    // Strictly greater, so the first prefix in map order wins a tie. A beamWidth of 0 or less
    // leaves no beams and gives empty text.
    for (const auto& [prefix, beam] : beams)
        if (best == nullptr || beam.total() > best->total()) best = &beam;
    return best == nullptr ? "" : decodeCtcTokenIds(best->prefix, vocabulary);
}

std::string ctcBeamSearch(const platform::MultiArray& logProbs, const TokenIdMap& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    return ctcBeamSearch(ctcRows(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace sonavel
