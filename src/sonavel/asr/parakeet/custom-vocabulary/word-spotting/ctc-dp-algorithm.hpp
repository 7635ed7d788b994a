#pragma once
// Word spotting on a CTC log-probability matrix: a max-product CTC forward pass over a
// keyword's blank-expanded symbols in which the keyword may start and end at any frame.
// Token id -1 is a wildcard: any one symbol, free on the frames it holds, not counted in
// the score's normaliser.

#include <span>
#include <vector>

namespace sonavel {

struct CtcSpot {
    float score = 0;  // log-probability sum over the span divided by the non-wildcard tokens
    int startFrame = 0;  // first frame of the keyword
    int endFrame = 0;  // one past the last frame spent on a keyword symbol
    bool operator==(const CtcSpot&) const = default;
};

struct CtcDPAlgorithm {
    static constexpr float NEG = -3.4028235e38f;  // an impossible score
    static constexpr float DEAD = -1.7014117e38f;  // at or below this a state is unreachable

    struct ExpandedSymbol {
        enum class Kind { token, blank, wildcard };
        Kind kind = Kind::blank;
        int id = 0;  // for a token
        bool operator==(const ExpandedSymbol&) const = default;
    };

    struct TerminalStates {
        // Entry i: the best path over frames 0 … i−1 ending in the keyword's last symbol
        // or the trailing blank; entry 0 belongs to no frame.
        std::vector<float> scores;
        std::vector<int> starts;
        std::vector<int> ends;
    };

    // [blank, s1, blank, …, sK, blank].
    static std::vector<ExpandedSymbol> buildExpandedSequence(const std::vector<int>& keywordTokens);
    static int nonWildcardCount(const std::vector<int>& keywordTokens);
    static TerminalStates terminalStates(std::span<const std::vector<float>> logProbs,
                                         const std::vector<int>& keywordTokens, int blankId);
    // Every local peak of the normalised terminal score at or above minScore (else the
    // best one if it reaches minScore), overlapping spots merged when asked.
    static std::vector<CtcSpot> ctcWordSpotMultiple(const std::vector<std::vector<float>>& logProbs,
                                                    const std::vector<int>& keywordTokens, float minScore,
                                                    bool mergeOverlap, int blankId);
    // The best occurrence inside frames [searchStartFrame, searchEndFrame); score −infinity
    // at (lo, lo) when no alignment fits.
    static CtcSpot ctcWordSpotConstrained(const std::vector<std::vector<float>>& logProbs,
                                          const std::vector<int>& keywordTokens, int searchStartFrame,
                                          int searchEndFrame, int blankId);
};

}  // namespace sonavel
