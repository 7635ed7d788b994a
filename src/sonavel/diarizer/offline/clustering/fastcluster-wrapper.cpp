#include "sonavel/diarizer/offline/clustering/fastcluster-wrapper.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace {

struct NanError {};

// A min-heap of ids ordered by values the caller owns: I maps positions to ids, R ids to positions.
class BinaryMinHeap {
public:
    BinaryMinHeap(std::vector<double>& values, std::int32_t size, std::int32_t ids)
        : values_(values), I_(std::size_t(size)), R_(std::size_t(ids)), size_(size) {
        for (std::int32_t k = 0; k < size; ++k) {
            I_[std::size_t(k)] = k + 1;
            R_[std::size_t(k + 1)] = k;
        }
        for (std::int32_t k = size / 2 - 1; k >= 0; --k) siftDown(k);
    }

    std::int32_t top() const { return I_[0]; }
    std::int32_t positionOf(std::int32_t id) const { return R_[std::size_t(id)]; }

    void remove(std::int32_t id) {
        --size_;
        const std::int32_t position = R_[std::size_t(id)];
        const std::int32_t moved = I_[std::size_t(size_)];
        I_[std::size_t(position)] = moved;
        R_[std::size_t(moved)] = position;
        if (H(position) <= values_[std::size_t(id)]) {
            siftUp(position);
        } else {
            siftDown(position);
        }
    }

    void replace(std::int32_t oldId, std::int32_t newId, double value) {
        const std::int32_t position = R_[std::size_t(oldId)];
        R_[std::size_t(newId)] = position;
        I_[std::size_t(position)] = newId;
        const bool smaller = value <= values_[std::size_t(oldId)];
        values_[std::size_t(newId)] = value;
        if (smaller) {
            siftUp(position);
        } else {
            siftDown(position);
        }
    }

    void siftDown(std::int32_t k) {
        for (;;) {
            std::int32_t l = 2 * k + 1;
            if (l >= size_) return;
            if (H(l) >= H(k)) {
                ++l;
                if (l >= size_ || H(l) >= H(k)) return;
            } else if (l + 1 < size_ && H(l + 1) < H(l)) {
                ++l;
            }
            swap(k, l);
            k = l;
        }
    }

private:
    double H(std::int32_t position) const { return values_[std::size_t(I_[std::size_t(position)])]; }

    void swap(std::int32_t k, std::int32_t l) {
        std::swap(I_[std::size_t(k)], I_[std::size_t(l)]);
        R_[std::size_t(I_[std::size_t(k)])] = k;
        R_[std::size_t(I_[std::size_t(l)])] = l;
    }

    void siftUp(std::int32_t k) {
        while (k > 0) {
            const std::int32_t parent = (k - 1) / 2;
            if (!(H(k) < H(parent))) return;
            swap(k, parent);
            k = parent;
        }
    }

    std::vector<double>& values_;
    std::vector<std::int32_t> I_;
    std::vector<std::int32_t> R_;
    std::int32_t size_;
};

// Squared distances from `a` to each of `count` rows. Every sum runs over the columns in
// order, as a plain loop adds them: a register holds the sums of several rows side by side,
// never two parts of one sum, so the results are the same to the last bit on every path; only
// several sums are under way at once. Without fused multiply-adds, no path rounds differently.

// Two doubles in one register, loaded from any 8-byte boundary.
typedef double Pair __attribute__((vector_size(16), aligned(8), may_alias));
typedef double Quad __attribute__((vector_size(32), aligned(8), may_alias));

// The rows from `r` on, one at a time.
void squaredDistancesOneByOne(const double* a, const double* const* rows, std::size_t r, std::size_t count, std::size_t columns,
                              double* out) {
    for (; r < count; ++r) {
        const double* b = rows[r];
        double sum = 0;
        for (std::size_t k = 0; k < columns; ++k) {
            const double difference = a[k] - b[k];
            sum += difference * difference;
        }
        out[r] = sum;
    }
}

