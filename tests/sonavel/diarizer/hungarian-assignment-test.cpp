/*
 * Tests the two entry points of the assignment solver: solve, which minimises integer costs over a
 * square matrix, and maxScoreAssignment, which maximises real scores over a rectangular one. Small
 * fixed cases settle ties, empty input and non-finite scores, and a second group covers input that
 * must be refused. The last test draws random problems, sends them as text to a Python process
 * running scipy, and compares optimal totals.
 */
#include "sonavel/diarizer/hungarian-assignment.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel {
namespace {

using HungarianAssignment::maxScoreAssignment;
using HungarianAssignment::solve;

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(HungarianAssignmentTest, CasesOfThePart) {
    // Costs are stored row by row, and the result gives a column for each row. Here the picks cost
    // 1 + 2 + 2 = 5; taking the 0 in the middle row first would force a total of 6.
    EXPECT_EQ(solve(std::vector<std::int64_t>{4, 1, 3, 2, 0, 5, 3, 2, 2}, 3), (std::vector<std::int64_t>{1, 0, 2}));
    EXPECT_TRUE(solve(std::vector<std::int64_t>{}, 0).empty());
    struct Case {
        std::vector<std::vector<double>> scores;
        std::vector<std::int64_t> expected;
    };
    // The first case takes 0.9 + 0.7 = 1.6 over 0.1 + 0.8 = 0.9. Rows left without a column get
    // -1, as in the second case, where only the best of three rows wins the single column. In the
    // last case no score is finite, so all rank alike and the result is that of a tie; positive
    // infinity earns no preference.
    const Case cases[] = {
        {{{0.9, 0.1}, {0.8, 0.7}}, {0, 1}},
        {{{0.2}, {0.9}, {0.5}}, {-1, 0, -1}},
        {{{-inf, 0.5}, {0.4, 0.3}}, {1, 0}},
        {{{0.1, 0.9, 0.5}}, {1}},
        {{{1, 1}, {1, 1}}, {0, 1}},
        {{{}, {}}, {-1, -1}},
        {{}, {}},
        {{{std::nan(""), inf}, {inf, -inf}}, {0, 1}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(maxScoreAssignment(cases[i].scores), cases[i].expected);
    }
}

TEST(HungarianAssignmentTest, RefusesWhatItCannotSolve) {
    // Three costs cannot fill a 2 by 2 matrix. The cases below add a negative size, a cost too
    // large to work with, rows of unequal length and scores spread too widely; 1e15 is refused
    // while 1e11 still passes.
    EXPECT_THROW(solve(std::vector<std::int64_t>{1, 2, 3}, 2), std::invalid_argument);
    EXPECT_THROW(solve(std::vector<std::int64_t>{1}, -1), std::invalid_argument);
    EXPECT_THROW(solve(std::vector<std::int64_t>{std::int64_t{1} << 62}, 1), std::invalid_argument);
    EXPECT_THROW(maxScoreAssignment({{1.0, 2.0}, {1.0}}), std::invalid_argument);
    EXPECT_THROW(maxScoreAssignment({{1e300, -1e300}}), std::invalid_argument);
    EXPECT_THROW(maxScoreAssignment({{1e15, 0}}), std::invalid_argument);
    EXPECT_EQ(maxScoreAssignment({{1e11, 0}}), (std::vector<std::int64_t>{0}));
}

// scipy.optimize.linear_sum_assignment under Debian's interpreter: the optimal totals.
TEST(HungarianAssignmentTest, TotalsEqualScipys) {
    // A fixed seed repeats the same problems on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 generator(3);
    std::ostringstream input;
    struct Square {
        std::int64_t n;
        std::vector<std::int64_t> costs;
    };
    struct Scores {
        std::vector<std::vector<double>> rows;
    };
    std::vector<Square> squares;
    std::vector<Scores> rectangles;
    for (int trial = 0; trial < 40; ++trial) {
        const std::int64_t n = 1 + trial % 9;
        Square square{n, {}};
        // Odd trials allow negative costs down to -50. Each third trial caps costs at 5, which
        // produces many equal costs and so several optimal assignments.
        std::uniform_int_distribution<std::int64_t> cost(trial % 2 ? -50 : 0, trial % 3 ? 1000 : 5);
        for (std::int64_t k = 0; k < n * n; ++k) square.costs.push_back(cost(generator));
        squares.push_back(square);

        const int rows = 1 + int(generator() % 7), columns = 1 + int(generator() % 7);
        std::uniform_real_distribution<double> score(-3, 3);
        Scores rectangle;
        for (int i = 0; i < rows; ++i) {
            std::vector<double> row;
            for (int j = 0; j < columns; ++j) {
                const auto draw = generator() % 10;
                // About three draws in ten are non-finite, so the replacement rule is exercised
                // often. The others are rounded to six decimals.
                row.push_back(draw == 0 ? -inf : draw == 1 ? inf : draw == 2 ? std::nan("") : std::round(score(generator) * 1e6) / 1e6);
            }
            rectangle.rows.push_back(row);
        }
        rectangles.push_back(rectangle);
    }
    // The script reads a count, then one line per problem, squares before rectangles. It answers
    // with one total per line in that same order, so the reading loops below must keep it.
    input << squares.size() << "\n";
    for (const auto& square : squares) {
        input << square.n;
        for (auto c : square.costs) input << " " << c;
        input << "\n";
    }
    input << rectangles.size() << "\n";
    // Seventeen significant digits let a double survive the trip through text unchanged.
    input.precision(17);
    for (const auto& rectangle : rectangles) {
        input << rectangle.rows.size() << " " << rectangle.rows.front().size();
        for (const auto& row : rectangle.rows) {
            for (double s : row) input << " " << s;
        }
        input << "\n";
    }
    // Non-finite scores count as the smallest finite score minus 1, as the solver ranks them.
    const char* oracle = R"PY(
import sys
import numpy as np
from scipy.optimize import linear_sum_assignment
lines = sys.stdin.read().split("\n")
k = 0
count = int(lines[k]); k += 1
for _ in range(count):
    values = [int(x) for x in lines[k].split()]; k += 1
    n = values[0]
    cost = np.array(values[1:], dtype=np.int64).reshape(n, n)
    r, c = linear_sum_assignment(cost)
    print(int(cost[r, c].sum()))
count = int(lines[k]); k += 1
for _ in range(count):
    values = lines[k].split(); k += 1
    rows, columns = int(values[0]), int(values[1])
    s = np.array([float(x) for x in values[2:]]).reshape(rows, columns)
    finite = s[np.isfinite(s)]
    fill = finite.min() - 1 if finite.size else -1.0
    s = np.where(np.isfinite(s), s, fill)
    r, c = linear_sum_assignment(s, maximize=True)
    print(repr(float(s[r, c].sum())))
)PY";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input.str());
    // Stops here if the script failed, since its output would hold no totals to compare.
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream output(result.output);
    for (const auto& square : squares) {
        std::int64_t expected = 0;
        output >> expected;
        const auto assignment = solve(square.costs, square.n);
        std::int64_t total = 0;
        // Totals are compared instead of columns because ties allow different optimal answers. A
        // total alone could come from using a column twice, so each column is also checked to be
        // taken once.
        std::vector<bool> taken(std::size_t(square.n), false);
        for (std::int64_t i = 0; i < square.n; ++i) {
            ASSERT_GE(assignment[std::size_t(i)], 0);
            EXPECT_FALSE(taken[std::size_t(assignment[std::size_t(i)])]);
            taken[std::size_t(assignment[std::size_t(i)])] = true;
            total += square.costs[std::size_t(i * square.n + assignment[std::size_t(i)])];
        }
        EXPECT_EQ(total, expected);
    }
    for (const auto& rectangle : rectangles) {
        double expected = 0;
        output >> expected;
        double smallest = inf;
        for (const auto& row : rectangle.rows) {
            for (double s : row) {
                if (std::isfinite(s)) smallest = std::min(smallest, s);
            }
        }
        // Repeats the script's rule so both totals count non-finite scores alike: with a smallest
        // finite score of -2.5 the fill is -3.5, and with no finite score it is -1.
        const double fill = std::isfinite(smallest) ? smallest - 1 : -1;
        const auto assignment = maxScoreAssignment(rectangle.rows);
        double total = 0;
        std::size_t assigned = 0;
        std::vector<bool> taken(rectangle.rows.front().size(), false);
        for (std::size_t i = 0; i < rectangle.rows.size(); ++i) {
            // A negative entry marks a row without a column, which happens when rows outnumber
            // columns.
            if (assignment[i] < 0) continue;
            ++assigned;
            EXPECT_FALSE(taken[std::size_t(assignment[i])]);
            taken[std::size_t(assignment[i])] = true;
            const double s = rectangle.rows[i][std::size_t(assignment[i])];
            total += std::isfinite(s) ? s : fill;
        }
        // The smaller side must be used up completely: a 5 by 3 matrix gives 3 pairs, even if some
        // of them carry non-finite scores.
        EXPECT_EQ(assigned, std::min(rectangle.rows.size(), rectangle.rows.front().size()));
        // These are sums of doubles, so they are compared with a tolerance, unlike the integer
        // totals above.
        EXPECT_NEAR(total, expected, 1e-5);
    }
}

}  // namespace
}  // namespace sonavel
