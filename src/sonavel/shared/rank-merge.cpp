/*
 * Rescans every adjacent pair after each join, since a join creates new neighbours. If only "a b"
 * has a rank, a b a b becomes ab a b, then ab ab.
 */
#include "sonavel/shared/rank-merge.hpp"

namespace sonavel {

void mergeLowestRankPairs(std::vector<std::string>& symbols, const PairRank& rankOf) {
    std::string key;
    while (symbols.size() >= 2) {
        std::optional<std::size_t> bestRank;
        std::size_t bestAt = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
            const auto rank = rankOf(key);
            // The strict comparison keeps the leftmost pair among equal ranks.
            if (rank && (!bestRank || *rank < *bestRank)) {
                bestRank = rank;
                bestAt = i;
            }
        }
        if (!bestRank) return;
        symbols[bestAt] += symbols[bestAt + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(bestAt) + 1);
    }
}

}  // namespace sonavel