// Eight rows at a time in pairs; returns the first row left.
std::size_t squaredDistancesInPairs(const double* a, const double* const* rows, std::size_t count, std::size_t columns, double* out) {
    const std::size_t paired = columns & ~std::size_t{1};
    std::size_t r = 0;
    for (; r + 8 <= count; r += 8) {
        const double* const* b = rows + r;
        Pair sums[4] = {};
        for (std::size_t k = 0; k < paired; k += 2) {
            const Pair x = *reinterpret_cast<const Pair*>(a + k);
#pragma GCC unroll 4
            for (int p = 0; p < 4; ++p) {
                const Pair first = x - *reinterpret_cast<const Pair*>(b[2 * p] + k);
                const Pair second = x - *reinterpret_cast<const Pair*>(b[2 * p + 1] + k);
                const Pair firstSquares = first * first, secondSquares = second * second;
                sums[p] += __builtin_shufflevector(firstSquares, secondSquares, 0, 2);
                sums[p] += __builtin_shufflevector(firstSquares, secondSquares, 1, 3);
            }
        }
        for (int q = 0; q < 8; ++q) {
            double sum = sums[q / 2][q % 2];
            for (std::size_t k = paired; k < columns; ++k) sum += (a[k] - b[q][k]) * (a[k] - b[q][k]);
            out[r + std::size_t(q)] = sum;
        }
    }
    return r;
}

// Eight rows at a time in fours, on processors with AVX2; returns the first row left.
__attribute__((target("avx2"))) std::size_t squaredDistancesInFours(const double* a, const double* const* rows, std::size_t count,
                                                                     std::size_t columns, double* out) {
    const std::size_t quads = columns & ~std::size_t{3};
    std::size_t r = 0;
    for (; r + 8 <= count; r += 8) {
        const double* const* b = rows + r;
        Quad sums[2] = {};
        for (std::size_t k = 0; k < quads; k += 4) {
            const Quad x = *reinterpret_cast<const Quad*>(a + k);
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                Quad s[4];
#pragma GCC unroll 4
                for (int q = 0; q < 4; ++q) {
                    const Quad difference = x - *reinterpret_cast<const Quad*>(b[4 * h + q] + k);
                    s[q] = difference * difference;
                }
                // Columns k to k + 3 of the four rows, a column at a time.
                const Quad low01 = __builtin_shufflevector(s[0], s[1], 0, 4, 2, 6), high01 = __builtin_shufflevector(s[0], s[1], 1, 5, 3, 7);
                const Quad low23 = __builtin_shufflevector(s[2], s[3], 0, 4, 2, 6), high23 = __builtin_shufflevector(s[2], s[3], 1, 5, 3, 7);
                sums[h] += __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
                sums[h] += __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
                sums[h] += __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
                sums[h] += __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
            }
        }
        for (int q = 0; q < 8; ++q) {
            double sum = sums[q / 4][q % 4];
            for (std::size_t k = quads; k < columns; ++k) sum += (a[k] - b[q][k]) * (a[k] - b[q][k]);
            out[r + std::size_t(q)] = sum;
        }
    }
    return r;
}

void squaredDistances(const double* a, const double* const* rows, std::size_t count, std::int32_t d, double* out) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const auto columns = std::size_t(d);
    const std::size_t done = avx2 ? squaredDistancesInFours(a, rows, count, columns, out) : squaredDistancesInPairs(a, rows, count, columns, out);
    squaredDistancesOneByOne(a, rows, done, count, columns, out);
    for (std::size_t q = 0; q < count; ++q) {
        if (std::isnan(out[q])) throw NanError{};
    }
}

// Single-precision squared distances from `a` to each of `count` rows, four rows at a time in
// eight lanes: a first pass that halves the bytes read and doubles the lanes. The caller
// bounds how far each may lie from the double sums and settles the nearest by those.
typedef float Octet __attribute__((vector_size(32), aligned(4), may_alias));

__attribute__((target("avx2,fma"))) void floatSquaredDistances(const float* a, const float* const* rows, std::size_t count,
                                                                 std::size_t columns, float* out) {
    const std::size_t octets = columns & ~std::size_t{7};
    const auto sum = [](Octet v) {
        const float pairs[4] = {v[0] + v[4], v[1] + v[5], v[2] + v[6], v[3] + v[7]};
        return (pairs[0] + pairs[2]) + (pairs[1] + pairs[3]);
    };
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) {
        const float* const* b = rows + r;
        Octet sums[4] = {};
        for (std::size_t k = 0; k < octets; k += 8) {
            const Octet x = *reinterpret_cast<const Octet*>(a + k);
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                const Octet difference = x - *reinterpret_cast<const Octet*>(b[q] + k);
                sums[q] += difference * difference;
            }
        }
        for (int q = 0; q < 4; ++q) {
            float total = sum(sums[q]);
            for (std::size_t k = octets; k < columns; ++k) total += (a[k] - b[q][k]) * (a[k] - b[q][k]);
            out[r + std::size_t(q)] = total;
        }
    }
    for (; r < count; ++r) {
        Octet sums = {};
        for (std::size_t k = 0; k < octets; k += 8) {
            const Octet difference = *reinterpret_cast<const Octet*>(a + k) - *reinterpret_cast<const Octet*>(rows[r] + k);
            sums += difference * difference;
        }
        float total = sum(sums);
        for (std::size_t k = octets; k < columns; ++k) total += (a[k] - rows[r][k]) * (a[k] - rows[r][k]);
        out[r] = total;
    }
}

