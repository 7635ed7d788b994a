/*
 * Finds the most probable tag sequence for a run of characters and cuts it into words. Scores are
 * filled from left to right with the best predecessor remembered for each state, then the tags are
 * read back from the last character, and the words are collected in a final pass.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-jieba-hmm.hpp"

#include <limits>

#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

constexpr int begin = 0, middle = 1, end = 2, single = 3;
constexpr double negativeInfinity = -std::numeric_limits<double>::infinity();

// The states that may come before each state, in the order that decides ties.
constexpr int allowedPredecessors[4][2] = {{end, single}, {middle, begin}, {begin, middle}, {single, end}};

}  // namespace

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    const auto chars = platform::graphemeClusters(text);
    const std::size_t n = chars.size();
    if (n == 0) return {};
    if (n == 1) return {std::string(text)};

    const MandarinJiebaHmmTables::Row unknown{MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb,
                                              MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb};
    const auto emission = [&](std::string_view character) -> const MandarinJiebaHmmTables::Row& {
        const auto found = tables.emit.find(std::string(character));
        return found != tables.emit.end() ? found->second : unknown;
    };

    std::vector<std::array<double, 4>> score(n);
    std::vector<std::array<int, 4>> back(n);
    const auto& first = emission(chars[0]);
    for (int s = 0; s < 4; ++s) {
        // A word can only start with begin or single. Minus infinity keeps the other two states
        // from ever winning as predecessors of the second character.
        score[0][s] = (s == begin || s == single) ? tables.start[s] + first[s] : negativeInfinity;
        back[0][s] = s;
    }
    for (std::size_t t = 1; t < n; ++t) {
        const auto& e = emission(chars[t]);
        for (int s = 0; s < 4; ++s) {
            double best = negativeInfinity;
            int bestPrevious = allowedPredecessors[s][0];
            for (const int p : allowedPredecessors[s]) {
                // Log probabilities are added, not multiplied. In double, even long runs of
                // unknownCharLogProb stay finite, where a float sum would overflow at the second
                // one.
                const double candidate = e[s] + (score[t - 1][p] + tables.trans[p][s]);
                // The strict comparison keeps the predecessor listed first when two are equal.
                if (candidate > best) {
                    best = candidate;
                    bestPrevious = p;
                }
            }
            score[t][s] = best;
            back[t][s] = bestPrevious;
        }
    }

    std::vector<int> tags(n);
    // Text cannot stop inside a word, so only end and single compete for the last character, and
    // end wins a tie.
    tags[n - 1] = score[n - 1][end] >= score[n - 1][single] ? end : single;
    for (std::size_t t = n - 1; t >= 1; --t) tags[t - 1] = back[t][tags[t]];

    std::vector<std::string> words;
    std::size_t wordStart = 0;
    const auto wordOf = [&](std::size_t from, std::size_t to) {
        std::string word;
        for (std::size_t k = from; k <= to; ++k) word += chars[k];
        return word;
    };
    for (std::size_t k = 0; k < n; ++k) {
        // Tags begin, end, single over three characters give two words: the first two characters
        // together, then the third alone.
        if (tags[k] == end || tags[k] == single) {
            words.push_back(wordOf(wordStart, k));
            wordStart = k + 1;
        }
    }
    if (wordStart < n) words.push_back(wordOf(wordStart, n - 1));
    return words;
}

}  // namespace sonavel
