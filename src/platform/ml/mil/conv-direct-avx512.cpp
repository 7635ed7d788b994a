// The direct 1-D conv built for AVX-512; ops-conv.cpp calls it only on processors that have it.

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "platform/ml/mil/conv-direct.hpp"

namespace platform::mil::detail {
namespace {

// Input channels one pass over a block adds up before the next: their views of a block
// (48 positions and the kernel's reach) stay in the first-level cache while every tile of
// output channels reads them.
constexpr std::size_t channelChunk = 128;

// Where a block reads its input: channels rows of length floats, its first output's first
// tap at start (every lane of every tap's view inside the rows).
struct BlockInput {
    const float* in;
    std::size_t length;
    std::size_t start;
};

// Output channels [row, row + Rows) at positions [first, first + 16 Vectors), the last
// vector's lanes cut to lastLanes; channels [channelBegin, channelEnd) added to what the
// outputs hold, or to the bias where channelBegin is the first. The last chunk of channels
// runs the epilogue on the sums before they are stored.
template <int Rows, int Vectors>
void tile(const DirectConv1d& p, const BlockInput& input, std::size_t row, std::size_t first, __mmask16 lastLanes, std::size_t channelBegin,
          std::size_t channelEnd) {
    static_assert(Rows == 4 || Rows == 8);
    const std::size_t depth = p.channels * p.taps;
    __mmask16 stored[Vectors];
#pragma GCC unroll 8
    for (int v = 0; v < Vectors; ++v) stored[v] = v == Vectors - 1 ? lastLanes : __mmask16(0xffff);
    __m512 sums[Rows][Vectors];
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
        const float* out = p.out + (row + static_cast<std::size_t>(r)) * p.outLength + first;
#pragma GCC unroll 8
        for (int v = 0; v < Vectors; ++v) {
            if (channelBegin == 0) {
                sums[r][v] = _mm512_set1_ps(p.bias ? p.bias[row + static_cast<std::size_t>(r)] : 0.0f);
            } else {
                sums[r][v] = _mm512_maskz_loadu_ps(stored[v], out + 16 * v);
            }
        }
    }
    const float* low = p.weight + row * depth;  // rows row to row + 3, four values a depth
    const float* high = low + 4 * depth;        // rows row + 4 to row + 7
    for (std::size_t c = channelBegin; c < channelEnd; ++c) {
        const float* channel = input.in + c * input.length + input.start;
        for (std::size_t tap = 0; tap < p.taps; ++tap) {
            const std::size_t k = c * p.taps + tap;
            const float* view = channel + tap * p.dilation;
            __m512 x[Vectors];
#pragma GCC unroll 8
            for (int v = 0; v < Vectors; ++v) x[v] = _mm512_loadu_ps(view + 16 * v);
#pragma GCC unroll 8
            for (int r = 0; r < 4; ++r) {
                const __m512 w = _mm512_set1_ps(low[k * 4 + static_cast<std::size_t>(r)]);
#pragma GCC unroll 8
                for (int v = 0; v < Vectors; ++v) sums[r][v] = _mm512_fmadd_ps(w, x[v], sums[r][v]);
            }
            if constexpr (Rows == 8) {
#pragma GCC unroll 8
                for (int r = 0; r < 4; ++r) {
                    const __m512 w = _mm512_set1_ps(high[k * 4 + static_cast<std::size_t>(r)]);
#pragma GCC unroll 8
                    for (int v = 0; v < Vectors; ++v) sums[4 + r][v] = _mm512_fmadd_ps(w, x[v], sums[4 + r][v]);
                }
            }
        }
    }
    const bool last = channelEnd == p.channels;
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
        const std::size_t o = row + static_cast<std::size_t>(r);
        float* out = p.out + o * p.outLength + first;
#pragma GCC unroll 8
        for (int v = 0; v < Vectors; ++v) {
            __m512 value = sums[r][v];
            // Rounded twice, as batch_norm's kernel rounds: the compiler fuses a plain
            // product and sum into one step, but not these.
            if (last && p.scale) {
                const __m512 scaled = _mm512_mul_round_ps(value, _mm512_set1_ps(p.scale[o]), _MM_FROUND_CUR_DIRECTION);
                value = _mm512_add_round_ps(scaled, _mm512_set1_ps(p.shift[o]), _MM_FROUND_CUR_DIRECTION);
            }
            // The relu op's own order of operands, so that a NaN stays one.
            if (last && p.relu) value = _mm512_max_ps(_mm512_setzero_ps(), value);
            _mm512_mask_storeu_ps(out + 16 * v, stored[v], value);
        }
    }
}

using Tile = void (*)(const DirectConv1d&, const BlockInput&, std::size_t, std::size_t, __mmask16, std::size_t, std::size_t);

template <int Rows>
Tile tileOf(std::size_t vectors) {
    switch (vectors) {
        case 1: return tile<Rows, 1>;
        case 2: return tile<Rows, 2>;
        default: return tile<Rows, 3>;
    }
}

}  // namespace

void directConvPositionsAvx512(const DirectConv1d& p, std::size_t first, std::size_t count) {
    static_assert(directConvBlock == 48);
    const std::size_t reach = (p.taps - 1) * p.dilation;
    thread_local std::vector<float> window;
    for (std::size_t block = first; block < first + count; block += directConvBlock) {
        const std::size_t width = std::min(directConvBlock, first + count - block), vectors = (width + 15) / 16;
        const auto lastLanes = static_cast<__mmask16>((1u << (width - 16 * (vectors - 1))) - 1u);
        // Where a tap's view of the block reaches past either end of the channels (or the
        // last vector's lanes past the block do), a copy of the views between zeros.
        const std::size_t span = 16 * vectors + reach;
        BlockInput input{p.in, p.length, block - p.padBegin};
        if (block < p.padBegin || block - p.padBegin + span > p.length) {
            window.assign(p.channels * span, 0.0f);
            const auto from = static_cast<std::ptrdiff_t>(block) - static_cast<std::ptrdiff_t>(p.padBegin);
            const std::ptrdiff_t low = std::max<std::ptrdiff_t>(0, -from);
            const std::ptrdiff_t high = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(p.length) - from, low, static_cast<std::ptrdiff_t>(span));
            for (std::size_t c = 0; c < p.channels; ++c) {
                std::copy(p.in + c * p.length + (from + low), p.in + c * p.length + (from + high), window.data() + c * span + low);
            }
            input = {window.data(), span, 0};
        }
        const Tile eight = tileOf<8>(vectors), four = tileOf<4>(vectors);
        for (std::size_t chunk = 0; chunk < p.channels; chunk += channelChunk) {
            const std::size_t end = std::min(p.channels, chunk + channelChunk);
            std::size_t row = 0;
            for (; row + 8 <= p.outChannels; row += 8) eight(p, input, row, block, lastLanes, chunk, end);
            if (row < p.outChannels) four(p, input, row, block, lastLanes, chunk, end);
        }
    }
}

}  // namespace platform::mil::detail
