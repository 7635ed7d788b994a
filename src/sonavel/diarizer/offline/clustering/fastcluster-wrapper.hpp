#pragma once
// Centroid linkage with a plain C interface: the full merge tree of n points of d values by
// a binary min-heap over each cluster's nearest lower neighbour, repaired lazily, without
// an n × n distance matrix. Wide rows are searched in single precision first; the nearest
// is settled by the double sums, so the merges are those of the double sums alone.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills the first 4(n − 1) values of `output` with one row per merge, in merge order: the
// smaller and larger id merged, the Euclidean distance of their centroids, and the size of
// the new cluster (ids below n are the points; merge s makes id n + s). The status is 0 on
// success (also for n of 0 or 1), 1 for a missing matrix or output or d = 0, 2 for n or d of
// 2^31 or more, 3 for an output shorter than 4(n − 1), 4 when memory runs out, 5 for a
// distance that is not a number, 255 for any other failure.
int32_t fastcluster_compute_centroid_linkage(const double* matrix, size_t n, size_t d, double* output,
                                             size_t outputLength);

#ifdef __cplusplus
}
#endif
