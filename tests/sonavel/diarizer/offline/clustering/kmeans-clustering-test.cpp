/*
 * Checks k-means clustering in three ways: generator values worked out by hand, degenerate counts
 * whose result is known in advance, and random jobs solved again by a Python script. The jobs
 * travel to Python as JSON on its standard input, and labels and centroids come back on its
 * standard output. Starting rows, refills of empty clusters and restarts all depend on the seed,
 * so both sides agree only if they draw the same numbers in the same order. The last test covers a
 * separate assignment function, which keeps embeddings of one window out of each other's clusters.
 */
#include "sonavel/diarizer/offline/clustering/kmeans-clustering.hpp"

#include <algorithm>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using namespace KMeansClustering;
using Rows = std::vector<std::vector<double>>;

// From state 0 the first step gives 0 * multiplier + increment, so the first value is the
// increment itself. Later values repeat that step on the previous value, with unsigned arithmetic
// wrapping at 2^64. A generator built from nullopt has to follow the one built from 0.
TEST(KMeansClusteringTest, TheGeneratorAndItsShuffle) {
    SeededRNG rng(0), same(std::nullopt);
    std::uint64_t expected = 1442695040888963407ULL;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rng.next(), expected);
        EXPECT_EQ(same.next(), expected);
        expected = expected * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    // The draw is the high half of the 128-bit product.
    SeededRNG bounded(0);
    // Here 1442695040888963407 * 5 is about 7.2e18, below 2^64, so the high half and therefore the
    // draw are 0. The cast has to come before the multiplication, or larger products would lose
    // the half that is wanted.
    EXPECT_EQ(bounded.next(5), std::uint64_t((static_cast<unsigned __int128>(1442695040888963407ULL) * 5) >> 64));

    // Shuffling 0 … 4 with seed 0 gives 0, 1, 3, 2, 4: k = 2 starts from rows 0 and 1.
    const Rows points = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {0.7, 0.7}};
    // With zero iterations the call returns its starting centroids and leaves every label at 0,
    // which makes the shuffle visible from outside. Rows 0 and 1 already have length 1, so
    // normalising does not change them and they can be compared exactly.
    const auto run = clusterWithCentroids(points, 2, 0, 0);
    EXPECT_EQ(run.clusters, std::vector<std::int64_t>(5, 0));
    ASSERT_EQ(run.centroids.size(), 2u);
    EXPECT_EQ(run.centroids[0], points[0]);
    EXPECT_EQ(run.centroids[1], points[1]);
}

TEST(KMeansClusteringTest, DegenerateCounts) {
    const Rows points = {{3, 0}, {0, 2}, {1, 1}, {5, 5}, {0, 9}};
    // With k at or above the number of rows, each row is its own cluster and its centroid is the
    // raw row: {3, 0} comes back without being normalised.
    EXPECT_EQ(clusterWithCentroids(points, 5, 100, 1), (Result{{0, 1, 2, 3, 4}, points}));
    EXPECT_EQ(clusterWithCentroids(points, 9, 100, 1), (Result{{0, 1, 2, 3, 4}, points}));
    // A k of 0 or less puts all rows under label 0 and returns no centroids.
    EXPECT_EQ(clusterWithCentroids(points, 0, 100, 1), (Result{{0, 0, 0, 0, 0}, {}}));
    EXPECT_EQ(clusterWithCentroids(points, -1, 100, 1), (Result{{0, 0, 0, 0, 0}, {}}));
    EXPECT_EQ(clusterWithCentroids({}, 3, 100, 1), Result{});
    EXPECT_EQ(clusterWithCentroids({{}, {}}, 1, 100, 1), (Result{{0, 0}, {}}));
    EXPECT_EQ(clusterWithCentroids(points, 2, 100), clusterWithCentroids(points, 2, 100, 0));
    // A single run uses the base seed as it is, so it must equal the plain call with seed 7.
    EXPECT_EQ(clusterWithCentroidsNInit(points, 2, 100, 1, 7), clusterWithCentroids(points, 2, 100, 7));
    EXPECT_THROW(clusterWithCentroids(points, 2, -1, 0), std::invalid_argument);
    EXPECT_THROW(clusterWithCentroids({{1, 2}, {1}}, 1, 10, 0), std::invalid_argument);
}

