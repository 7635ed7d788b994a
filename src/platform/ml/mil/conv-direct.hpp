#pragma once
// A 1-D conv of stride 1 read straight from its input: each tap of the kernel reads a
// shifted view of the input channels, so no im2col rows are formed; where a view reaches
// into the padding, a copy of it between zeros is read instead. The weight is the conv's
// rows as the matrix product packs them (groups of four output channels, each for every
// depth in turn), so that a weight packed once at load serves both.
//
// Each output adds the bias, then the channels in order and each channel's taps in order,
// whatever the block of outputs around it: its bits depend on the shape alone, never on how
// the positions are shared out.

#include <cstddef>

namespace platform::mil {

struct DirectConv1d {
    const float* in = nullptr;       // [channels, length] rows of one batch item and group
    std::size_t channels = 0, length = 0;
    const float* weight = nullptr;   // rows packed in fours: the four from row r on at r x depth
    std::size_t outChannels = 0;     // a multiple of four
    std::size_t taps = 1, dilation = 1;
    std::size_t padBegin = 0;
    const float* bias = nullptr;     // one per output channel, or none
    float* out = nullptr;            // [outChannels, outLength] rows
    std::size_t outLength = 0;
    // What the conv's tail would do next, done on the sums before they are stored: a
    // batch_norm's scale and shift per output channel (rounded as its kernel rounds them),
    // then a relu.
    const float* scale = nullptr;
    const float* shift = nullptr;
    bool relu = false;
};

// Whether this processor runs the kernel (AVX-512).
bool directConvRuns();

// Output positions [first, first + count) of every output channel.
void directConvPositions(const DirectConv1d& conv, std::size_t first, std::size_t count);

// Positions one block of the kernel computes, for every output channel in turn.
constexpr std::size_t directConvBlock = 48;

namespace detail {
void directConvPositionsAvx512(const DirectConv1d& conv, std::size_t first, std::size_t count);
}  // namespace detail

}  // namespace platform::mil
