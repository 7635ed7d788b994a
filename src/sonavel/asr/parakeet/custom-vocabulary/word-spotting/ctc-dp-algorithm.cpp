/*
 * Finds where a token sequence best fits a matrix of per-frame log probabilities, by dynamic
 * programming over the frames and the blank-expanded symbols. terminalStates makes the forward
 * pass and records, for each number of frames consumed, the best finished path with its score and
 * span. One spotting function looks for local peaks in that table over the whole matrix, the other
 * for the single best end inside a window. Path scores are plain sums until those two divide them
 * by the number of non-wildcard tokens.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-dp-algorithm.hpp"

#include <algorithm>
#include <limits>

#include "sonavel/asr/parakeet/custom-vocabulary/context-biasing-constants.hpp"

namespace sonavel {
namespace {

using Symbol = CtcDPAlgorithm::ExpandedSymbol;
using Matrix = std::vector<std::vector<float>>;

// A token id outside the row gets NEG, which kills the path, while a blank id outside the row
// scores 0, so blanks cost nothing and the keyword can still be aligned.
float emission(const Symbol& symbol, const std::vector<float>& row, int blankId) {
    switch (symbol.kind) {
        case Symbol::Kind::token:
            return symbol.id >= 0 && static_cast<std::size_t>(symbol.id) < row.size() ? row[symbol.id]
                                                                                       : CtcDPAlgorithm::NEG;
        case Symbol::Kind::blank:
            return blankId >= 0 && static_cast<std::size_t>(blankId) < row.size() ? row[blankId] : 0.0f;
        case Symbol::Kind::wildcard: return 0.0f;
    }
    return 0.0f;
}

// A keyword symbol may skip the blank before it unless it repeats the symbol two back.
bool maySkip(const std::vector<Symbol>& symbols, std::size_t s) {
    // A blank may not skip, because the symbol it would jump over belongs to the keyword.
    if (s < 2 || symbols[s].kind == Symbol::Kind::blank) return false;
    const Symbol& before = symbols[s - 2];
    if (symbols[s].kind == Symbol::Kind::wildcard && before.kind == Symbol::Kind::wildcard) return false;
    // CTC collapses equal neighbours, so the tokens 7 7 need a blank between them; without it they
    // would read as a single 7.
    if (symbols[s].kind == Symbol::Kind::token && before.kind == Symbol::Kind::token && symbols[s].id == before.id)
        return false;
    return true;
}

}  // namespace

// K tokens give 2K + 1 symbols with the tokens at the odd indices: 5 followed by a wildcard
// becomes blank, 5, blank, wildcard, blank. The id stored for blanks and wildcards is a filler
// that emission does not read.
std::vector<Symbol> CtcDPAlgorithm::buildExpandedSequence(const std::vector<int>& keywordTokens) {
    std::vector<Symbol> symbols;
    symbols.reserve(2 * keywordTokens.size() + 1);
    symbols.push_back({Symbol::Kind::blank, 0});
    for (int token : keywordTokens) {
        if (token == ContextBiasingConstants::wildcardTokenId) symbols.push_back({Symbol::Kind::wildcard, 0});
        else symbols.push_back({Symbol::Kind::token, token});
        symbols.push_back({Symbol::Kind::blank, 0});
    }
    return symbols;
}

int CtcDPAlgorithm::nonWildcardCount(const std::vector<int>& keywordTokens) {
    return static_cast<int>(std::count_if(keywordTokens.begin(), keywordTokens.end(),
                                          [](int token) { return token != ContextBiasingConstants::wildcardTokenId; }));
}

CtcDPAlgorithm::TerminalStates CtcDPAlgorithm::terminalStates(std::span<const std::vector<float>> logProbs,
                                                               const std::vector<int>& keywordTokens, int blankId) {
    const std::size_t frames = logProbs.size();
    TerminalStates terminal{std::vector<float>(frames + 1, 0.0f), std::vector<int>(frames + 1, 0),
                            std::vector<int>(frames + 1, 0)};
    // Without tokens there would be one symbol, and count - 2 below would wrap around, being
    // unsigned.
    if (keywordTokens.empty()) return terminal;
    const std::vector<Symbol> symbols = buildExpandedSequence(keywordTokens);
    const std::size_t count = symbols.size();
    const std::size_t last = count - 2, trailing = count - 1;

    std::vector<float> alpha(count, NEG), nextAlpha(count);
    std::vector<int> start(count, 0), nextStart(count), end(count, 0), nextEnd(count);
    alpha[0] = 0;
    // No frame has been consumed yet, so entry 0 must not look like a finished keyword.
    terminal.scores[0] = NEG;

    for (std::size_t t = 0; t < frames; ++t) {
        const std::vector<float>& row = logProbs[t];
        // The leading blank stays at 0 instead of adding its emission, so frames before the
        // keyword are free and the keyword can start at any frame.
        nextAlpha[0] = 0;
        nextStart[0] = 0;
        nextEnd[0] = 0;
        for (std::size_t s = 1; s < count; ++s) {
            const float stay = alpha[s];
            const float advance = alpha[s - 1];
            const float skip = maySkip(symbols, s) ? alpha[s - 2] : NEG;
            // Ties go to stay, then advance, then skip.
            std::size_t from;
            if (stay < advance) from = advance < skip ? s - 2 : s - 1;
            else from = stay < skip ? s - 2 : s;
            const float chosen = alpha[from];
            // An impossible state is reset to NEG rather than extended, since adding NEG to NEG
            // would overflow to minus infinity. DEAD lies about halfway, so NEG plus ordinary log
            // probabilities still falls below it.
            if (chosen <= DEAD) {
                nextAlpha[s] = NEG;
                nextStart[s] = 0;
                nextEnd[s] = 0;
                continue;
            }
            nextAlpha[s] = chosen + emission(symbols[s], row, blankId);
            // The start is set once, when a path leaves the leading blank for the first symbol;
            // other moves inherit it. No move bypasses symbol 1, because a blank cannot skip.
            nextStart[s] = (s == 1 && from == 0) ? static_cast<int>(t) : start[from];
            // Blanks inherit the end, so trailing silence does not lengthen the span: a last token
            // in frame 6 followed by blanks in 7 and 8 leaves the end at 7.
            nextEnd[s] = symbols[s].kind == Symbol::Kind::blank ? end[from] : static_cast<int>(t + 1);
        }
        const std::size_t best = nextAlpha[last] >= nextAlpha[trailing] ? last : trailing;
        terminal.scores[t + 1] = nextAlpha[best];
        terminal.starts[t + 1] = nextStart[best];
        terminal.ends[t + 1] = nextEnd[best];
        // The swapped-out buffers hold old values, which is fine because the next frame writes
        // each index from 0 up before it is read.
        std::swap(alpha, nextAlpha);
        std::swap(start, nextStart);
        std::swap(end, nextEnd);
    }
    return terminal;
}

std::vector<CtcSpot> CtcDPAlgorithm::ctcWordSpotMultiple(const Matrix& logProbs, const std::vector<int>& keywordTokens,
                                                         float minScore, bool mergeOverlap, int blankId) {
    if (keywordTokens.empty() || logProbs.empty()) return {};
    const std::size_t frames = logProbs.size(), tokens = keywordTokens.size();
    // Each token needs at least one frame of its own.
    if (frames < tokens) return {};
    const TerminalStates terminal = terminalStates(logProbs, keywordTokens, blankId);
    // The lower limit of 1 avoids a division by zero for a keyword made only of wildcards.
    const float normaliser = static_cast<float>(std::max(nonWildcardCount(keywordTokens), 1));
    std::vector<float> normalised(frames + 1);
    for (std::size_t i = 0; i <= frames; ++i) normalised[i] = terminal.scores[i] / normaliser;

    std::vector<CtcSpot> spots;
    for (std::size_t i = tokens; i <= frames; ++i) {
        const float left = i > tokens ? normalised[i - 1] : NEG;
        const float right = i < frames ? normalised[i + 1] : NEG;
        // The left test allows equality and the right one does not, so a plateau yields one spot,
        // at its last index: for -3, -2, -2, -4 the second -2 is taken.
        if (left <= normalised[i] && right < normalised[i] && normalised[i] >= minScore)
            spots.push_back({normalised[i], terminal.starts[i], terminal.ends[i]});
    }
    if (spots.empty()) {
        std::size_t best = tokens;
        for (std::size_t i = tokens + 1; i <= frames; ++i)
            if (normalised[i] > normalised[best]) best = i;
        if (normalised[best] >= minScore) spots.push_back({normalised[best], terminal.starts[best], terminal.ends[best]});
    }
    if (!mergeOverlap) return spots;

    // The merge compares a spot only with the last one kept, so the spots must be in start order.
    std::stable_sort(spots.begin(), spots.end(),
                     [](const CtcSpot& a, const CtcSpot& b) { return a.startFrame < b.startFrame; });
    std::vector<CtcSpot> merged;
    for (const CtcSpot& spot : spots) {
        if (!merged.empty() && spot.startFrame <= merged.back().endFrame) {
            CtcSpot& kept = merged.back();
            // This must run before the score is updated. Spans 3 to 8 scoring -2 and 6 to 10
            // scoring -1 merge into 6 to 10 at -1; with the scores exchanged the result is 3 to 10
            // at -1.
            if (spot.score > kept.score) kept.startFrame = spot.startFrame;
            kept.score = std::max(kept.score, spot.score);
            kept.endFrame = std::max(kept.endFrame, spot.endFrame);
        } else {
            merged.push_back(spot);
        }
    }
    return merged;
}

CtcSpot CtcDPAlgorithm::ctcWordSpotConstrained(const Matrix& logProbs, const std::vector<int>& keywordTokens,
                                               int searchStartFrame, int searchEndFrame, int blankId) {
    const int frames = static_cast<int>(logProbs.size());
    const int lo = std::max(0, searchStartFrame);
    const int hi = std::min(searchEndFrame, frames);
    constexpr float none = -std::numeric_limits<float>::infinity();
    if (keywordTokens.empty() || lo >= hi) return {none, lo, lo};
    const int count = hi - lo;
    const int tokens = static_cast<int>(keywordTokens.size());
    if (count < tokens) return {none, lo, lo};
    const TerminalStates terminal =
        terminalStates(std::span(logProbs).subspan(static_cast<std::size_t>(lo), static_cast<std::size_t>(count)),
                       keywordTokens, blankId);
    std::size_t best = 0;
    float bestScore = NEG;
    for (int i = tokens; i <= count; ++i) {
        // The strict comparison keeps the earliest end when scores tie.
        if (terminal.scores[i] > bestScore) {
            bestScore = terminal.scores[i];
            best = static_cast<std::size_t>(i);
        }
    }
    const int normaliser = nonWildcardCount(keywordTokens);
    // A keyword made only of wildcards has nothing to divide by, so its plain sum is used.
    const float score = normaliser == 0 ? terminal.scores[best] : terminal.scores[best] / static_cast<float>(normaliser);
    // Spans are relative to the window and are shifted back to the full matrix: frames 4 to 9 in a
    // window starting at 100 become 104 to 109.
    return {score, lo + terminal.starts[best], lo + terminal.ends[best]};
}

}  // namespace sonavel