// The generator, shuffle, refill and n-init choice written again in Python, whose integers
// do the 128-bit products.
constexpr const char* kmeansOracle = R"PY(
import json, sys
import numpy as np
M = 2**64
class Rng:
    def __init__(self, seed): self.s = seed % M
    def next(self):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) % M
        return self.s
    def bounded(self, m):
        p = self.next() * m
        if p % M < m:
            t = (M - m) % m
            while p % M < t: p = self.next() * m
        return p >> 64
def normalize(rows):
    out = []
    for r in rows:
        r = np.array(r, dtype=np.float64); n = np.sqrt(np.sum(r * r))
        out.append(r / n if n > 1e-10 else r)
    return out
def kmeans(rows, k_req, iters, seed):
    n = len(rows); d = len(rows[0])
    k = min(n, k_req)
    if k_req >= n: return list(range(n)), [list(map(float, r)) for r in rows]
    rng = Rng(seed); x = normalize(rows)
    order = list(range(n))
    for p in range(n - 1):
        r = rng.bounded(n - p); order[p], order[p + r] = order[p + r], order[p]
    cent = [x[order[c]].copy() for c in range(k)]
    assign = [0] * n
    if iters == 0: return assign, [list(c) for c in cent]
    i = 0
    while True:
        i += 1
        new = []
        for row in x:
            best, bi = np.finfo(np.float64).max, 0
            for c, ce in enumerate(cent):
                dist = float(np.sum((row - ce) ** 2))
                if dist < best: best, bi = dist, c
            new.append(bi)
        if new == assign: return new, [list(c) for c in cent]
        sums = [np.zeros(d) for _ in range(k)]; counts = [0] * k
        for j, c in enumerate(new): counts[c] += 1; sums[c] = sums[c] + x[j][:d]
        cent = []
        for c in range(k):
            if counts[c] > 0: cent.append(sums[c] * (1.0 / counts[c]))
            else: cent.append(x[rng.bounded(n)].copy())
        if i == iters: return new, [list(c) for c in cent]
        assign = new
def ninit(rows, k, iters, runs, base):
    if k >= len(rows) or runs < 2: return kmeans(rows, k, iters, base)
    x = normalize(rows); best = None; bi = np.finfo(np.float64).max
    for r in range(runs):
        a, c = kmeans(rows, k, iters, base + r)
        inertia = sum(float(np.sum((x[j] - np.array(c[a[j]])) ** 2)) for j in range(len(rows)))
        if inertia < bi: bi, best = inertia, (a, c)
    return best if best else kmeans(rows, k, iters, base)
out = []
for job in json.load(sys.stdin):
    a, c = ninit(job["rows"], job["k"], job["iters"], job["runs"], int(job["seed"]))
    out.append({"clusters": a, "centroids": [list(map(float, r)) for r in c]})
print(json.dumps(out))
)PY";

