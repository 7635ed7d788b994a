#pragma once
// The offline diarizer's agglomerative warm start: normalised embeddings, centroid linkage,
// the tree cut at a Euclidean distance threshold (clamped to [0, 2]) and clusters numbered
// in order of first occurrence. A linkage failure gives one cluster per embedding.

#include <cstdint>
#include <vector>

#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

class AHCClustering {
public:
    AHCClustering() : logger_("OfflineAHC") {}

    // Rows of another length than the first are a linkage failure.
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

    // The cut of linkage rows (n − 1 rows of four values) at a threshold: one label per point.
    static std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, std::int64_t count,
                                                               double distanceThreshold);

private:
    double clampDistanceThreshold(double threshold) const;

    AppLogger logger_;
};

}  // namespace sonavel
