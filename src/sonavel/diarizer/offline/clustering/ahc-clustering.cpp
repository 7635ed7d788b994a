/*
 * Each embedding is scaled to unit length and packed row by row into one matrix, from which the
 * linkage wrapper fills a table with one row per merge. That table is read as a binary tree and
 * cut from the root downwards, and the resulting labels are renumbered last, because the cut hands
 * them out in traversal order. Ragged rows and wrapper errors share one status check, so neither
 * reaches the cut.
 */
#include "sonavel/diarizer/offline/clustering/ahc-clustering.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "sonavel/diarizer/offline/clustering/fastcluster-wrapper.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/shared/signpost.hpp"

namespace sonavel {

namespace {

constexpr std::int32_t raggedRows = 1;  // reported as a missing matrix: there is no n × d matrix

// Unit rows lie at most 2 apart, which gives the threshold its range: (3, 4) becomes (0.6, 0.8).
// An all-zero row stays zero instead of dividing by zero. Rows must all have the given dimension,
// or later rows would shift in the packed matrix.
std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, std::size_t dimension) {
    std::vector<double> matrix;
    matrix.reserve(rows.size() * dimension);
    for (const auto& row : rows) {
        double sumOfSquares = 0;
        for (double value : row) sumOfSquares += value * value;
        const double scale = sumOfSquares > 0 ? 1.0 / std::sqrt(sumOfSquares) : 0.0;
        for (double value : row) matrix.push_back(value * scale);
    }
    return matrix;
}

std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels) {
    std::map<std::int64_t, std::int64_t> ids;
    std::vector<std::int64_t> remapped;
    for (std::int64_t label : labels) {
        const auto [entry, inserted] = ids.try_emplace(label, std::int64_t(ids.size()));
        remapped.push_back(entry->second);
    }
    return remapped;
}

std::vector<std::int64_t> eachItsOwn(std::size_t n) {
    std::vector<std::int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = std::int64_t(i);
    return ids;
}

}  // namespace

double AHCClustering::clampDistanceThreshold(double threshold) const {
    // NaN fails both range comparisons and would pass through std::clamp unchanged, so it is
    // handled first.
    if (std::isnan(threshold)) {
        logger_.warning("Clustering threshold is NaN; disabling AHC merging");
        return 0;
    }
    if (threshold < 0 || threshold > 2) {
        logger_.warning("Clustering threshold " + doubleText(threshold) + " outside [0, 2]; clamping");
    }
    return std::clamp(threshold, 0.0, 2.0);
}

// Ids below n are points and id n + s is the merge in row s, so the root is 2n − 2. With n = 3,
// rows (1, 2, 0.2, 2) and (0, 3, 0.9, 3) and threshold 0.5, root 4 is split, merge 3 labels points
// 1 and 2 with 0, and point 0 gets 1.
std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& linkage,
                                                                   std::int64_t count, double threshold) {
    if (count < 1) return {};
    if (count == 1) return {0};
    const auto n = std::size_t(count);
    const std::size_t ids = 2 * n - 1;
    std::vector<std::int64_t> left(ids, -1), right(ids, -1);
    std::vector<double> height(ids, 0.0);
    // Merges without a complete row keep children of −1, which the walks below skip.
    for (std::size_t s = 0; s + 1 < n && s * 4 + 3 < linkage.size(); ++s) {
        left[n + s] = std::int64_t(linkage[s * 4]);
        right[n + s] = std::int64_t(linkage[s * 4 + 1]);
        height[n + s] = linkage[s * 4 + 2];
    }
    std::vector<std::int64_t> labels(n, -1);
    std::int64_t nextLabel = 0;
    // Every point under a merge gets the label.
    auto labelSubtree = [&](std::int64_t root, std::int64_t label) {
        // An explicit stack, since a chain of merges can be almost n levels deep.
        std::vector<std::int64_t> pending{root};
        while (!pending.empty()) {
            const std::int64_t id = pending.back();
            pending.pop_back();
            if (id < 0 || std::size_t(id) >= ids) continue;
            if (std::size_t(id) < n) {
                labels[std::size_t(id)] = label;
                continue;
            }
            pending.push_back(left[std::size_t(id)]);
            pending.push_back(right[std::size_t(id)]);
        }
    };
    std::vector<std::int64_t> stack{std::int64_t(ids - 1)};
    while (!stack.empty()) {
        const std::int64_t id = stack.back();
        stack.pop_back();
        if (id < 0 || std::size_t(id) >= ids) continue;
        if (std::size_t(id) >= n) {
            // Centroid linkage can place a merge lower than one of its children, so a node within
            // the threshold takes its whole subtree without looking at heights inside it.
            if (height[std::size_t(id)] <= threshold) {
                labelSubtree(id, nextLabel++);
            } else {
                if (left[std::size_t(id)] >= 0) stack.push_back(left[std::size_t(id)]);
                if (right[std::size_t(id)] >= 0) stack.push_back(right[std::size_t(id)]);
            }
        } else if (labels[std::size_t(id)] < 0) {
            labels[std::size_t(id)] = nextLabel++;
        }
    }
    // Points the root does not lead to become clusters of their own.
    for (auto& label : labels) {
        if (label < 0) label = nextLabel++;
    }
    return labels;
}

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& rows, double threshold) const {
    const std::size_t n = rows.size();
    if (n == 0) return {};
    const std::size_t dimension = rows.front().size();
    if (dimension == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return {0};
    const SignpostInterval interval("Agglomerative Hierarchical Clustering");
    std::int32_t status = raggedRows;
    std::vector<double> linkage(4 * (n - 1), 0.0);
    if (std::all_of(rows.begin(), rows.end(), [&](const auto& row) { return row.size() == dimension; })) {
        const auto matrix = normalizeFeatures(rows, dimension);
        status = fastcluster_compute_centroid_linkage(matrix.data(), n, dimension, linkage.data(), linkage.size());
    }
    if (status != 0) {
        logger_.error(fmt::format("fastcluster failed with status {}", status));
        return eachItsOwn(n);
    }
    // The right child is popped first, so labels can come out as 1, 0, 0; remapping makes them 0,
    // 1, 1.
    return remapClusterIds(assignmentsFromDendrogram(linkage, std::int64_t(n), clampDistanceThreshold(threshold)));
}

}  // namespace sonavel
