/*
 * Solves one-to-one assignment by adding one row at a time and rerouting earlier matches along the
 * cheapest path. The score form turns scores into non-negative integer costs, pads them to a
 * square, calls the integer solver and drops the matches that fall on padding. Both validate their
 * input before solving, and neither keeps state between calls.
 */
#include "sonavel/diarizer/hungarian-assignment.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace sonavel::HungarianAssignment {

namespace {

constexpr std::int64_t infinity = (std::int64_t{1} << 61) - 1;
constexpr std::int64_t largestCost = std::int64_t{1} << 59;

}  // namespace

std::vector<std::int64_t> solve(std::span<const std::int64_t> costSquare, std::int64_t n) {
    if (n < 0) throw std::invalid_argument(fmt::format("assignment of a negative size {}", n));
    if (n == 0) return {};
    // Dividing the count by n avoids an overflowing product, and the cap on n keeps the later n *
    // n within 64 bits. Surplus costs are accepted and ignored.
    if (n > (std::int64_t{1} << 31) || std::int64_t(costSquare.size()) / n < n) {
        throw std::invalid_argument(fmt::format("{} costs for a {} × {} assignment", costSquare.size(), n, n));
    }
    for (std::int64_t i = 0; i < n * n; ++i) {
        if (costSquare[std::size_t(i)] > largestCost || costSquare[std::size_t(i)] < -largestCost) {
            throw std::invalid_argument(fmt::format("assignment cost {} is beyond the solver's range", costSquare[i]));
        }
    }
    const auto size = std::size_t(n) + 1;
    auto cost = [&](std::size_t row, std::size_t column) { return costSquare[row * std::size_t(n) + column]; };
    // Rows and columns count from 1 here, with 0 as a sentinel. u and v are the row and column
    // potentials, p[j] is the row matched to column j (0 when free), and way[j] is the column
    // before j on the path.
    std::vector<std::int64_t> u(size, 0), v(size, 0);
    std::vector<std::size_t> p(size, 0), way(size, 0);
    for (std::size_t i = 1; i < size; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::vector<std::int64_t> minv(size, infinity);
        std::vector<bool> used(size, false);
        // Each pass adds the cheapest reachable column to the tree and shifts the potentials by
        // delta, which keeps matched cells at reduced cost zero. It ends at a free column, which
        // must exist because only i - 1 columns are taken.
        do {
            used[j0] = true;
            const std::size_t i0 = p[j0];
            std::int64_t delta = infinity;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j < size; ++j) {
                if (used[j]) continue;
                const std::int64_t current = cost(i0 - 1, j - 1) - u[i0] - v[j];
                if (current < minv[j]) {
                    minv[j] = current;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (std::size_t j = 0; j < size; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks the path back to column 0, moving each row one column along. Since p[0] holds the
        // new row, the last step places it.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::int64_t> assignment(std::size_t(n), -1);
    for (std::size_t j = 1; j < size; ++j) {
        if (p[j] != 0) assignment[p[j] - 1] = std::int64_t(j) - 1;
    }
    return assignment;
}

std::vector<std::int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
    if (scores.empty()) return {};
    const std::size_t rows = scores.size();
    const std::size_t columns = scores.front().size();
    for (const auto& row : scores) {
        if (row.size() != columns) {
            throw std::invalid_argument(fmt::format("score rows of {} and {} columns", columns, row.size()));
        }
    }
    if (columns == 0) return std::vector<std::int64_t>(rows, -1);

    bool anyFinite = false;
    double best = 0, smallest = 0;
    for (const auto& row : scores) {
        for (double score : row) {
            if (!std::isfinite(score)) continue;
            best = anyFinite ? std::max(best, score) : score;
            smallest = anyFinite ? std::min(smallest, score) : score;
            anyFinite = true;
        }
    }
    if (!anyFinite) best = 0;
    // A non-finite cell is ranked last but not forbidden, so the result can still name it when
    // nothing better is left: a lone NaN score yields column 0.
    const double fill = anyFinite ? smallest - 1 : -1;

    const std::size_t n = std::max(rows, columns);
    // Padding cells cost 0. Every complete assignment uses the same number of them, so they do not
    // sway which real cells win.
    std::vector<std::int64_t> cost(n * n, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < columns; ++j) {
            const double score = std::isfinite(scores[i][j]) ? scores[i][j] : fill;
            // Scores {0.9, 0.1} and {0.8, 0.7} become costs {0, 800000} and {100000, 200000}. The
            // diagonal costs 200,000 against 900,000, so the result is {0, 1}.
            const double scaled = std::round((best - score) * 1'000'000.0);
            // The negated comparison is made before the cast, so an infinite or NaN value is
            // refused too rather than converted to an integer.
            if (!(scaled <= double(largestCost))) {
                throw std::invalid_argument(fmt::format("score {} lies too far below the best {} to assign", score, best));
            }
            cost[i * n + j] = static_cast<std::int64_t>(scaled);
        }
    }
    const auto assignment = solve(cost, std::int64_t(n));
    std::vector<std::int64_t> result(rows, -1);
    for (std::size_t i = 0; i < rows; ++i) {
        // A row matched to a padding column gets no real column and stays at -1, which happens
        // when there are more rows than columns.
        if (assignment[i] >= 0 && assignment[i] < std::int64_t(columns)) result[i] = assignment[i];
    }
    return result;
}

}  // namespace sonavel::HungarianAssignment
