#pragma once
// Optimal one-to-one assignment: the Hungarian method with row and column potentials on
// integer costs (ties to the lowest column), and a maximising form over double scores.
// Arguments that break the solver's limits are refused with std::invalid_argument.

#include <cstdint>
#include <span>
#include <vector>

namespace sonavel::HungarianAssignment {

// For each of the n rows, its column, minimising the total of the row-major n × n costs.
// Refuses a negative n, fewer than n·n costs, and costs of magnitude beyond 2^59, which
// would carry the potentials towards the method's infinity.
std::vector<std::int64_t> solve(std::span<const std::int64_t> costSquare, std::int64_t n);

// For each row its column, or −1, maximising the total score of the assigned cells; a
// non-finite score ranks below every finite one. Scores are compared in millionths.
// Refuses rows of unequal length and scaled costs beyond what solve() takes.
std::vector<std::int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores);

}  // namespace sonavel::HungarianAssignment
