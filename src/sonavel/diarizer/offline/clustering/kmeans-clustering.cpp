/*
 * Groups embeddings by Lloyd's k-means on unit-length rows and, separately, pairs the embeddings
 * of each window with clusters one to one. A run normalises the rows, draws starting centroids,
 * then alternates assignToCentroids and updateCentroids until the labels repeat or the iteration
 * limit is met; clusterWithCentroidsNInit repeats that over consecutive seeds and keeps the
 * tightest run. One SeededRNG passes through a run by reference, so the order and number of draws
 * are part of the result. ConstrainedClusterAssignment shares no state with the k-means and leaves
 * the pairing itself to HungarianAssignment.
 */
#include "sonavel/diarizer/offline/clustering/kmeans-clustering.hpp"

#include <limits>
#include <map>
#include <stdexcept>

#include <Eigen/Core>
#include <fmt/format.h>

#include "sonavel/diarizer/hungarian-assignment.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/signpost.hpp"

namespace sonavel {

namespace KMeansClustering {

namespace {

using Rows = std::vector<std::vector<double>>;
constexpr double largestDistance = std::numeric_limits<double>::max();

const AppLogger& logger() {
    static const AppLogger instance("KMeansClustering");
    return instance;
}

Eigen::Map<const Eigen::VectorXd> view(const std::vector<double>& values) {
    return {values.data(), Eigen::Index(values.size())};
}

// Rows of unequal length get the largest double, which the strict comparisons of the callers never
// accept as an improvement.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return largestDistance;
    return (view(a) - view(b)).squaredNorm();
}

Rows normalizeEmbeddings(const Rows& embeddings) {
    Rows normalized = embeddings;
    for (auto& row : normalized) {
        Eigen::Map<Eigen::VectorXd> values(row.data(), Eigen::Index(row.size()));
        const double norm = values.norm();
        // A row of zeros stays as it is, since dividing by its norm would fill it with NaN.
        if (norm > 1e-10) values /= norm;
    }
    return normalized;
}

// Shuffles all n row indices by Fisher–Yates and takes the first k, so no index is drawn twice;
// needs k ≤ n. The shuffle runs to the end even for a small k: stopping early would leave the
// generator in another state and change later refills of empty clusters.
Rows initializeCentroids(const Rows& x, std::size_t k, SeededRNG& rng) {
    const std::size_t n = x.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    for (std::size_t p = 0; p + 1 < n; ++p) {
        const auto r = std::size_t(rng.next(n - p));
        std::swap(order[p], order[p + r]);
    }
    Rows centroids;
    for (std::size_t c = 0; c < k; ++c) centroids.push_back(x[order[c]]);
    return centroids;
}

std::vector<std::int64_t> assignToCentroids(const Rows& x, const Rows& centroids) {
    std::vector<std::int64_t> assignments(x.size(), 0);
    for (std::size_t j = 0; j < x.size(); ++j) {
        double best = largestDistance;
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            const double distance = squaredDistance(x[j], centroids[c]);
            // Strictly less, so a tie goes to the lower cluster index, and a row with no usable
            // distance keeps label 0.
            if (distance < best) {
                best = distance;
                assignments[j] = std::int64_t(c);
            }
        }
    }
    return assignments;
}

Rows updateCentroids(const Rows& x, const std::vector<std::int64_t>& assignments, std::size_t k, std::size_t dimension,
                     SeededRNG& rng) {
    Rows sums(k, std::vector<double>(dimension, 0.0));
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t j = 0; j < x.size(); ++j) {
        const auto c = std::size_t(assignments[j]);
        ++counts[c];
        Eigen::Map<Eigen::VectorXd>(sums[c].data(), Eigen::Index(dimension)) +=
            Eigen::Map<const Eigen::VectorXd>(x[j].data(), Eigen::Index(dimension));
    }
    for (std::size_t c = 0; c < k; ++c) {
        if (counts[c] > 0) {
            Eigen::Map<Eigen::VectorXd>(sums[c].data(), Eigen::Index(dimension)) *= 1.0 / double(counts[c]);
        } else if (!x.empty()) {
            // An empty cluster has no mean and restarts at a random row. Clusters are visited in
            // ascending order, which fixes the draw each one gets.
            sums[c] = x[std::size_t(rng.next(x.size()))];
        }
    }
    return sums;
}

}  // namespace

std::uint64_t SeededRNG::next() {
    // Unsigned arithmetic wraps modulo 2^64, as the recurrence needs. From seed 0 the first value
    // is the increment itself, 1442695040888963407.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
}

std::uint64_t SeededRNG::next(std::uint64_t bound) {
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    if (static_cast<std::uint64_t>(product) < bound) {
        // The threshold is 2^64 mod bound, the number of low halves to reject so that each result
        // is equally likely; for a bound of 3 it is 1, so only a low half of 0 is drawn again. As
        // it is below bound, the outer test spares the division in the usual case.
        const std::uint64_t threshold = (0 - bound) % bound;
        while (static_cast<std::uint64_t>(product) < threshold) product = static_cast<unsigned __int128>(next()) * bound;
    }
    return static_cast<std::uint64_t>(product >> 64);
}

