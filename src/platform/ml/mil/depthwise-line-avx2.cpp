// The depthwise line built for AVX2 with FMA; depthwise-line.cpp calls it only on processors
// that have them and not AVX-512.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "platform/ml/mil/depthwise-line.hpp"

namespace platform::mil::detail {
namespace {

constexpr std::ptrdiff_t lanes = 8;

// All bits set in the lanes j of [low, high), each bound clamped to the vector.
inline __m256i lanesBetween(std::ptrdiff_t low, std::ptrdiff_t high) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const auto from = static_cast<int>(std::clamp<std::ptrdiff_t>(low, 0, lanes)), to = static_cast<int>(std::clamp<std::ptrdiff_t>(high, 0, lanes));
    return _mm256_and_si256(_mm256_cmpgt_epi32(index, _mm256_set1_epi32(from - 1)), _mm256_cmpgt_epi32(_mm256_set1_epi32(to), index));
}

// Floats from at on, at possibly before the line: a masked load reads only its lanes inside.
const float* readFrom(const float* line, std::ptrdiff_t at) {
    return reinterpret_cast<const float*>(reinterpret_cast<std::uintptr_t>(line) + static_cast<std::uintptr_t>(at) * sizeof(float));
}

}  // namespace

void depthwiseLineAvx2(const DepthwiseLine& line) {
    const auto outLength = static_cast<std::ptrdiff_t>(line.outLength), inLength = static_cast<std::ptrdiff_t>(line.inLength);
    const auto dilation = static_cast<std::ptrdiff_t>(line.dilation), taps = static_cast<std::ptrdiff_t>(line.taps);
    // Whether every tap of positions [p, p + count) reads inside the line, as for all but
    // the ends of a long line: no lane needs a mask.
    const auto inside = [&](std::ptrdiff_t p, std::ptrdiff_t count) {
        return p + count <= outLength && p - line.padBegin >= 0 && p + count + (taps - 1) * dilation - line.padBegin <= inLength;
    };
    // Vectors whose lanes may read outside the line or lie past its end, from positions
    // at[0, count): their sums' taps are a chain of multiply-adds and blends, so up to four
    // vectors (the two ends of a line among them) go through their taps together.
    constexpr int edgeGroup = 4;
    const auto maskedGroup = [&]<int count>(const std::ptrdiff_t* at) {
        __m256i kept[count];
        __m256 sums[count];
#pragma GCC unroll 4
        for (int v = 0; v < count; ++v) {
            kept[v] = lanesBetween(0, outLength - at[v]);
            sums[v] = _mm256_maskload_ps(line.out + at[v], kept[v]);
        }
        for (std::ptrdiff_t tap = 0; tap < taps; ++tap) {
            const __m256 weight = _mm256_broadcast_ss(line.weight + tap);
#pragma GCC unroll 4
            for (int v = 0; v < count; ++v) {
                const std::ptrdiff_t first = at[v] + tap * dilation - line.padBegin;
                // A lane reading outside the line keeps its sum (even the sign of a zero), as
                // the loop skips it; masked loads read nothing there.
                const __m256i reads = _mm256_and_si256(kept[v], lanesBetween(-first, inLength - first));
                const __m256 added = _mm256_fmadd_ps(weight, _mm256_maskload_ps(readFrom(line.in, first), reads), sums[v]);
                sums[v] = _mm256_blendv_ps(sums[v], added, _mm256_castsi256_ps(reads));
            }
        }
#pragma GCC unroll 4
        for (int v = 0; v < count; ++v) _mm256_maskstore_ps(line.out + at[v], kept[v], sums[v]);
    };
    // (A count known when compiled keeps the sums in registers.)
    const auto masked = [&](const std::ptrdiff_t* at, int count) {
        switch (count) {
            case 1: maskedGroup.template operator()<1>(at); break;
            case 2: maskedGroup.template operator()<2>(at); break;
            case 3: maskedGroup.template operator()<3>(at); break;
            default: maskedGroup.template operator()<4>(at); break;
        }
    };
    std::ptrdiff_t edges[edgeGroup];
    int edgeCount = 0;
    const auto edge = [&](std::ptrdiff_t p) {
        edges[edgeCount++] = p;
        if (edgeCount == edgeGroup) masked(edges, edgeCount), edgeCount = 0;
    };
    // Vectors of positions inside the line from p on, a group of them at a time: a sum's
    // taps follow one another, so several sums keep the multiply-adds in flight.
    const auto run = [&]<int vectors>(std::ptrdiff_t& p) {
        for (; inside(p, vectors * lanes); p += vectors * lanes) {
            __m256 sums[vectors];
#pragma GCC unroll 8
            for (int v = 0; v < vectors; ++v) sums[v] = _mm256_loadu_ps(line.out + p + v * lanes);
            const float* from = line.in + (p - line.padBegin);
            for (std::ptrdiff_t tap = 0; tap < taps; ++tap, from += dilation) {
                const __m256 weight = _mm256_broadcast_ss(line.weight + tap);
#pragma GCC unroll 8
                for (int v = 0; v < vectors; ++v) sums[v] = _mm256_fmadd_ps(weight, _mm256_loadu_ps(from + v * lanes), sums[v]);
            }
#pragma GCC unroll 8
            for (int v = 0; v < vectors; ++v) _mm256_storeu_ps(line.out + p + v * lanes, sums[v]);
        }
    };
    // The padded start a vector at a time, the inside in groups, then the rest.
    std::ptrdiff_t p = 0;
    for (; p < outLength && p < line.padBegin; p += lanes) edge(p);
    run.template operator()<8>(p);
    run.template operator()<1>(p);
    for (; p < outLength; p += lanes) edge(p);
    if (edgeCount > 0) masked(edges, edgeCount);
}

}  // namespace platform::mil::detail