// The same from each of four rows `a` to each of `count` rows stored one after the other,
// each of those read once for all four; out holds count values per query.
__attribute__((target("avx2,fma"))) void floatSquaredDistancesOfFour(const float* const* a, const float* rows, std::size_t count,
                                                                       std::size_t columns, float* out) {
    const std::size_t octets = columns & ~std::size_t{7};
    for (std::size_t r = 0; r < count; ++r) {
        const float* b = rows + r * columns;
        Octet sums[4] = {};
        for (std::size_t k = 0; k < octets; k += 8) {
            const Octet y = *reinterpret_cast<const Octet*>(b + k);
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                const Octet difference = *reinterpret_cast<const Octet*>(a[q] + k) - y;
                sums[q] += difference * difference;
            }
        }
        for (int q = 0; q < 4; ++q) {
            const Octet v = sums[q];
            float total = ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
            for (std::size_t k = octets; k < columns; ++k) total += (a[q][k] - b[k]) * (a[q][k] - b[k]);
            out[std::size_t(q) * count + r] = total;
        }
    }
}

// Whether the single-precision pass may stand in front of the double sums: on processors
// with AVX2 and FMA, for rows wide enough to gain, when every value is finite and small
// enough that no single-precision square or sum overflows.
bool singlePassFits(const double* points, std::int32_t n, std::int32_t d) {
    static const bool processor = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (!processor || d < 16) return false;
    constexpr double largest = 0x1p40;
    const std::size_t count = std::size_t(n) * std::size_t(d);
    for (std::size_t i = 0; i < count; ++i) {
        if (!(std::fabs(points[i]) <= largest)) return false;
    }
    return true;
}

// Squared distances between points and the centroids of merged clusters, and the merge.
class CentroidDissimilarity {
public:
    CentroidDissimilarity(const double* points, std::int32_t n, std::int32_t d)
        : points_(points), n_(n), d_(d), centroids_(std::size_t(n - 1) * std::size_t(d)), members_(std::size_t(2 * n - 1), 1),
          rows_(std::size_t(n)), distances_(std::size_t(n)), singlePass_(singlePassFits(points, n, d)) {
        if (!singlePass_) return;
        const auto ids = std::size_t(2 * n - 1), width = std::size_t(d);
        singleRows_.resize(ids * width);
        norms_.resize(ids);
        singleCandidates_.resize(std::size_t(n));
        singleDistances_.resize(std::size_t(n));
        bounds_.resize(std::size_t(n));
        for (std::int32_t i = 0; i < n; ++i) keepSingle(i);
        // Each single-precision sum runs over at most `d` rounded additions.
        const double unit = 0x1p-24, terms = double(d) + 8;
        relativeBound_ = 2 * (terms * unit / (1 - terms * unit) + double(d) * 0x1p-52);
    }

    // The nearest of `candidates` to `id` (the first of equally near ones) and its squared
    // distance; at least one candidate.
    std::pair<std::int32_t, double> nearest(std::int32_t id, const std::vector<std::int32_t>& candidates, std::size_t count) {
        if (singlePass_) return nearestAfterSinglePass(id, candidates, count);
        for (std::size_t q = 0; q < count; ++q) rows_[q] = row(candidates[q]);
        squaredDistances(row(id), rows_.data(), count, d_, distances_.data());
        std::size_t best = 0;
        for (std::size_t q = 1; q < count; ++q) {
            if (distances_[q] < distances_[best]) best = q;
        }
        return {candidates[best], distances_[best]};
    }

    // For every point from 1 on, the nearest of the points before it (the first of equally
    // near ones) and its squared distance. The single-precision pass takes four points at a
    // time, so that each earlier point is read once for the four.
    void nearestEarlierPoints(std::vector<std::int32_t>& nearest, std::vector<double>& best, const std::vector<std::int32_t>& ids) {
        if (!singlePass_) {
            for (std::int32_t i = 1; i < n_; ++i) std::tie(nearest[std::size_t(i)], best[std::size_t(i)]) = this->nearest(i, ids, std::size_t(i));
            return;
        }
        std::vector<float> blockDistances(4 * std::size_t(n_));
        for (std::int32_t first = 1; first < n_; first += 4) {
            const std::int32_t end = std::min(first + 4, n_);
            const float* queries[4];
            for (std::int32_t q = 0; q < 4; ++q) queries[q] = singleRow(std::min(first + q, end - 1));
            const auto count = std::size_t(end - 1);
            floatSquaredDistancesOfFour(queries, singleRows_.data(), count, std::size_t(d_), blockDistances.data());
            for (std::int32_t i = first; i < end; ++i) {
                std::tie(nearest[std::size_t(i)], best[std::size_t(i)]) =
                    settle(i, ids, std::size_t(i), blockDistances.data() + std::size_t(i - first) * count);
            }
        }
    }

