#pragma once
// The merge loop of byte-pair encoders that join one pair at a time: each pass joins the
// one adjacent pair of lowest rank, the leftmost among equal ranks, and only that
// occurrence, until no adjacent pair has a rank.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sonavel {

// rankOf is asked for the key of a pair: the left symbol, one space, the right symbol.
using PairRank = std::function<std::optional<std::size_t>(const std::string& pairKey)>;

void mergeLowestRankPairs(std::vector<std::string>& symbols, const PairRank& rankOf);

}  // namespace sonavel
