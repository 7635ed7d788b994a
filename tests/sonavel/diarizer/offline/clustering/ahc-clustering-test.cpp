/*
 * Tests the centroid linkage and the threshold clustering built on it against three references:
 * values worked out by hand, a brute-force search over cluster pairs, and scipy run in a Python
 * process. Most linkage checks go through linkageOf, which returns the raw merge rows; the
 * brute-force search writes rows of the same layout, so the two can be compared bit for bit. The
 * clustering tests pass unnormalised rows and compare labels, while the scipy test normalises the
 * rows itself before it looks at the merges. The random inputs come from fixed seeds.
 */
#include "sonavel/diarizer/offline/clustering/ahc-clustering.hpp"

#include <cmath>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "sonavel/diarizer/offline/clustering/fastcluster-wrapper.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Rows = std::vector<std::vector<double>>;

// Gives n - 1 rows of four values: the lower and higher cluster id, the distance and the member
// count. n must be at least 1, since n - 1 is unsigned. The -7 fill cannot be a real id, distance
// or count, so a slot left unwritten shows up in the comparison.
std::vector<double> linkageOf(const std::vector<double>& matrix, std::size_t n, std::size_t d) {
    std::vector<double> out(4 * (n - 1), -7.0);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(matrix.data(), n, d, out.data(), out.size()), 0);
    return out;
}

TEST(CentroidLinkageTest, FourPointsAndStatusCodes) {
    const std::vector<double> points = {0, 1, 3, 7};
    const auto rows = linkageOf(points, 4, 1);
    // Points 0 and 1 merge at distance 1 into cluster 4 with centroid 0.5; point 3 joins it at
    // 2.5, giving cluster 5 with centroid 4/3; point 7 comes last at 7 - 4/3. New clusters are
    // numbered from n upwards.
    const std::vector<double> expected = {0, 1, 1, 2, 2, 4, 2.5, 3, 3, 5, 7 - 4.0 / 3, 4};
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_DOUBLE_EQ(rows[i], expected[i]) << i;

    // Four points need 12 output values, so a stated size of 11 is refused, and the -7 fill proves
    // that nothing was written before the refusal.
    std::vector<double> out(12, -7.0);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), 4, 1, out.data(), 11), 3);
    EXPECT_EQ(out, std::vector<double>(12, -7.0));
    EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), 4, 0, out.data(), 12), 1);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(nullptr, 4, 1, out.data(), 12), 1);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), 4, 1, nullptr, 12), 1);
    // Zero or one point is a success with no merges, even with an output size of 0; zero columns
    // are accepted here although four points with zero columns are not.
    EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), 0, 0, out.data(), 0), 0);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), 1, 1, out.data(), 0), 0);
    // The output is also far too small for this count, so the expected 2 fixes which check comes
    // first. The four points could not back such a count, so it has to be refused before the rows
    // are read.
    EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), std::size_t{1} << 31, 1, out.data(), 12), 2);
    const std::vector<double> withNaN = {0, std::nan(""), 3};
    // Three points need 8 values, so the size is right and the NaN alone causes the failure.
    EXPECT_EQ(fastcluster_compute_centroid_linkage(withNaN.data(), 3, 1, out.data(), 8), 5);
    EXPECT_EQ(out, std::vector<double>(12, -7.0));
}