    void merge(std::int32_t a, std::int32_t b, std::int32_t into) {
        const std::int32_t count = members_[std::size_t(a)] + members_[std::size_t(b)];
        members_[std::size_t(into)] = count;
        double* target = centroids_.data() + std::size_t(into - n_) * std::size_t(d_);
        const double* ra = row(a);
        const double* rb = row(b);
        for (std::int32_t k = 0; k < d_; ++k) {
            target[k] = (members_[std::size_t(a)] * ra[k] + members_[std::size_t(b)] * rb[k]) / count;
        }
        if (singlePass_) keepSingle(into);
    }

private:
    const double* row(std::int32_t id) const {
        return id < n_ ? points_ + std::size_t(id) * std::size_t(d_) : centroids_.data() + std::size_t(id - n_) * std::size_t(d_);
    }
    const float* singleRow(std::int32_t id) const { return singleRows_.data() + std::size_t(id) * std::size_t(d_); }

    // The row rounded to single precision, and a bound above its Euclidean norm.
    void keepSingle(std::int32_t id) {
        const double* source = row(id);
        float* target = singleRows_.data() + std::size_t(id) * std::size_t(d_);
        double squares = 0;
        for (std::int32_t k = 0; k < d_; ++k) {
            target[k] = float(source[k]);
            squares += source[k] * source[k];
        }
        norms_[std::size_t(id)] = std::sqrt(squares) * (1 + 0x1p-40);
    }

    // Every single-precision distance lies within its bound of the double sum of the same
    // pair: rounding the rows moves each difference by at most 2.1 u (|a| + |b|) (u = 2^-24),
    // which moves the sum of squares by at most 4.5 u (|a| + |b|)^2, and the additions add at
    // most (d + 8) u of the sum (doubled, with the double sum's own rounding, for margin). Only
    // candidates whose distance may reach the smallest upper end are summed in double, as
    // before, so the nearest and its distance are those of the double sums to the last bit.
    std::pair<std::int32_t, double> nearestAfterSinglePass(std::int32_t id, const std::vector<std::int32_t>& candidates,
                                                          std::size_t count) {
        for (std::size_t q = 0; q < count; ++q) singleCandidates_[q] = singleRow(candidates[q]);
        floatSquaredDistances(singleRow(id), singleCandidates_.data(), count, std::size_t(d_), singleDistances_.data());
        return settle(id, candidates, count, singleDistances_.data());
    }

    // The nearest of the candidates by the double sums, given their single-precision distances.
    std::pair<std::int32_t, double> settle(std::int32_t id, const std::vector<std::int32_t>& candidates, std::size_t count,
                                           const float* singleDistances) {
        const double norm = norms_[std::size_t(id)];
        double upper = std::numeric_limits<double>::infinity();
        for (std::size_t q = 0; q < count; ++q) {
            const double single = singleDistances[q], reach = norm + norms_[std::size_t(candidates[q])];
            bounds_[q] = relativeBound_ * single + 9 * 0x1p-24 * reach * reach + double(d_) * 0x1p-120;
            upper = std::min(upper, single + bounds_[q]);
        }
        std::size_t best = 0;
        double bestDistance = std::numeric_limits<double>::infinity();
        for (std::size_t q = 0; q < count; ++q) {
            if (double(singleDistances[q]) - bounds_[q] > upper) continue;
            const double* candidate = row(candidates[q]);
            double exact = 0;
            squaredDistancesOneByOne(row(id), &candidate, 0, 1, std::size_t(d_), &exact);
            if (exact < bestDistance) {
                bestDistance = exact;
                best = q;
            }
        }
        return {candidates[best], bestDistance};
    }

    const double* points_;
    std::int32_t n_, d_;
    std::vector<double> centroids_;
    std::vector<std::int32_t> members_;
    std::vector<const double*> rows_;  // scratch of nearest(), sized once
    std::vector<double> distances_;
    // The single-precision pass: every id's row rounded, a bound above each row's norm, the
    // scratch of one search, and the share of a distance its rounding may move.
    bool singlePass_;
    std::vector<float> singleRows_;
    std::vector<double> norms_;
    std::vector<const float*> singleCandidates_;
    std::vector<float> singleDistances_;
    std::vector<double> bounds_;
    double relativeBound_ = 0;
};