// Ties are part of what is compared: the oracle uses a strict less-than, so the lower cluster
// index and the earlier run win. A refill takes its row from the same generator that did the
// shuffle, so one draw too many on either side would move all later ones.
TEST(KMeansClusteringTest, AgreesWithAnIndependentPythonVersion) {
    std::mt19937 generator(23);
    std::normal_distribution<double> normal;
    struct Job {
        Rows rows;
        std::int64_t k, iterations, runs;
        std::uint64_t seed;
    };
    std::vector<Job> jobs;
    for (int trial = 0; trial < 16; ++trial) {
        Job job;
        // Rows number from 10 to 115 while k stays at 6 or below, so the shortcut for k at or
        // above the row count is not taken in these jobs.
        const int dimension = 2 + trial % 5, speakers = 2 + trial % 4, count = 10 + 7 * trial;
        Rows means;
        for (int s = 0; s < speakers; ++s) {
            std::vector<double> mean;
            for (int d = 0; d < dimension; ++d) mean.push_back(normal(generator));
            means.push_back(mean);
        }
        for (int i = 0; i < count; ++i) {
            auto row = means[std::size_t(i % speakers)];
            for (double& value : row) value += 0.4 * normal(generator);
            job.rows.push_back(row);
        }
        // With k = 1 the first assignment already equals the all-zero start, so the oracle returns
        // the starting row as centroid without averaging.
        job.k = 1 + trial % 6;
        job.iterations = trial % 4 == 3 ? 2 : 100;
        job.runs = trial % 3 == 0 ? 1 : 10;
        // Trial 5 makes 10 runs and the run index is added to the seed: 2^64 - 3 reaches 0 in the
        // fourth run and 6 in the tenth.
        job.seed = trial == 5 ? std::uint64_t(-3) : std::uint64_t(trial * 977);  // wraps past 2^64
        jobs.push_back(job);
    }
    platform::JsonValue::Array input;
    for (const auto& job : jobs) {
        platform::JsonValue::Array rows;
        for (const auto& row : job.rows) {
            platform::JsonValue::Array values;
            for (double v : row) values.push_back(platform::JsonValue::number(v));
            rows.push_back(platform::JsonValue::array(values));
        }
        input.push_back(platform::JsonValue::object({{"rows", platform::JsonValue::array(rows)},
                                                     {"k", platform::JsonValue::integer(job.k)},
                                                     {"iters", platform::JsonValue::integer(job.iterations)},
                                                     {"runs", platform::JsonValue::integer(job.runs)},
                                                     // JSON numbers cannot hold every 64-bit seed
                                                     {"seed", platform::JsonValue::string(std::to_string(job.seed))}}));
    }
    std::string text = platform::JsonValue::array(input).dump();
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", kmeansOracle}, text);
    // If Python fails, the test ends here and shows its error output, before the parser is given
    // text that may not be JSON.
    ASSERT_EQ(result.status, 0) << result.error;
    const auto oracle = platform::JsonValue::parse(result.output).asArray();
    ASSERT_EQ(oracle.size(), jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& job = jobs[i];
        const auto mine = clusterWithCentroidsNInit(job.rows, job.k, job.iterations, job.runs, job.seed);
        std::vector<std::int64_t> clusters;
        for (const auto& c : oracle[i].at("clusters").asArray()) clusters.push_back(c.asInt64());
        // Labels must match exactly. Centroids get a tolerance of 1e-12 because sums formed in a
        // different order may round differently in the last digits.
        EXPECT_EQ(mine.clusters, clusters);
        const auto& centroids = oracle[i].at("centroids").asArray();
        ASSERT_EQ(mine.centroids.size(), centroids.size());
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            const auto& values = centroids[c].asArray();
            ASSERT_EQ(mine.centroids[c].size(), values.size());
            for (std::size_t d = 0; d < values.size(); ++d) EXPECT_NEAR(mine.centroids[c][d], values[d].asDouble(), 1e-12);
        }
    }
}

TEST(ConstrainedClusterAssignmentTest, OneClusterPerEmbeddingOfAWindow) {
    using ConstrainedClusterAssignment::assign;
    // The best total wins, not the best single score: 0.8 + 0.7 = 1.5 beats 0.9 + 0.1 = 1.0, so
    // row 0 gives up its favourite cluster.
    EXPECT_EQ(assign({{0.9, 0.8}, {0.7, 0.1}}, {0, 0}), (std::vector<std::int64_t>{1, 0}));
    // Three embeddings of window 4 compete for two clusters, so one of them gets -2. Only the
    // number left out is fixed here, not which row it is.
    const auto crowded = assign({{0.9, 0.1}, {0.8, 0.2}, {0.7, 0.3}}, {4, 4, 4});
    EXPECT_EQ(std::count(crowded.begin(), crowded.end(), -2), 1);
    // In windows of their own the same rows do not compete, and each takes cluster 0.
    EXPECT_EQ(assign({{0.9, 0.1}, {0.8, 0.2}, {0.7, 0.3}}, {1, 2, 3}), (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_TRUE(assign({}, {}).empty());
    EXPECT_THROW(assign({{1.0}}, {0, 1}), std::invalid_argument);
}

}  // namespace
}  // namespace sonavel
