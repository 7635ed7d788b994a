// The depthwise line built for AVX-512; ops-conv.cpp calls it only on processors that have it.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "platform/ml/mil/depthwise-line.hpp"

namespace platform::mil::detail {
namespace {

constexpr std::ptrdiff_t lanes = 16;

// The lanes j of a vector whose input at + j lies in [0, length).
inline __mmask16 insideLanes(std::ptrdiff_t at, std::ptrdiff_t length) {
    const std::ptrdiff_t low = std::clamp<std::ptrdiff_t>(-at, 0, lanes), high = std::clamp<std::ptrdiff_t>(length - at, 0, lanes);
    if (high <= low) return 0;
    const std::uint32_t upTo = (std::uint32_t{1} << high) - 1, below = (std::uint32_t{1} << low) - 1;
    return static_cast<__mmask16>(upTo & ~below);
}

// Floats from at on, at possibly before the line: a masked load reads only its lanes inside.
const float* readFrom(const float* line, std::ptrdiff_t at) {
    return reinterpret_cast<const float*>(reinterpret_cast<std::uintptr_t>(line) + static_cast<std::uintptr_t>(at) * sizeof(float));
}

__mmask16 firstLanes(std::ptrdiff_t count) {
    return count >= lanes ? __mmask16(0xffff) : count <= 0 ? __mmask16(0) : static_cast<__mmask16>((std::uint32_t{1} << count) - 1);
}

}  // namespace

void depthwiseLineAvx512(const DepthwiseLine& line) {
    const auto outLength = static_cast<std::ptrdiff_t>(line.outLength), inLength = static_cast<std::ptrdiff_t>(line.inLength);
    const auto dilation = static_cast<std::ptrdiff_t>(line.dilation), taps = static_cast<std::ptrdiff_t>(line.taps);
    // Four vectors at a time: a sum's taps follow one another, so four sums keep the
    // multiply-adds in flight.
    constexpr int vectors = 4;
    constexpr std::ptrdiff_t block = vectors * lanes;
    for (std::ptrdiff_t p = 0; p < outLength; p += block) {
        __m512 sums[vectors];
        // Where every tap of every lane reads inside the line, as for all but the ends of a
        // long line, no lane needs a mask.
        if (p + block <= outLength && p - line.padBegin >= 0 && p + block + (taps - 1) * dilation - line.padBegin <= inLength) {
#pragma GCC unroll 4
            for (int v = 0; v < vectors; ++v) sums[v] = _mm512_loadu_ps(line.out + p + v * lanes);
            const float* from = line.in + (p - line.padBegin);
            for (std::ptrdiff_t tap = 0; tap < taps; ++tap, from += dilation) {
                const __m512 weight = _mm512_set1_ps(line.weight[tap]);
#pragma GCC unroll 4
                for (int v = 0; v < vectors; ++v) sums[v] = _mm512_fmadd_ps(weight, _mm512_loadu_ps(from + v * lanes), sums[v]);
            }
#pragma GCC unroll 4
            for (int v = 0; v < vectors; ++v) _mm512_storeu_ps(line.out + p + v * lanes, sums[v]);
            continue;
        }
        __mmask16 kept[vectors];
#pragma GCC unroll 4
        for (int v = 0; v < vectors; ++v) {
            kept[v] = firstLanes(outLength - p - v * lanes);
            sums[v] = _mm512_maskz_loadu_ps(kept[v], line.out + p + v * lanes);
        }
        for (std::ptrdiff_t tap = 0; tap < taps; ++tap) {
            const std::ptrdiff_t at = p + tap * dilation - line.padBegin;
            const __m512 weight = _mm512_set1_ps(line.weight[tap]);
            // A lane reading outside the line keeps its sum, as the loop skips it; masked
            // loads read nothing there.
#pragma GCC unroll 4
            for (int v = 0; v < vectors; ++v) {
                const __mmask16 reads = kept[v] & insideLanes(at + v * lanes, inLength);
                sums[v] = _mm512_mask3_fmadd_ps(weight, _mm512_maskz_loadu_ps(reads, readFrom(line.in, at + v * lanes)), sums[v], reads);
            }
        }
#pragma GCC unroll 4
        for (int v = 0; v < vectors; ++v) _mm512_mask_storeu_ps(line.out + p + v * lanes, kept[v], sums[v]);
    }
}

}  // namespace platform::mil::detail