// The merges of n rows of d values by trying every pair of active clusters at each step, with
// plain sums over the columns: without ties, what the linkage must give to the last bit.
std::vector<double> closestPairMerges(const std::vector<double>& matrix, std::size_t n, std::size_t d) {
    // Merged centroids are appended and old rows stay, so an index into rows and members is also
    // the cluster id; only active shrinks.
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < n; ++i) rows.emplace_back(matrix.begin() + std::ptrdiff_t(i * d), matrix.begin() + std::ptrdiff_t((i + 1) * d));
    std::vector<double> members(n, 1.0);
    std::vector<std::size_t> active(n);
    for (std::size_t i = 0; i < n; ++i) active[i] = i;
    const auto squared = [&](std::size_t i, std::size_t j) {
        double sum = 0;
        for (std::size_t k = 0; k < d; ++k) sum += (rows[i][k] - rows[j][k]) * (rows[i][k] - rows[j][k]);
        return sum;
    };
    std::vector<double> expected;
    while (active.size() > 1) {
        std::size_t first = 0, second = 1;
        double closest = squared(active[0], active[1]);
        for (std::size_t x = 0; x < active.size(); ++x) {
            for (std::size_t y = x + 1; y < active.size(); ++y) {
                // The strict comparison keeps the first pair found on a tie, which the linkage
                // need not do; hence the bit-for-bit comparison holds only for data without ties.
                if (const double distance = squared(active[x], active[y]); distance < closest) closest = distance, first = x, second = y;
            }
        }
        const std::size_t a = active[first], b = active[second];
        std::vector<double> centroid(d);
        // Weighting by members gives the mean of all the original rows: centroid 0.5 of two points
        // and a point at 3 give (2 × 0.5 + 1 × 3) / 3 = 4/3. Regrouping this arithmetic could
        // change the last bits and break the exact comparisons.
        for (std::size_t k = 0; k < d; ++k) centroid[k] = (members[a] * rows[a][k] + members[b] * rows[b][k]) / (members[a] + members[b]);
        expected.insert(expected.end(), {double(std::min(a, b)), double(std::max(a, b)), std::sqrt(closest), members[a] + members[b]});
        rows.push_back(centroid);
        members.push_back(members[a] + members[b]);
        // second is always the larger position, so it goes first; erasing first before it would
        // shift it by one.
        active.erase(active.begin() + std::ptrdiff_t(second));
        active.erase(active.begin() + std::ptrdiff_t(first));
        active.push_back(rows.size() - 1);
    }
    return expected;
}

// Without ties, every step merges the closest pair of active clusters (the widths cover rows
// taken eight at a time and columns left over).
TEST(CentroidLinkageTest, MergesTheClosestPairWithTheSameSums) {
    std::mt19937 generator(7);
    std::normal_distribution<double> normal;
    for (const std::size_t d : {1u, 2u, 3u, 4u, 5u, 7u, 9u, 33u, 256u}) {
        // Spreads the row counts without a second loop: 5 columns give 3 + 185 % 90 = 8 rows, 2
        // columns give 77.
        const std::size_t n = 3 + (d * 37) % 90;
        SCOPED_TRACE(d);
        std::vector<double> matrix(n * d);
        for (double& v : matrix) v = normal(generator);
        EXPECT_EQ(linkageOf(matrix, n, d), closestPairMerges(matrix, n, d));
    }
}

// Wide rows are searched in single precision first; distances that agree there and differ
// only in double precision are settled by the double sums. Unit rows along the axes, moved a
// little each, are all about equally far apart; scaled up and down, the bounds still hold.
TEST(CentroidLinkageTest, NearTiesBeyondSinglePrecisionGoToTheDoubleSums) {
    struct Case {
        double scale, moved;
    };
    std::mt19937 generator(11);
    std::normal_distribution<double> normal;
    for (const Case c : {Case{1, 1e-9}, Case{1, 3e-8}, Case{1e6, 1e-9}, Case{1e-6, 1e-8}}) {
        SCOPED_TRACE(testing::Message() << c.scale << " moved " << c.moved);
        // n must stay at or below d, so that each row has an axis of its own.
        const std::size_t n = 40, d = 48;
        std::vector<double> matrix(n * d);
        for (std::size_t i = 0; i < n; ++i) {
            // Unmoved rows are at squared distance 2 from each other, and a cluster of m rows is
            // at 1 + 1/m from any other row, so after the first merge the remaining rows are
            // nearly tied again at each step. Moves around 1e-9 are far below the relative spacing
            // of float, about 1.2e-7.
            for (std::size_t k = 0; k < d; ++k) matrix[i * d + k] = c.scale * ((k == i ? 1.0 : 0.0) + c.moved * normal(generator));
        }
        EXPECT_EQ(linkageOf(matrix, n, d), closestPairMerges(matrix, n, d));
    }
}

