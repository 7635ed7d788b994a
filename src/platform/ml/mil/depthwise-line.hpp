#pragma once
// One line of a depthwise conv of stride 1, built for AVX-512 and for AVX2: every output
// position adds its taps in order, each where it reads inside the line, as the conv's own
// loop does, with one rounding per tap (a fused multiply-add), so both builds give the same
// bits. Positions go sixteen (eight) to a vector, the ends of the line masked, so no
// position takes a slower path than another.

#include <cstddef>

namespace platform::mil {

struct DepthwiseLine {
    const float* in = nullptr;  // the input channel's line
    std::size_t inLength = 0;
    const float* weight = nullptr;  // the taps of this line of the kernel
    std::size_t taps = 1, dilation = 1;
    std::ptrdiff_t padBegin = 0;
    float* out = nullptr;  // the output line, holding what the taps add to
    std::size_t outLength = 0;
};

// Whether this processor runs the kernel (AVX-512, or AVX2 with FMA).
bool depthwiseLineRuns();

// out[p] += weight[t] * in[p + t * dilation - padBegin] for each tap t in turn, where that
// lies in [0, inLength), for p in [0, outLength).
void depthwiseLine(const DepthwiseLine& line);

namespace detail {
void depthwiseLineAvx512(const DepthwiseLine& line);
void depthwiseLineAvx2(const DepthwiseLine& line);
}  // namespace detail

}  // namespace platform::mil