Result clusterWithCentroids(const Rows& embeddings, std::int64_t numClusters, std::int64_t maxIterations,
                            std::optional<std::uint64_t> seed) {
    const SignpostInterval interval("KMeans Clustering");
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    const std::size_t dimension = embeddings.front().size();
    if (maxIterations < 0) throw std::invalid_argument(fmt::format("k-means with {} iterations", maxIterations));
    for (const auto& row : embeddings) {
        if (row.size() < dimension) {
            throw std::invalid_argument(fmt::format("k-means embedding of {} values after one of {}", row.size(), dimension));
        }
    }
    if (dimension == 0) return {std::vector<std::int64_t>(n, 0), {}};
    const std::int64_t k = std::min(std::int64_t(n), numClusters);
    if (k <= 0) return {std::vector<std::int64_t>(n, 0), {}};
    // With a cluster for every embedding each row is its own centroid, returned as given and not
    // normalised.
    if (numClusters >= std::int64_t(n)) {
        Result identity{{}, embeddings};
        for (std::size_t j = 0; j < n; ++j) identity.clusters.push_back(std::int64_t(j));
        return identity;
    }
    SeededRNG rng(seed);
    const Rows x = normalizeEmbeddings(embeddings);
    Rows centroids = initializeCentroids(x, std::size_t(k), rng);
    std::vector<std::int64_t> assignments(n, 0);
    if (maxIterations == 0) return {assignments, centroids};
    for (std::int64_t iteration = 1;; ++iteration) {
        auto updated = assignToCentroids(x, centroids);
        // Labels equal to those of the pass before mean convergence; the centroids returned are
        // the ones these labels were measured against.
        if (updated == assignments) return {std::move(updated), std::move(centroids)};
        centroids = updateCentroids(x, updated, std::size_t(k), dimension, rng);
        if (iteration >= 82) logger().warning(fmt::format("K-Means slow convergence at iteration {}", iteration));
        if (iteration == maxIterations) return {std::move(updated), std::move(centroids)};
        assignments = std::move(updated);
    }
}

Result clusterWithCentroidsNInit(const Rows& embeddings, std::int64_t numClusters, std::int64_t maxIterations,
                                 std::int64_t nInit, std::uint64_t baseSeed) {
    if (numClusters >= std::int64_t(embeddings.size()) || nInit < 2) {
        return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    }
    // The centroids of a run live in the normalised space, so the inertia must be measured from
    // normalised rows too.
    const Rows x = normalizeEmbeddings(embeddings);
    double bestInertia = largestDistance;
    std::optional<Result> best;
    for (std::int64_t run = 0; run < nInit; ++run) {
        Result result = clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed + std::uint64_t(run));
        double inertia = 0;
        for (std::size_t j = 0; j < result.clusters.size(); ++j) {
            const auto c = result.clusters[j];
            if (c >= 0 && c < std::int64_t(result.centroids.size())) {
                inertia += squaredDistance(x[j], result.centroids[std::size_t(c)]);
            }
        }
        // Strictly less keeps the earliest seed on a tie. A NaN inertia never wins, and if no run
        // does, the base seed is run again below.
        if (inertia < bestInertia) {
            bestInertia = inertia;
            best = std::move(result);
        }
    }
    if (!best) return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    return *best;
}

}  // namespace KMeansClustering

namespace ConstrainedClusterAssignment {

std::vector<std::int64_t> assign(const std::vector<std::vector<double>>& scores,
                                 const std::vector<std::int64_t>& chunkIndices) {
    if (scores.size() != chunkIndices.size()) {
        throw std::invalid_argument(
            fmt::format("{} score rows for {} window indices", scores.size(), chunkIndices.size()));
    }
    std::vector<std::int64_t> result(scores.size(), unassigned);
    std::map<std::int64_t, std::vector<std::size_t>> windows;
    // Rows of one window need not be adjacent: indices 4, 7, 4 give window 4 the rows 0 and 2.
    // Each window is solved alone, so a cluster can be used again in another window.
    for (std::size_t i = 0; i < chunkIndices.size(); ++i) windows[chunkIndices[i]].push_back(i);
    for (const auto& [window, members] : windows) {
        std::vector<std::vector<double>> rows;
        for (std::size_t i : members) rows.push_back(scores[i]);
        const auto columns = HungarianAssignment::maxScoreAssignment(rows);
        for (std::size_t k = 0; k < members.size(); ++k) {
            // A negative column marks a row left without a cluster, which keeps `unassigned`.
            if (columns[k] >= 0) result[members[k]] = columns[k];
        }
    }
    return result;
}

}  // namespace ConstrainedClusterAssignment

}  // namespace sonavel
