/*
 * Checks that the stitcher's slot alignment finds which merged slot each window slot belongs to.
 * Both arrays hold one row per frame and one column per slot, and the answer lists a merged slot
 * for each window slot. Hand-made cases pin exact maps, including ties and input that cannot be
 * scored. Random trials are then written to one text input, scored by a Python solver in a single
 * run, and read back in the same order.
 */
#include "sonavel/diarizer/sortformer/offline/sortformer-speaker-stitcher.hpp"

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel {
namespace {

using SortformerSpeakerStitcher::alignment;

TEST(SortformerSpeakerStitcherTest, FixedCases) {
    // Four slots active in different frames; the window has slots 0 and 1 exchanged.
    std::vector<float> global(8 * 4, 0.0f);
    // Frames 0 and 1 go to slot 0, frames 2 and 3 to slot 1, and so on; frame 7 writes index 31,
    // the last one.
    for (int f = 0; f < 8; ++f) global[std::size_t(f * 4 + f / 2)] = 0.9f;
    std::vector<float> swapped(global.size());
    for (int f = 0; f < 8; ++f) {
        // Exchanging two slots is its own inverse, so the expected map reads the same in either
        // direction.
        const int order[] = {1, 0, 2, 3};
        for (int s = 0; s < 4; ++s) swapped[std::size_t(f * 4 + order[s])] = global[std::size_t(f * 4 + s)];
    }
    // With global frame f one-hot on slot f, the score matrix is the window's rows; 0 2 1 and
    // 1 0 2 tie for the best total and the first in the enumeration wins.
    const std::vector<float> oneHot = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Both tied maps score 3: 0 2 1 takes rows 0, 2, 1 from columns 0, 1, 2, each holding a 1. The
    // identity scores only 2, so this case cannot pass by falling back to it.
    const std::vector<float> tied = {1, 1, 0, 1, 0, 1, 0, 1, 1};
    const std::vector<float> zeros(8 * 4, 0.0f);

    struct Case {
        const char* name;
        std::vector<float> global, window;
        std::int64_t frames, speakers;
        std::vector<std::int64_t> expected;
    };
    // Identity is the answer whenever nothing can be scored: 9 frames of 4 slots would need 36
    // values, but the arrays hold 32.
    const std::vector<Case> cases = {
        {"slots 0 and 1 exchanged", global, swapped, 8, 4, {1, 0, 2, 3}},
        {"nobody speaking in the merged overlap", zeros, swapped, 8, 4, {0, 1, 2, 3}},
        {"ties go to the first assignment", oneHot, tied, 3, 3, {0, 2, 1}},
        {"no frames", global, swapped, 0, 4, {0, 1, 2, 3}},
        {"no slots", global, swapped, 8, 0, {}},
        {"arrays shorter than frames x slots", global, swapped, 9, 4, {0, 1, 2, 3}},
        {"one slot", {0.2f, 0.7f}, {0.9f, 0.1f}, 2, 1, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(alignment(c.global, c.window, c.frames, c.speakers), c.expected);
    }
}

// Against scipy's assignment solver (maximising) on the same dot-product scores: the chosen
// map reaches the best total, and is a permutation.
TEST(SortformerSpeakerStitcherTest, ReachesTheBestTotalOfAnAssignmentSolver) {
    std::mt19937 random(52);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    struct Trial {
        std::int64_t frames, speakers;
        std::vector<float> global, window;
        std::vector<std::int64_t> map;
    };
    std::vector<Trial> trials;
    std::ostringstream input;
    // Nine significant digits are enough to restore any float exactly, so Python scores the same
    // values.
    input.precision(9);
    // This count must match the loop below, because the script reads exactly that many lines.
    input << 30 << "\n";
    for (int t = 0; t < 30; ++t) {
        // Gives 5 to 44 frames and 2 to 5 slots.
        Trial trial{std::int64_t(5 + random() % 40), std::int64_t(2 + t % 4), {}, {}, {}};
        const auto values = std::size_t(trial.frames * trial.speakers);
        for (std::size_t i = 0; i < values; ++i) {
            // Sparse merged activity, as silence leaves many exact zeros.
            trial.global.push_back(unit(random) < 0.3f ? 0.0f : unit(random));
            trial.window.push_back(unit(random));
        }
        trial.map = alignment(trial.global, trial.window, trial.frames, trial.speakers);
        input << trial.frames << " " << trial.speakers;
        for (float v : trial.global) input << " " << v;
        for (float v : trial.window) input << " " << v;
        for (auto m : trial.map) input << " " << m;
        input << "\n";
        trials.push_back(std::move(trial));
    }
    const char* oracle = R"PY(
import sys
import numpy as np
from scipy.optimize import linear_sum_assignment
lines = sys.stdin.read().split("\n")
for line in lines[1:1 + int(lines[0])]:
    v = line.split()
    f, n = int(v[0]), int(v[1])
    g = np.array(v[2:2 + f * n], dtype=np.float64).reshape(f, n)
    w = np.array(v[2 + f * n:2 + 2 * f * n], dtype=np.float64).reshape(f, n)
    m = [int(x) for x in v[2 + 2 * f * n:]]
    a = g.T @ w  # a[j, k]: merged slot j against window slot k
    r, c = linear_sum_assignment(a, maximize=True)
    ours = sum(a[m[k], k] for k in range(n))
    print(repr(float(a[r, c].sum())), repr(float(ours)), int(sorted(m) == list(range(n))))
)PY";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input.str());
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream output(result.output);
    for (std::size_t t = 0; t < trials.size(); ++t) {
        SCOPED_TRACE(t);
        double best = 0, ours = 0;
        int isPermutation = 0;
        ASSERT_TRUE(output >> best >> ours >> isPermutation);
        EXPECT_EQ(isPermutation, 1);
        // Totals are compared rather than maps, since tied maps may differ; the tolerance grows
        // with the total, so a best of 12 allows 0.0012.
        EXPECT_NEAR(ours, best, 1e-4 * std::max(1.0, best));
    }
}

}  // namespace
}  // namespace sonavel