TEST(AHCClusteringTest, SmallCasesAndThresholds) {
    const AHCClustering ahc;
    struct Case {
        const char* name;
        Rows rows;
        double threshold;
        std::vector<std::int64_t> expected;
        std::vector<std::string> log;
    };
    // Scaled to unit length, the first two rows coincide and the third lies at √2, about 1.41,
    // from them: above 0.5 and below 2, the largest distance two unit rows can have.
    const Rows pairAndOrthogonal = {{1, 0}, {2, 0}, {0, 1}};
    const Case cases[] = {
        {"nothing", {}, 0.5, {}, {}},
        {"one", {{1, 2}}, 0.5, {0}, {}},
        {"empty rows", {{}, {}, {}}, 0.5, {0, 0, 0}, {}},
        {"identical pair and an orthogonal row", pairAndOrthogonal, 0.5, {0, 0, 1}, {}},
        {"threshold 2 joins everything", pairAndOrthogonal, 2, {0, 0, 0}, {}},
        {"threshold 0 keeps identical rows", {{1, 0}, {1, 0.01}, {2, 0}}, 0, {0, 1, 0}, {}},
        {"threshold 3 is clamped", pairAndOrthogonal, 3, {0, 0, 0}, {"Clustering threshold 3.0 outside [0, 2]; clamping"}},
        {"NaN threshold disables merging", {{1, 0}, {1, 0.01}, {2, 0}}, std::nan(""), {0, 1, 0},
         {"Clustering threshold is NaN; disabling AHC merging"}},
        {"a NaN value", {{1, 0}, {std::nan(""), 0}, {2, 0}}, 0.5, {0, 1, 2}, {"fastcluster failed with status 5"}},
        {"ragged rows", {{1, 0}, {1}, {2, 0}}, 0.5, {0, 1, 2}, {"fastcluster failed with status 1"}},
        // Groups found as {3, 4}, {0}, {1, 2} are numbered by first occurrence.
        {"dense ids", {{0, 1}, {1, 0}, {1, 0}, {-1, 0}, {-1, 0}}, 0.1, {0, 1, 1, 2, 2}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps messages from carrying over; comparing the whole list
        // also fails on an unexpected message.
        testsupport::LogCapture capture;
        EXPECT_EQ(ahc.cluster(c.rows, c.threshold), c.expected);
        EXPECT_EQ(capture.messages("OfflineAHC"), c.log);
    }
    // A subtree under the threshold is one cluster even if a merge inside it lies above.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram({0, 1, 3.0, 2, 2, 3, 1.0, 3}, 3, 1.5),
              (std::vector<std::int64_t>{0, 0, 0}));
    // Here the top merge at 2.0 is above 1.5 as well, so all three rows separate. The ids are not
    // in order of first occurrence, unlike those from cluster: they fit a walk that takes the
    // second child first, reaching row 1, then row 0, then row 2.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram({0, 1, 3.0, 2, 2, 3, 2.0, 3}, 3, 1.5),
              (std::vector<std::int64_t>{1, 0, 2}));
}

