#pragma once
// A k-means that repeats exactly: L2-normalised embeddings, initial centroids drawn by a
// seeded generator of its own, empty clusters refilled from it too. The same input and
// seed always give the same clusters.

#include <cstdint>
#include <optional>
#include <vector>

namespace sonavel {

namespace KMeansClustering {

// A 64-bit linear congruential generator whose whole state is its last output.
class SeededRNG {
public:
    explicit SeededRNG(std::optional<std::uint64_t> seed = std::nullopt) : state_(seed.value_or(0)) {}
    std::uint64_t next();
    // Uniform in 0 … bound − 1 by the multiply-and-reject method; bound ≥ 1.
    std::uint64_t next(std::uint64_t bound);

private:
    std::uint64_t state_;
};

struct Result {
    std::vector<std::int64_t> clusters;  // one per embedding
    std::vector<std::vector<double>> centroids;
    bool operator==(const Result&) const = default;
};

// Throws std::invalid_argument for a negative maxIterations or an embedding shorter than the first.
Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                            std::int64_t maxIterations, std::optional<std::uint64_t> seed = std::nullopt);
// The run of seeds baseSeed, baseSeed + 1, … whose points lie closest to their centroids.
Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                 std::int64_t maxIterations, std::int64_t nInit, std::uint64_t baseSeed);

}  // namespace KMeansClustering

namespace ConstrainedClusterAssignment {
constexpr std::int64_t unassigned = -2;
// Per window, the one-to-one pairing of its embeddings and clusters with the highest total
// score; embeddings left over get `unassigned`. Throws std::invalid_argument for lists of
// unequal length.
std::vector<std::int64_t> assign(const std::vector<std::vector<double>>& scores,
                                 const std::vector<std::int64_t>& chunkIndices);
}  // namespace ConstrainedClusterAssignment

}  // namespace sonavel