// The ids not yet merged, future ones included, linked in increasing order.
class ActiveList {
public:
    explicit ActiveList(std::int32_t size) : next_(std::size_t(size)), previous_(std::size_t(size)), active_(std::size_t(size), true) {
        for (std::int32_t i = 0; i < size; ++i) {
            next_[std::size_t(i)] = i + 1;
            previous_[std::size_t(i)] = i - 1;
        }
    }
    std::int32_t start() const { return start_; }
    std::int32_t successor(std::int32_t id) const { return next_[std::size_t(id)]; }
    bool isActive(std::int32_t id) const { return active_[std::size_t(id)]; }
    void remove(std::int32_t id) {
        active_[std::size_t(id)] = false;
        const std::int32_t before = previous_[std::size_t(id)], after = next_[std::size_t(id)];
        if (before >= 0) {
            next_[std::size_t(before)] = after;
        } else {
            start_ = after;
        }
        if (after < std::int32_t(next_.size())) previous_[std::size_t(after)] = before;
    }

private:
    std::vector<std::int32_t> next_, previous_;
    std::vector<bool> active_;
    std::int32_t start_ = 0;
};

struct Merge {
    std::int32_t a, b;
    double distance;
};

void link(const double* matrix, std::int32_t n, std::int32_t d, double* output) {
    CentroidDissimilarity dissimilarity(matrix, n, d);
    const std::int32_t ids = 2 * n - 1;
    std::vector<double> best(std::size_t(ids), std::numeric_limits<double>::infinity());
    std::vector<std::int32_t> nearest(std::size_t(ids), 0);
    // The ids a nearest neighbour is searched among, in increasing order; sized once.
    std::vector<std::int32_t> candidates(static_cast<std::size_t>(n));
    for (std::int32_t j = 0; j < n; ++j) candidates[std::size_t(j)] = j;
    dissimilarity.nearestEarlierPoints(nearest, best, candidates);
    BinaryMinHeap heap(best, n - 1, ids);
    ActiveList active(ids);
    std::vector<Merge> merges;
    merges.reserve(std::size_t(n - 1));
    // The nearest active id below `id`, the first of equally near ones; the start of the
    // active list when none is below.
    auto searchBelow = [&](std::int32_t id) {
        std::size_t count = 1;
        candidates[0] = active.start();
        for (std::int32_t j = active.successor(candidates[0]); j < id; j = active.successor(j)) candidates[count++] = j;
        std::tie(nearest[std::size_t(id)], best[std::size_t(id)]) = dissimilarity.nearest(id, candidates, count);
    };
    for (std::int32_t step = 0; step < n - 1; ++step) {
        const std::int32_t m = n + step;
        std::int32_t a = heap.top();
        while (!active.isActive(nearest[std::size_t(a)])) {
            searchBelow(a);
            heap.siftDown(heap.positionOf(a));
            a = heap.top();
        }
        const std::int32_t b = nearest[std::size_t(a)];
        active.remove(a);
        active.remove(b);
        merges.push_back({a, b, best[std::size_t(a)]});
        if (m == 2 * n - 2) break;
        dissimilarity.merge(a, b, m);
        searchBelow(m);
        if (b < active.start()) {
            heap.remove(active.start());
        } else {
            heap.remove(b);
        }
        heap.replace(a, m, best[std::size_t(m)]);
    }
    for (std::size_t s = 0; s < merges.size(); ++s) {
        const auto& merge = merges[s];
        const std::int32_t low = std::min(merge.a, merge.b), high = std::max(merge.a, merge.b);
        auto size = [&](std::int32_t id) { return id < n ? 1.0 : output[std::size_t(id - n) * 4 + 3]; };
        double* row = output + s * 4;
        row[0] = low;
        row[1] = high;
        row[2] = std::sqrt(merge.distance);
        row[3] = size(low) + size(high);
    }
}

}  // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* matrix, size_t n, size_t d, double* output,
                                                        size_t outputLength) {
    if (matrix == nullptr || output == nullptr) return 1;
    if (n == 0) return 0;
    if (d == 0) return 1;
    constexpr size_t limit = size_t{1} << 31;
    if (n >= limit || d >= limit) return 2;
    if (outputLength < 4 * (n - 1)) return 3;
    if (n == 1) return 0;
    // 2n − 1 cluster ids must fit the 32-bit indices; storage of that size cannot be had anyway.
    if (n > limit / 2) return 4;
    try {
        link(matrix, std::int32_t(n), std::int32_t(d), output);
        return 0;
    } catch (const NanError&) {
        return 5;
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}