// scipy's centroid linkage and fcluster on normalised random embeddings without ties.
TEST(AHCClusteringTest, AgreesWithScipy) {
    std::mt19937 generator(41);
    std::normal_distribution<double> normal;
    std::ostringstream input;
    // 17 significant digits bring a double back unchanged from text, so scipy works on the same
    // values.
    input.precision(17);
    std::vector<Rows> sets;
    // Large sets check the merges; small ones are more often free of centroid inversions,
    // where the cut can be held against fcluster.
    for (int trial = 0; trial < 40; ++trial) {
        // The first 12 sets have 5 to 104 rows, the others 4 to 10; the columns cycle through 3,
        // 23, 43 and 63.
        const std::size_t n = trial < 12 ? 5 + std::size_t(trial) * 9 : 4 + std::size_t(trial % 7),
                          d = 3 + std::size_t(trial % 4) * 20, speakers = 2 + trial % 4;
        Rows means;
        for (std::size_t s = 0; s < speakers; ++s) {
            std::vector<double> mean(d);
            for (double& v : mean) v = normal(generator);
            means.push_back(mean);
        }
        Rows rows;
        for (std::size_t i = 0; i < n; ++i) {
            auto row = means[i % speakers];
            for (double& v : row) v += 0.3 * normal(generator);
            rows.push_back(row);
        }
        sets.push_back(rows);
        // One line per set, the two sizes and then the values row by row, which is how the script
        // splits it.
        input << n << " " << d;
        for (const auto& row : rows) {
            for (double v : row) input << " " << v;
        }
        input << "\n";
    }
    // Reads one set per line and prints one JSON entry per set in the same order. An inversion is
    // a merge at a smaller distance than the one before it. Cuts are keyed by the threshold as
    // text, because JSON keys are strings.
    const char* oracle = R"PY(
import sys, json
import numpy as np
from scipy.cluster.hierarchy import linkage, fcluster
out = []
for line in sys.stdin.read().strip().split("\n"):
    values = line.split()
    n, d = int(values[0]), int(values[1])
    x = np.array([float(v) for v in values[2:]]).reshape(n, d)
    x = x / np.sqrt((x * x).sum(axis=1, keepdims=True))
    z = linkage(x, "centroid")
    inversions = bool(np.any(np.diff(z[:, 2]) < 0))
    cuts = {str(t): [int(c) for c in fcluster(z, t, "distance")] for t in (0.3, 0.7, 1.2)}
    out.append({"distances": sorted(float(v) for v in z[:, 2]), "sizes": [int(v) for v in z[:, 3]],
                "rowDistances": [float(v) for v in z[:, 2]], "inversions": inversions, "cuts": cuts})
print(json.dumps(out))
)PY";
    // Needs a Python with numpy and scipy; without them the script exits with an error and the
    // test fails here with its message.
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input.str());
    ASSERT_EQ(result.status, 0) << result.error;
    const auto expected = platform::JsonValue::parse(result.output).asArray();
    ASSERT_EQ(expected.size(), sets.size());
    const AHCClustering ahc;
    std::size_t withoutInversions = 0;
    for (std::size_t t = 0; t < sets.size(); ++t) {
        SCOPED_TRACE(t);
        const auto& rows = sets[t];
        const std::size_t n = rows.size(), d = rows.front().size();
        std::vector<double> matrix;
        for (const auto& row : rows) {
            double norm = 0;
            for (double v : row) norm += v * v;
            // linkageOf takes the matrix as it stands, so the rows get the same scaling to unit
            // length as in the script; an all-zero row would divide by zero.
            for (double v : row) matrix.push_back(v / std::sqrt(norm));
        }
        const auto mine = linkageOf(matrix, n, d);
        const auto& oracle = expected[t];
        const auto& rowDistances = oracle.at("rowDistances").asArray();
        const auto& sizes = oracle.at("sizes").asArray();
        const bool inversions = oracle.at("inversions").asBool();
        for (std::size_t s = 0; s + 1 < n; ++s) {
            if (!inversions) {
                // Row by row, the same merges.
                EXPECT_NEAR(mine[s * 4 + 2], rowDistances[s].asDouble(), 1e-9) << "row " << s;
                EXPECT_EQ(mine[s * 4 + 3], double(sizes[s].asInt64())) << "row " << s;
            }
        }
        if (inversions) {
            // scipy reorders rows by distance; the multiset of merge distances is the same.
            std::vector<double> distances;
            for (std::size_t s = 0; s + 1 < n; ++s) distances.push_back(mine[s * 4 + 2]);
            std::sort(distances.begin(), distances.end());
            const auto& sorted = oracle.at("distances").asArray();
            for (std::size_t s = 0; s < distances.size(); ++s) EXPECT_NEAR(distances[s], sorted[s].asDouble(), 1e-9);
            // The cut is not compared here: cluster keeps a subtree whole when its top merge is
            // under the threshold, even with a higher merge inside, and fcluster can split such a
            // subtree.
            continue;
        }
        ++withoutInversions;
        for (const auto& [threshold, labels] : oracle.at("cuts").asObject()) {
            SCOPED_TRACE(threshold);
            const auto ids = ahc.cluster(rows, std::stod(threshold));
            // The same partition: labels map one to one.
            std::map<std::int64_t, std::int64_t> forward, backward;
            for (std::size_t i = 0; i < n; ++i) {
                const std::int64_t theirs = labels.asArray()[i].asInt64();
                // try_emplace keeps the first pairing and returns it, so a later row that
                // disagrees fails. Both directions are needed: ids 0, 1 against labels 1, 1 pass
                // the forward check and fail only the backward one.
                EXPECT_EQ(forward.try_emplace(ids[i], theirs).first->second, theirs) << i;
                EXPECT_EQ(backward.try_emplace(theirs, ids[i]).first->second, ids[i]) << i;
            }
        }
    }
    // Guards against a run in which nearly every set has inversions and the cuts go almost
    // unchecked. A change to the seed or the set sizes can move this count.
    EXPECT_GE(withoutInversions, 5u);
}

}  // namespace
}  // namespace sonavel
