// Convolutions: conv over one to three spatial dimensions, with every padding mode. A
// pointwise conv is a matrix product on x as it lies, a depthwise one (one input channel
// per group) runs directly, a 1-D one of stride 1 reads its taps as shifted views of x
// (conv-direct.hpp) where the processor has AVX-512, and every other one runs as im2col
// blocks and matrix products.
// conv_transpose, its adjoint, is a product into columns that are then added into place.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/ml/mil/conv-direct.hpp"
#include "platform/ml/mil/depthwise-line.hpp"
#include "platform/ml/mil/elementwise-tail.hpp"
#include "platform/ml/mil/gemm.hpp"
#include "platform/ml/mil/kernel-support.hpp"
#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/packed-weight.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// Sizes and padding of each spatial dimension of a conv, from its parameters. Where an
// input size is a symbol, the output size is that symbol when the mode keeps the size and
// unknown otherwise (the padding of "same" then too, -1).
struct ConvGeometry {
    int spatial = 0;
    std::int64_t groups = 1;
    std::vector<std::int64_t> input, kernel, stride, dilation, padBegin, padEnd;
    std::vector<std::optional<std::int64_t>> output;
};

std::vector<std::int64_t> perDimension(const NodeView& context, std::string_view parameter, int spatial, std::int64_t absent) {
    if (!context.has(parameter)) return std::vector<std::int64_t>(static_cast<std::size_t>(spatial), absent);
    auto values = context.constantIntegers(parameter);
    if (values.size() != static_cast<std::size_t>(spatial)) {
        throw OpError(fmt::format("{} has {} values for {} spatial dimensions", parameter, values.size(), spatial));
    }
    return values;
}

// The parameters conv and conv_transpose share: x [N, C, *D] with 1 to 3 spatial
// dimensions, a weight of x's rank, groups, strides, dilations, the pad type and the pad
// (all zeros unless "custom").
struct ConvParameters {
    int spatial = 0;
    std::int64_t groups = 1;
    std::vector<std::int64_t> stride, dilation, pad;
    std::string padType;
};

ConvParameters convParameters(const NodeView& context, bool sameLower) {
    const Dims& x = context.dims("x");
    const Dims& w = context.dims("weight");
    if (x.rank < 3 || x.rank > 5) throw OpError(fmt::format("x has rank {}, {} takes 3 to 5", x.rank, context.op().name));
    if (w.rank != x.rank) throw OpError(fmt::format("the weight has rank {}, x has {}", w.rank, x.rank));
    ConvParameters p;
    p.spatial = x.rank - 2;
    p.groups = context.constantInteger("groups");
    if (p.groups < 1) throw OpError(fmt::format("groups is {}", p.groups));
    p.stride = perDimension(context, "strides", p.spatial, 1);
    p.dilation = perDimension(context, "dilations", p.spatial, 1);
    p.padType = context.constantText("pad_type");
    p.pad.assign(static_cast<std::size_t>(2 * p.spatial), 0);
    if (p.padType == "custom") {
        if (context.has("pad")) p.pad = perDimension(context, "pad", 2 * p.spatial, 0);
    } else if (p.padType == "same_lower" && sameLower) {
        if (context.revision() < 16) throw OpError("pad_type same_lower does not exist before ios16");
    } else if (p.padType != "valid" && p.padType != "same") {
        throw OpError(fmt::format("pad_type {} is not known to {}", p.padType, context.op().name));
    }
    for (std::size_t d = 0; d < p.stride.size(); ++d) {
        if (p.stride[d] < 1 || p.dilation[d] < 1) throw OpError("strides and dilations must be positive");
        if (p.pad[2 * d] < 0 || p.pad[2 * d + 1] < 0) throw OpError("pad must not be negative");
    }
    return p;
}

ConvGeometry convGeometry(const NodeView& context) {
    const ConvParameters p = convParameters(context, true);
    const Dims& x = context.dims("x");
    const Dims& w = context.dims("weight");
    ConvGeometry g;
    g.spatial = p.spatial;
    g.groups = p.groups;
    g.stride = p.stride;
    g.dilation = p.dilation;
    const std::string& padType = p.padType;
    const std::vector<std::int64_t>& pad = p.pad;
    const std::int64_t channels = x[1];
    if (w[0] >= 0 && w[0] % g.groups != 0) throw OpError(fmt::format("{} output channels do not divide into {} groups", w[0], g.groups));
    if (channels >= 0 && w[1] >= 0 && w[1] * g.groups != channels) {
        throw OpError(fmt::format("x has {} channels, the weight takes {} in each of {} groups", channels, w[1], g.groups));
    }
    for (int d = 0; d < g.spatial; ++d) {
        const auto k = static_cast<std::size_t>(d);
        const std::int64_t size = x[d + 2], kernel = w[d + 2];
        if (kernel < 0) throw OpUnsupported("a weight of open size");
        const std::int64_t effective = g.dilation[k] * (kernel - 1) + 1;
        std::optional<std::int64_t> out;
        std::int64_t begin = 0, end = 0;
        if (padType == "same" || padType == "same_lower") {
            if (size >= 0) {
                out = (size + g.stride[k] - 1) / g.stride[k];
                const std::int64_t total = std::max<std::int64_t>((*out - 1) * g.stride[k] + effective - size, 0);
                begin = padType == "same" ? total / 2 : (total + 1) / 2;
                end = total - begin;
            } else if (g.stride[k] == 1) {
                out = size;  // the same symbol
                begin = end = -1;
            }
        } else {
            begin = pad[2 * k];
            end = pad[2 * k + 1];
            if (size >= 0) {
                const std::int64_t padded = size + begin + end;
                if (padded < effective) throw OpError(fmt::format("a kernel of {} does not fit a padded size of {}", effective, padded));
                out = (padded - effective) / g.stride[k] + 1;
            } else if (g.stride[k] == 1 && begin + end == effective - 1) {
                out = size;
            }
        }
        g.input.push_back(size);
        g.kernel.push_back(kernel);
        g.padBegin.push_back(begin);
        g.padEnd.push_back(end);
        g.output.push_back(out);
    }
    return g;
}

// The output of a conv or conv_transpose: [N, channels, *sizes], its bias checked.
std::vector<ValueType> convOutput(InferContext& context, std::int64_t channels, const std::vector<std::optional<std::int64_t>>& sizes) {
    const Dims out = spatialOutputDims(context, channels, sizes);
    if (context.has("bias") && (context.rank("bias") != 1 || (context.dims("bias")[0] >= 0 && out[1] >= 0 && context.dims("bias")[0] != out[1]))) {
        throw OpError(fmt::format("the bias {} does not match {} output channels", dimsText(context.dims("bias")), out[1]));
    }
    return {ValueType::tensor(context.type("x").dataType, out)};
}

std::vector<ValueType> inferConv(InferContext& context) {
    requireFloating(context, "x");
    requireFloating(context, "weight");
    return convOutput(context, context.dims("weight")[0], convGeometry(context).output);
}


// A conv's sizes as a kernel needs them, all known.
struct ConvShape {
    std::size_t batch = 0, inChannels = 0, outChannels = 0, groups = 1;
    std::size_t inGroup = 0, outGroup = 0;  // channels per group
    std::size_t inSpatial = 1, outSpatial = 1, kernelCount = 1;
    std::vector<std::size_t> inSizes, outSizes, kernel, stride, dilation;
    std::vector<std::ptrdiff_t> padBegin;
};

ConvShape convShape(const RunContext& context, const ConvGeometry& g, const Tensor& out) {
    const Tensor& x = context.input("x");
    ConvShape s;
    s.batch = static_cast<std::size_t>(x.dims[0]);
    s.inChannels = static_cast<std::size_t>(x.dims[1]);
    s.outChannels = static_cast<std::size_t>(out.dims[1]);
    s.groups = static_cast<std::size_t>(g.groups);
    s.inGroup = s.inChannels / s.groups;
    s.outGroup = s.outChannels / s.groups;
    for (int d = 0; d < g.spatial; ++d) {
        const auto k = static_cast<std::size_t>(d);
        s.inSizes.push_back(static_cast<std::size_t>(x.dims[d + 2]));
        s.outSizes.push_back(static_cast<std::size_t>(out.dims[d + 2]));
        s.kernel.push_back(static_cast<std::size_t>(g.kernel[k]));
        s.stride.push_back(static_cast<std::size_t>(g.stride[k]));
        s.dilation.push_back(static_cast<std::size_t>(g.dilation[k]));
        s.padBegin.push_back(static_cast<std::ptrdiff_t>(g.padBegin[k]));
        s.inSpatial *= s.inSizes.back();
        s.outSpatial *= s.outSizes.back();
        s.kernelCount *= s.kernel.back();
    }
    return s;
}

// The input position a kernel tap reads for an output position, along one dimension;
// negative or past the size where it falls in the padding.
std::ptrdiff_t tapPosition(const ConvShape& s, std::size_t d, std::size_t out, std::size_t tap) {
    return static_cast<std::ptrdiff_t>(out * s.stride[d] + tap * s.dilation[d]) - s.padBegin[d];
}

// How a 1-D pointwise conv of one group writing channels cuts each plane for the pool:
// blocks of positions and of output channels. Whether it reads x as channels or as rows
// (the layout pass's conv), the cut is the same, and so are the bits: the product's
// rounding depends on where its blocks of positions start. A widening conv of channels
// enough takes a block of them a thread over every position: cut by positions, every block
// multiplied the whole weight by a few columns, and four threads ran the conformer's 256 to
// 512 channels only 1.9x as fast as one. (Its 256 to 256 back to rows ran a quarter slower
// on four threads cut by channels than by positions.)
struct PointwiseCut {
    std::size_t columns, channels;
};
// Blocks of output positions: enough of them to keep the pool busy (two a thread), of 64 at least.
std::size_t positionBlock(std::size_t length, std::size_t threads) {
    return std::min(std::max<std::size_t>(64, (length + 2 * threads - 1) / (2 * threads)), length);
}
constexpr std::size_t channelsEachAtLeast = 32;
PointwiseCut pointwiseCut(std::size_t inChannels, std::size_t outChannels, std::size_t length, std::size_t threads) {
    if (outChannels > inChannels && outChannels >= threads * channelsEachAtLeast) return {length, ((outChannels + threads - 1) / threads + 15) / 16 * 16};
    return {positionBlock(length, threads), outChannels};
}

// Output channels start at the bias (or zero).
void fillBias(float* out, std::size_t count, const float* bias) { std::fill_n(out, count, bias ? *bias : 0.0f); }

// One output channel of a conv whose groups each read a single input channel: the taps
// of the last dimension run along whole output lines.
void depthwiseChannel(const ConvShape& s, const float* in, const float* weight, float* out) {
    const std::size_t spatial = s.inSizes.size(), last = spatial - 1;
    const std::size_t outLine = s.outSizes[last], inLine = s.inSizes[last], taps = s.kernel[last];
    const std::size_t lines = s.outSpatial / outLine, kernelLines = s.kernelCount / taps;
    std::size_t outIndex[3]{}, tapIndex[3]{};
    for (std::size_t line = 0; line < lines; ++line) {
        // The multi-index of this output line and of each kernel line, over the leading dimensions.
        for (std::size_t rest = line, d = last; d-- > 0;) outIndex[d] = rest % s.outSizes[d], rest /= s.outSizes[d];
        float* o = out + line * outLine;
        for (std::size_t kernelLine = 0; kernelLine < kernelLines; ++kernelLine) {
            for (std::size_t rest = kernelLine, d = last; d-- > 0;) tapIndex[d] = rest % s.kernel[d], rest /= s.kernel[d];
            std::size_t inOffset = 0;
            bool inside = true;
            for (std::size_t d = 0; d < last && inside; ++d) {
                const std::ptrdiff_t at = tapPosition(s, d, outIndex[d], tapIndex[d]);
                inside = at >= 0 && at < static_cast<std::ptrdiff_t>(s.inSizes[d]);
                inOffset = inOffset * s.inSizes[d] + static_cast<std::size_t>(at);
            }
            if (!inside) continue;
            const float* i = in + inOffset * inLine;
            const float* w = weight + kernelLine * taps;
            const auto stride = static_cast<std::ptrdiff_t>(s.stride[last]);
            static const bool lineRuns = depthwiseLineRuns();
            if (stride == 1 && lineRuns) {
                depthwiseLine({.in = i, .inLength = inLine, .weight = w, .taps = taps, .dilation = s.dilation[last], .padBegin = s.padBegin[last],
                               .out = o, .outLength = outLine});
                continue;
            }
            const auto shiftOf = [&](std::size_t tap) { return static_cast<std::ptrdiff_t>(tap * s.dilation[last]) - s.padBegin[last]; };
            // Output positions p whose input p * stride + shift lies inside the line.
            const auto firstOf = [&](std::ptrdiff_t shift) { return shift >= 0 ? 0 : (-shift + stride - 1) / stride; };
            const auto endOf = [&](std::ptrdiff_t shift) {
                return std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(outLine), (static_cast<std::ptrdiff_t>(inLine) - shift + stride - 1) / stride);
            };
            // Where every tap reads inside the line, a strip of positions adds up its taps in
            // registers and is stored once, rather than loaded and stored for every tap. Each
            // position still adds its taps in order, so the bits are those of the loop below.
            std::ptrdiff_t low = 0, high = static_cast<std::ptrdiff_t>(outLine);
            for (std::size_t tap = 0; tap < taps; ++tap) low = std::max(low, firstOf(shiftOf(tap))), high = std::min(high, endOf(shiftOf(tap)));
            std::ptrdiff_t covered = low;  // [low, covered) is added up in strips
            const auto strips = [&]<std::ptrdiff_t strip>() {
                for (; stride == 1 && covered + strip <= high; covered += strip) {
                    float sums[strip];
#pragma GCC unroll 32
                    for (std::ptrdiff_t k = 0; k < strip; ++k) sums[k] = o[covered + k];
                    for (std::size_t tap = 0; tap < taps; ++tap) {
                        const float value = w[tap];
                        const float* source = i + shiftOf(tap) + covered;
#pragma GCC unroll 32
                        for (std::ptrdiff_t k = 0; k < strip; ++k) sums[k] += value * source[k];
                    }
#pragma GCC unroll 32
                    for (std::ptrdiff_t k = 0; k < strip; ++k) o[covered + k] = sums[k];
                }
            };
            strips.template operator()<32>();
            strips.template operator()<8>();
            for (std::size_t tap = 0; tap < taps; ++tap) {
                const std::ptrdiff_t shift = shiftOf(tap), first = firstOf(shift), end = endOf(shift);
                const float value = w[tap];
                // The positions outside the strips: before them and after them.
                for (const auto& [from, to] : {std::pair{first, std::min(end, low)}, std::pair{std::max(first, covered), end}}) {
                    if (stride == 1) {
                        const float* source = i + shift;
                        for (std::ptrdiff_t p = from; p < to; ++p) o[p] += value * source[p];
                    } else {
                        for (std::ptrdiff_t p = from; p < to; ++p) o[p] += value * i[p * stride + shift];
                    }
                }
            }
        }
    }
}

// Columns [first, first + columns) of row r of the im2col block of a conv along one
// dimension: a strided run of its channel between zeros.
void im2colRun1d(const ConvShape& s, const float* in, std::size_t first, std::size_t columns, std::size_t r, float* row) {
    const auto size = static_cast<std::ptrdiff_t>(s.inSizes[0]), stride = static_cast<std::ptrdiff_t>(s.stride[0]);
    const std::size_t c = r / s.kernelCount, tap = r % s.kernelCount;
    const std::ptrdiff_t shift = tapPosition(s, 0, first, tap);
    // Columns j read shift + j * stride, inside the channel for j in [low, high).
    const std::ptrdiff_t low = std::min<std::ptrdiff_t>(shift >= 0 ? 0 : (-shift + stride - 1) / stride, static_cast<std::ptrdiff_t>(columns));
    const std::ptrdiff_t high = std::clamp<std::ptrdiff_t>((size - shift + stride - 1) / stride, low, static_cast<std::ptrdiff_t>(columns));
    const float* channel = in + c * s.inSpatial + shift;
    std::fill(row, row + low, 0.0f);
    if (stride == 1) {
        std::copy(channel + low, channel + high, row + low);
    } else {
        for (std::ptrdiff_t j = low; j < high; ++j) row[j] = channel[j * stride];
    }
    std::fill(row + high, row + columns, 0.0f);
}

// Rows [rowBegin, rowEnd) of the im2col block of a conv along one dimension, into block
// (columns floats a row).
void im2colRows1d(const ConvShape& s, const float* in, std::size_t first, std::size_t columns, std::size_t rowBegin, std::size_t rowEnd, float* block) {
    for (std::size_t r = rowBegin; r < rowEnd; ++r) im2colRun1d(s, in, first, columns, r, block + (r - rowBegin) * columns);
}

// The same block's rows [rowBegin, rowBegin + depth) as the product's kernel reads them
// packed: each group of its columns takes, row by row, its run of the channel. A group's
// rows follow each other, and the channel and tap of a row follow from the last one's
// rather than from two divisions per row.
void im2colPacked1d(const ConvShape& s, const float* in, std::size_t first, std::size_t columns, std::size_t rowBegin, std::size_t depth, float* packed) {
    const auto size = static_cast<std::ptrdiff_t>(s.inSizes[0]);
    const std::size_t taps = s.kernelCount;
    const auto dilation = static_cast<std::ptrdiff_t>(s.dilation[0]);
    for (const auto& group : gemmColumnGroups(columns)) {
        const std::ptrdiff_t start = tapPosition(s, 0, first + group.first, 0);
        float* to = packed + group.first * depth;
        std::size_t c = rowBegin / taps, tap = rowBegin % taps;
        const auto rows = [&](auto width) {
            for (std::size_t r = rowBegin; r < rowBegin + depth; ++r, to += width) {
                // A run inside the channel is a plain copy.
                const std::ptrdiff_t at = start + static_cast<std::ptrdiff_t>(tap) * dilation;
                if (s.stride[0] == 1 && at >= 0 && at + static_cast<std::ptrdiff_t>(width) <= size) {
                    std::memcpy(to, in + c * s.inSpatial + at, width * sizeof(float));
                } else {
                    im2colRun1d(s, in, first + group.first, width, r, to);
                }
                if (++tap == taps) tap = 0, ++c;
            }
        };
        // The kernel's usual widths as constants, so that each copy is a few moves.
        switch (group.width) {
            case 48: rows(std::integral_constant<std::size_t, 48>()); break;
            case 32: rows(std::integral_constant<std::size_t, 32>()); break;
            case 24: rows(std::integral_constant<std::size_t, 24>()); break;
            case 16: rows(std::integral_constant<std::size_t, 16>()); break;
            case 8: rows(std::integral_constant<std::size_t, 8>()); break;
            default: rows(group.width);
        }
    }
}

// Rows of an im2col block: one per input channel of the group and kernel tap, in the
// weight's order; columns: the block's output positions.
void im2colBlock(const ConvShape& s, const float* in, std::size_t first, std::size_t columns, float* block, std::ptrdiff_t* offsets) {
    const std::size_t spatial = s.inSizes.size();
    if (spatial == 1) {
        im2colRows1d(s, in, first, columns, 0, s.inGroup * s.kernelCount, block);
        return;
    }
    std::size_t tapIndex[3]{};
    for (std::size_t tap = 0; tap < s.kernelCount; ++tap) {
        for (std::size_t rest = tap, d = spatial; d-- > 0;) tapIndex[d] = rest % s.kernel[d], rest /= s.kernel[d];
        for (std::size_t j = 0; j < columns; ++j) {
            std::ptrdiff_t offset = 0;
            for (std::size_t rest = first + j, d = spatial, scale = 1; d-- > 0;) {
                const std::ptrdiff_t at = tapPosition(s, d, rest % s.outSizes[d], tapIndex[d]);
                rest /= s.outSizes[d];
                if (at < 0 || at >= static_cast<std::ptrdiff_t>(s.inSizes[d])) {
                    offset = -1;
                    break;
                }
                offset += at * static_cast<std::ptrdiff_t>(scale);
                scale *= s.inSizes[d];
            }
            offsets[j] = offset;
        }
        for (std::size_t c = 0; c < s.inGroup; ++c) {
            const float* channel = in + c * s.inSpatial;
            float* row = block + (c * s.kernelCount + tap) * columns;
            for (std::size_t j = 0; j < columns; ++j) row[j] = offsets[j] >= 0 ? channel[offsets[j]] : 0.0f;
        }
    }
}

// Elements of one im2col block at most (about a megabyte).
constexpr std::size_t im2colBlockFloats = std::size_t{1} << 18;

// Whether the direct kernel runs a conv: one along a line, of stride 1, over more than one
// channel and tap (neither depthwise nor pointwise), whose product is the shared one and
// whose output channels come in fours. A weight held packed as the product's rows is read
// as it lies, one held as stored packed so for the run; either way the same bits.
bool runsDirect(const ConvShape& s, bool shared) {
    static const bool runs = directConvRuns();
    return runs && shared && s.inSizes.size() == 1 && s.stride[0] == 1 && s.outGroup % 4 == 0 && s.inGroup > 1 && s.kernelCount > 1;
}

bool packedInFours(const ConvShape& s, const GemmPackedOperand& rows) {
    if (rows.parts() != s.groups || rows.depth() != s.inGroup * s.kernelCount || rows.outer() != s.outChannels) return false;
    return std::all_of(rows.groups().begin(), rows.groups().end(), [](const GemmColumnGroup& group) { return group.width == 4; });
}

// A stored weight [C_out, C_in / groups, K] as the product packs its rows: each four rows
// from r on at r x depth, their four values for each depth in turn.
const float* packInFours(RunContext& context, const ConvShape& s, const float* weight) {
    const std::size_t depth = s.inGroup * s.kernelCount;
    float* packed = context.scratch().floats(s.outChannels * depth);
    for (std::size_t row = 0; row < s.outChannels; row += 4) {
        for (std::size_t k = 0; k < depth; ++k) {
            for (std::size_t r = 0; r < 4; ++r) packed[row * depth + k * 4 + r] = weight[(row + r) * depth + k];
        }
    }
    return packed;
}

// A tail of a batch_norm, a relu or both, in that order: the direct kernel runs it as it
// stores its sums. False for any other tail, which then runs on each finished block.
bool takeEpilogue(const RunContext& context, DirectConv1d& conv) {
    const auto& tail = context.node().tail;
    if (!tail) return true;
    std::size_t step = 0;
    const auto& steps = tail->steps;
    if (step < steps.size() && steps[step].kind == TailStep::Kind::affine && steps[step].axis == 1) {
        conv.scale = context.input("tail", steps[step].operandIndex).f32();
        conv.shift = context.input("tail", steps[step].operandIndex + 1).f32();
        ++step;
    }
    if (step < steps.size() && steps[step].kind == TailStep::Kind::unary && steps[step].unary.function == UnaryFunction::relu) {
        conv.relu = true;
        ++step;
    }
    return step == steps.size();
}

// Blocks of positions shared out over the pool, each for every output channel, its tail
// run on it while it is in cache. Where the blocks are too few to share out evenly (a
// thread that takes one more than the others holds them all up), each block's output
// channels are cut into parts too, in whole tiles; an output's sum is the same in any part.
void runDirect(RunContext& context, const ConvShape& s, const float* rows, const float* bias, Tensor& out, const TailRun& tail) {
    DirectConv1d epilogue;
    const bool inKernel = takeEpilogue(context, epilogue);
    const std::size_t depth = s.inGroup * s.kernelCount;
    const std::size_t blocks = (s.outSpatial + directConvBlock - 1) / directConvBlock, spans = s.batch * s.groups;
    const std::size_t threads = context.pool().threadCount(), wanted = 8 * threads;
    std::size_t partRows = s.outGroup;
    if (threads > 1 && spans * blocks < wanted) {
        const std::size_t parts = std::min((wanted + spans * blocks - 1) / (spans * blocks), (s.outGroup + 7) / 8);
        partRows = ((s.outGroup + parts - 1) / parts + 7) / 8 * 8;
    }
    const std::size_t parts = (s.outGroup + partRows - 1) / partRows;
    parallelRange(context, spans * blocks * parts, partRows * depth * directConvBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t task = begin; task < end; ++task) {
            const std::size_t span = task / parts / blocks, n = span / s.groups, group = span % s.groups;
            const std::size_t first = task / parts % blocks * directConvBlock, count = std::min(directConvBlock, s.outSpatial - first);
            const std::size_t row = task % parts * partRows, rowCount = std::min(partRows, s.outGroup - row);
            const std::size_t firstChannel = group * s.outGroup + row, firstRow = n * s.outChannels + firstChannel;
            const DirectConv1d conv{.in = context.input("x").f32() + (n * s.inChannels + group * s.inGroup) * s.inSpatial,
                                    .channels = s.inGroup,
                                    .length = s.inSpatial,
                                    .weight = rows + firstChannel * depth,
                                    .outChannels = rowCount,
                                    .taps = s.kernelCount,
                                    .dilation = s.dilation[0],
                                    .padBegin = static_cast<std::size_t>(s.padBegin[0]),
                                    .bias = bias ? bias + firstChannel : nullptr,
                                    .out = out.f32() + firstRow * s.outSpatial,
                                    .outLength = s.outSpatial,
                                    .scale = inKernel && epilogue.scale ? epilogue.scale + firstChannel : nullptr,
                                    .shift = inKernel && epilogue.shift ? epilogue.shift + firstChannel : nullptr,
                                    .relu = inKernel && epilogue.relu};
            directConvPositions(conv, first, count);
            if (tail && !inKernel) tail.applyBlock(out.f32(), s.outSpatial, firstRow, firstRow + rowCount, first, first + count);
        }
    });
}

void runConv(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor weight = context.input("weight");
    const Tensor* bias = context.optionalInput("bias");
    Tensor& out = context.output(0);
    const ConvGeometry geometry = convGeometry(context);
    const ConvShape s = convShape(context, geometry, out);
    if (bias && bias->count() != s.outChannels) context.fail(fmt::format("the bias has {} values for {} output channels", bias->count(), s.outChannels));
    const float* b = bias ? bias->f32() : nullptr;
    if (out.count() == 0) return;
    const TailRun tail(context, out);
    // A compressed weight is read a panel of output channels at a time, but by a depthwise
    // conv, whose weight is small, whole.
    const PackedWeight* packed = weight.data ? nullptr : context.value("weight")->packedWeight();
    if (packed && s.inGroup == 1 && s.groups > 1) {
        float* dense = context.scratch().floats(weight.count());
        packed->decode(0, weight.count(), dense);
        weight.data = dense;
        packed = nullptr;
    }

    if (s.inGroup == 1 && s.groups > 1) {
        // Depthwise: each output channel reads one input channel.
        const std::size_t channels = s.batch * s.outChannels;
        parallelRange(context, channels, s.outSpatial * s.kernelCount, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                const std::size_t n = k / s.outChannels, o = k % s.outChannels, c = o / s.outGroup;
                float* channel = out.f32() + k * s.outSpatial;
                fillBias(channel, s.outSpatial, b ? b + o : nullptr);
                depthwiseChannel(s, x.f32() + (n * s.inChannels + c) * s.inSpatial, weight.f32() + o * s.kernelCount, channel);
                tail.apply(channel, k * s.outSpatial, s.outSpatial);
            }
        });
        return;
    }

    bool pointwise = s.kernelCount == 1;
    for (std::size_t d = 0; d < s.stride.size(); ++d) pointwise = pointwise && s.stride[d] == 1 && s.padBegin[d] == 0 && s.inSizes[d] == s.outSizes[d];
    const std::size_t rows = s.inGroup * s.kernelCount;  // of the product's inner dimension
    const std::size_t threads = context.pool().threadCount();
    const bool shared = !pointwise && s.inSizes.size() == 1 && panelGemmSharesA(s.outGroup, s.outSpatial, rows);
    // A weight held packed as the product's rows, by group; where this conv's product does
    // not read it so, it is read back whole.
    const GemmPackedOperand* packedRows = packed ? packed->productOperand() : nullptr;
    if (runsDirect(s, shared) && (packedRows ? packedInFours(s, *packedRows) : !packed)) {
        runDirect(context, s, packedRows ? packedRows->data() : packInFours(context, s, weight.f32()), b, out, tail);
        return;
    }
    if (packedRows && (!shared || packedRows->parts() != s.groups || packedRows->depth() != rows)) {
        float* dense = context.scratch().floats(weight.count());
        packed->decode(0, weight.count(), dense);
        weight.data = dense;
        packed = nullptr;
        packedRows = nullptr;
    }
    if (shared && (!packed || packedRows)) {
        // Each group's weight is packed once for all its positions, and the product forms
        // the im2col rows of a strip of positions straight into the kernel's layout, in cache
        // as it packs them, rather than a whole block that it then reads back to pack.
        for (std::size_t n = 0; n < s.batch; ++n) {
            for (std::size_t group = 0; group < s.groups; ++group) {
                const float* in = x.f32() + (n * s.inChannels + group * s.inGroup) * s.inSpatial;
                const std::size_t at = (n * s.outChannels + group * s.outGroup) * s.outSpatial;
                float* o = out.f32() + at;
                const float* groupBias = b ? b + group * s.outGroup : nullptr;
                const auto im2col = [&](std::size_t column, std::size_t columns, std::size_t depthBegin, std::size_t depth, float* panel) {
                    im2colRows1d(s, in, column, columns, depthBegin, depthBegin + depth, panel);
                };
                // The group's rows are the output's from its first on.
                const std::size_t firstRow = at / s.outSpatial;
                const GemmBlockDone done = tail ? GemmBlockDone([&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
                    tail.applyBlock(out.f32(), s.outSpatial, firstRow + r0, firstRow + r1, c0, c1);
                })
                                                : GemmBlockDone();
                if (packedRows) {
                    // The rows go straight into the kernel's packed layout.
                    const auto im2colPacked = [&](std::size_t column, std::size_t columns, std::size_t depthBegin, std::size_t depth, float* packedPanel) {
                        im2colPacked1d(s, in, column, columns, depthBegin, depth, packedPanel);
                    };
                    // Each block starts at the bias itself, on its own thread, just before it is added to.
                    panelGemm(context.pool(), s.outGroup, s.outSpatial, rows, *packedRows, group, im2colPacked, {o, s.outSpatial, false}, done, groupBias);
                } else {
                    for (std::size_t r = 0; r < s.outGroup; ++r) fillBias(o + r * s.outSpatial, s.outSpatial, groupBias ? groupBias + r : nullptr);
                    panelGemm(context.pool(), s.outGroup, s.outSpatial, rows, {weight.f32() + group * s.outGroup * rows, rows}, false, im2col,
                              {o, s.outSpatial, true}, done);
                }
            }
        }
        return;
    }
    // Blocks of output positions, each small enough for its im2col block to stay in cache.
    std::size_t columns = positionBlock(s.outSpatial, threads);
    if (!pointwise) columns = std::min(columns, std::max<std::size_t>(16, im2colBlockFloats / rows));
    std::size_t channels = s.outGroup;
    const bool asRows = pointwise && s.inSizes.size() == 1 && s.groups == 1 && !packed;  // as the layout pass's conv cuts it
    if (asRows) {
        const PointwiseCut cut = pointwiseCut(s.inGroup, s.outGroup, s.outSpatial, threads);
        columns = cut.columns;
        channels = cut.channels;
    }
    const std::size_t blocks = (s.outSpatial + columns - 1) / columns;
    // Blocks of output channels too where those of positions are too few to share out
    // evenly (a thread that comes late then holds back a large share of the conv). The
    // blocks of a span of positions follow each other, so a thread that runs several forms
    // its im2col block once.
    if (const std::size_t wanted = 4 * threads, spans = s.batch * s.groups * blocks; !asRows && threads > 1 && spans < wanted && s.outGroup >= 128) {
        const std::size_t split = std::min((wanted + spans - 1) / spans, s.outGroup / 64);
        channels = ((s.outGroup + split - 1) / split + 15) / 16 * 16;
    }
    const std::size_t channelBlocks = (s.outGroup + channels - 1) / channels;
    const std::size_t tasks = s.batch * s.groups * blocks * channelBlocks;
    // Which conv and span this thread's im2col block holds.
    static std::atomic<std::uint64_t> convs{0};
    const std::uint64_t conv = convs.fetch_add(1, std::memory_order_relaxed) + 1;
    struct Formed {
        std::uint64_t conv = 0;
        std::size_t span = 0;
    };
    thread_local Formed formed;
    thread_local std::vector<float> block;
    thread_local std::vector<std::ptrdiff_t> offsets;
    auto runTask = [&](std::size_t task, bool overPool) {
        const std::size_t span = task / channelBlocks, firstChannel = task % channelBlocks * channels;
        const std::size_t count = std::min(channels, s.outGroup - firstChannel);
        const std::size_t n = span / (s.groups * blocks), group = span / blocks % s.groups, first = span % blocks * columns;
        const std::size_t width = std::min(columns, s.outSpatial - first);
        const float* in = x.f32() + (n * s.inChannels + group * s.inGroup) * s.inSpatial;
        const std::size_t channel = group * s.outGroup + firstChannel;  // the block's first
        float* o = out.f32() + (n * s.outChannels + channel) * s.outSpatial + first;
        for (std::size_t r = 0; r < count; ++r) fillBias(o + r * s.outSpatial, width, b ? b + channel + r : nullptr);
        GemmOperand right{in + first, s.inSpatial};
        if (!pointwise) {
            if (formed.conv != conv || formed.span != span) {
                block.resize(rows * width);
                offsets.resize(width);
                im2colBlock(s, in, first, width, block.data(), offsets.data());
                formed = {conv, span};
            }
            right = {block.data(), width};
        }
        if (packed) {
            // Output channels are the rows of the product: panels of them.
            const std::size_t each = panelColumns(rows), panels = (count + each - 1) / each;
            auto panel = [&](std::size_t p) {
                thread_local std::vector<float> decoded;
                const std::size_t from = p * each, number = std::min(each, count - from);
                decoded.resize(number * rows);
                packed->decode((channel + from) * rows, number * rows, decoded.data());
                gemm(number, width, rows, {decoded.data(), rows}, right, {o + from * s.outSpatial, s.outSpatial, true});
            };
            if (overPool) {
                context.pool().parallelFor(panels, 1, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t p = begin; p < end; ++p) panel(p);
                });
            } else {
                for (std::size_t p = 0; p < panels; ++p) panel(p);
            }
        } else if (overPool) {
            parallelGemm(context.pool(), count, width, rows, {weight.f32() + channel * rows, rows}, right, {o, s.outSpatial, true});
        } else {
            gemm(count, width, rows, {weight.f32() + channel * rows, rows}, right, {o, s.outSpatial, true});
        }
        const std::size_t at = (n * s.outChannels + channel) * s.outSpatial + first;
        for (std::size_t r = 0; tail && r < count; ++r) tail.apply(o + r * s.outSpatial, at + r * s.outSpatial, width);
    };
    if (tasks < threads) {
        // Too few blocks to share out: each product splits over the pool instead.
        for (std::size_t task = 0; task < tasks; ++task) runTask(task, true);
        return;
    }
    parallelRange(context, tasks, channels * rows * columns, [&](std::size_t begin, std::size_t end) {
        for (std::size_t task = begin; task < end; ++task) runTask(task, false);
    });
}


// ---- conv_transpose

// The first 64-byte boundary in values, which holds 16 floats more than it is used for.
float* alignedIn(std::vector<float>& values) {
    const auto at = reinterpret_cast<std::uintptr_t>(values.data());
    return values.data() + ((64 - at % 64) % 64) / sizeof(float);
}

// The geometry of a transposed conv: weight [C_in, C_out/groups, *K]. Each output index o
// is index o + padBegin of the full adjoint output of length (D - 1)·s + K'; indices past
// that full length (an output_shape larger than it) hold only the bias.
struct TransposeGeometry {
    int spatial = 0;
    std::int64_t groups = 1, outChannels = -1;
    std::vector<std::int64_t> kernel, stride, dilation, padBegin;
    std::vector<std::optional<std::int64_t>> output;
};

TransposeGeometry transposeGeometry(const NodeView& context) {
    const ConvParameters p = convParameters(context, false);
    const Dims& x = context.dims("x");
    const Dims& w = context.dims("weight");
    TransposeGeometry g;
    g.spatial = p.spatial;
    g.groups = p.groups;
    g.stride = p.stride;
    g.dilation = p.dilation;
    const std::string& padType = p.padType;
    const std::vector<std::int64_t>& pad = p.pad;
    if (x[1] >= 0 && w[0] >= 0 && x[1] != w[0]) throw OpError(fmt::format("x has {} channels, the weight takes {}", x[1], w[0]));
    if (w[0] >= 0 && w[0] % g.groups != 0) throw OpError(fmt::format("{} input channels do not divide into {} groups", w[0], g.groups));
    g.outChannels = w[1] * g.groups;
    std::optional<std::vector<std::int64_t>> shape;
    if (context.has("output_shape")) {
        shape = context.constantIntegers("output_shape");
        if (shape->size() != static_cast<std::size_t>(x.rank)) throw OpError(fmt::format("output_shape has {} sizes for rank {}", shape->size(), x.rank));
        if ((*shape)[1] != g.outChannels) throw OpError(fmt::format("output_shape asks for {} channels, the weight gives {}", (*shape)[1], g.outChannels));
    }
    for (int d = 0; d < g.spatial; ++d) {
        const auto k = static_cast<std::size_t>(d);
        const std::int64_t size = x[d + 2], kernel = w[d + 2];
        if (kernel < 0) throw OpUnsupported("a weight of open size");
        const std::int64_t effective = g.dilation[k] * (kernel - 1) + 1;
        std::optional<std::int64_t> out;
        std::int64_t begin = pad[2 * k];
        if (size >= 0) {
            const std::int64_t full = (size - 1) * g.stride[k] + effective;
            if (padType == "same") {
                out = size * g.stride[k];
                begin = std::max<std::int64_t>(full - *out, 0) / 2;
            } else {
                out = full - pad[2 * k] - pad[2 * k + 1];
                if (*out < 1) throw OpError(fmt::format("the padding leaves no output of {}", full));
            }
        } else if (padType == "same") {
            begin = -1;  // known once the size is
        }
        if (shape) out = (*shape)[k + 2];
        g.kernel.push_back(kernel);
        g.padBegin.push_back(begin);
        g.output.push_back(out);
    }
    return g;
}

std::vector<ValueType> inferConvTranspose(InferContext& context) {
    requireFloating(context, "x");
    requireFloating(context, "weight");
    const auto geometry = transposeGeometry(context);
    return convOutput(context, geometry.outChannels, geometry.output);
}

// Elements of one block of columns at most (about four megabytes).
constexpr std::size_t col2imBlockFloats = std::size_t{1} << 20;

// A transposed conv along a line, as tasks of a few output channels over a span of output
// positions: each forms the columns of every input position its span reads (a few past
// either end, which the span beside it forms too) into a block of its own, small enough for
// a core's cache, and adds them into its span alone. No two tasks write one output, so they
// share out over the pool in one loop, and every output adds its taps in order whatever the
// tasks, whose cut follows the shape alone. The spans of a few channels follow each other,
// so a thread packs those channels' weights once for the spans it runs.
void runConvTranspose1d(RunContext& context, const TransposeGeometry& g, const Tensor& x, const float* weight, const float* bias, Tensor& out) {
    const auto batch = static_cast<std::size_t>(x.dims[0]), inChannels = static_cast<std::size_t>(x.dims[1]);
    const auto outChannels = static_cast<std::size_t>(out.dims[1]), groups = static_cast<std::size_t>(g.groups);
    const std::size_t inGroup = inChannels / groups, outGroup = outChannels / groups;
    const auto inSize = static_cast<std::int64_t>(x.dims[2]), outSize = static_cast<std::int64_t>(out.dims[2]);
    const auto taps = static_cast<std::size_t>(g.kernel[0]);
    const std::int64_t stride = g.stride[0], dilation = g.dilation[0], padBegin = g.padBegin[0];
    // Rows of a task's product: about 256, in whole channels; its columns about 128 KB, three
    // of the kernel's groups of 48 with the few a span reads past its ends; then channels
    // fewer, down to one, until there are tasks enough to share out. A task's rows start
    // where the product's packed rows may.
    constexpr std::size_t taskRows = 256, blockFloats = std::size_t{1} << 15, tasksWanted = 32;
    const std::size_t group = gemmRowGroup();
    std::size_t channels = std::clamp<std::size_t>(taskRows / std::max<std::size_t>(taps, 1), 1, outGroup);
    const auto reach = (static_cast<std::int64_t>(taps) - 1) * dilation;  // of a column past its first output
    const auto past = static_cast<std::size_t>((reach + stride - 1) / stride);
    const std::size_t columns = std::max<std::size_t>(32, (blockFloats / (channels * taps) + past + 47) / 48 * 48 - past);
    const auto span = static_cast<std::int64_t>(columns) * stride;  // output positions a task covers
    const auto spans = static_cast<std::size_t>((outSize + span - 1) / span);
    const auto fits = [&](std::size_t c) { return c == outGroup || c * taps % group == 0; };
    while (channels > 1 && batch * groups * spans * ((outGroup + channels - 1) / channels) < tasksWanted && fits((channels + 1) / 2)) {
        channels = (channels + 1) / 2;
    }
    const bool packs = fits(channels);
    const std::size_t channelBlocks = (outGroup + channels - 1) / channels;
    const std::size_t tasks = batch * groups * channelBlocks * spans;
    const auto divideDown = [](std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    // Which conv and channels this thread's packed rows hold.
    static std::atomic<std::uint64_t> calls{0};
    const std::uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    struct Kept {
        std::uint64_t call = 0;
        std::size_t rows = 0;
    };
    thread_local Kept kept;
    thread_local std::vector<float> block, packed;
    parallelRange(context, tasks, channels * taps * (columns + past) * inGroup, [&](std::size_t begin, std::size_t end) {
        for (std::size_t task = begin; task < end; ++task) {
            const std::size_t spanIndex = task % spans, channelBlock = task / spans % channelBlocks;
            const std::size_t part = task / (spans * channelBlocks) % groups, n = task / (spans * channelBlocks * groups);
            const std::size_t firstChannel = channelBlock * channels, count = std::min(channels, outGroup - firstChannel);
            const std::int64_t low = static_cast<std::int64_t>(spanIndex) * span, high = std::min(outSize, low + span);
            float* o = out.f32() + (n * outChannels + part * outGroup + firstChannel) * static_cast<std::size_t>(outSize);
            for (std::size_t c = 0; c < count; ++c) {
                fillBias(o + c * static_cast<std::size_t>(outSize) + low, static_cast<std::size_t>(high - low), bias ? bias + part * outGroup + firstChannel + c : nullptr);
            }
            // Input position j lands at j·stride + tap·dilation - padBegin.
            const std::int64_t first = std::max<std::int64_t>(0, divideDown(low + padBegin - reach + stride - 1, stride));
            const std::int64_t last = std::min<std::int64_t>(inSize, divideDown(high - 1 + padBegin, stride) + 1);
            if (last <= first) continue;
            const auto width = static_cast<std::size_t>(last - first), rows = count * taps;
            block.resize(rows * width);
            const float* in = x.f32() + (n * inChannels + part * inGroup) * static_cast<std::size_t>(inSize);
            const GemmOperand a{weight + part * inGroup * outGroup * taps + firstChannel * taps, outGroup * taps, true};
            const GemmOperand b{in + first, static_cast<std::size_t>(inSize)};
            if (packs) {
                const std::size_t rowsKey = part * outGroup + firstChannel;
                if (kept.call != call || kept.rows != rowsKey) {
                    packed.resize(rows * inGroup + 16);
                    gemmPackRows(a, rows, inGroup, alignedIn(packed));
                    kept = {call, rowsKey};
                }
                gemmPackedRows(alignedIn(packed), rows, inGroup, 0, rows, width, b, {block.data(), width});
            } else {
                gemm(rows, width, inGroup, a, b, {block.data(), width});
            }
            for (std::size_t c = 0; c < count; ++c) {
                float* channel = o + c * static_cast<std::size_t>(outSize);
                for (std::size_t tap = 0; tap < taps; ++tap) {
                    const float* row = block.data() + (c * taps + tap) * width;
                    const std::int64_t start = first * stride + static_cast<std::int64_t>(tap) * dilation - padBegin;
                    const std::int64_t from = std::max<std::int64_t>(0, divideDown(low - start + stride - 1, stride));
                    const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(width), divideDown(high - 1 - start, stride) + 1);
                    for (std::int64_t j = from; j < to; ++j) channel[start + j * stride] += row[j];
                }
            }
        }
    });
}

void runConvTranspose(RunContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& weight = context.input("weight");
    const Tensor* bias = context.optionalInput("bias");
    Tensor& out = context.output(0);
    const TransposeGeometry g = transposeGeometry(context);
    const auto batch = static_cast<std::size_t>(x.dims[0]), inChannels = static_cast<std::size_t>(x.dims[1]);
    const auto outChannels = static_cast<std::size_t>(out.dims[1]), groups = static_cast<std::size_t>(g.groups);
    const std::size_t inGroup = inChannels / groups, outGroup = outChannels / groups;
    const auto spatial = static_cast<std::size_t>(g.spatial);
    std::size_t inSpatial = 1, outSpatial = 1, taps = 1;
    for (std::size_t d = 0; d < spatial; ++d) {
        inSpatial *= static_cast<std::size_t>(x.dims[static_cast<int>(d) + 2]);
        outSpatial *= static_cast<std::size_t>(out.dims[static_cast<int>(d) + 2]);
        taps *= static_cast<std::size_t>(g.kernel[d]);
    }
    if (bias && bias->count() != outChannels) context.fail(fmt::format("the bias has {} values for {} output channels", bias->count(), outChannels));
    if (spatial == 1 && out.count() > 0) {
        runConvTranspose1d(context, g, x, weight.f32(), bias ? bias->f32() : nullptr, out);
        return;
    }
    for (std::size_t n = 0; n < batch; ++n) {
        for (std::size_t o = 0; o < outChannels; ++o) fillBias(out.f32() + (n * outChannels + o) * outSpatial, outSpatial, bias ? bias->f32() + o : nullptr);
    }
    if (out.count() == 0 || inSpatial == 0) return;
    // Columns: one row per output channel of the group and tap, one column per input position.
    const std::size_t rows = outGroup * taps;
    const std::size_t columns = std::min(inSpatial, std::max<std::size_t>(16, col2imBlockFloats / std::max<std::size_t>(rows, 1)));
    float* block = context.scratch().floats(rows * columns);
    for (std::size_t n = 0; n < batch; ++n) {
        for (std::size_t group = 0; group < groups; ++group) {
            const float* in = x.f32() + (n * inChannels + group * inGroup) * inSpatial;
            for (std::size_t first = 0; first < inSpatial; first += columns) {
                const std::size_t width = std::min(columns, inSpatial - first);
                parallelGemm(context.pool(), rows, width, inGroup, {weight.f32() + group * inGroup * rows, rows, true}, {in + first, inSpatial},
                             {block, width});
                parallelRange(context, outGroup, taps * width, [&](std::size_t begin, std::size_t end) {
                    std::size_t inIndex[3]{}, tapIndex[3]{};
                    for (std::size_t o = begin; o < end; ++o) {
                        float* channel = out.f32() + (n * outChannels + group * outGroup + o) * outSpatial;
                        for (std::size_t tap = 0; tap < taps; ++tap) {
                            for (std::size_t rest = tap, d = spatial; d-- > 0;) {
                                tapIndex[d] = rest % static_cast<std::size_t>(g.kernel[d]);
                                rest /= static_cast<std::size_t>(g.kernel[d]);
                            }
                            const float* row = block + (o * taps + tap) * width;
                            if (spatial == 1) {
                                // Column j lands at (first + j)·stride + shift: a strided run
                                // between the bounds of the output.
                                const std::int64_t stride = g.stride[0], size = out.dims[2];
                                const std::int64_t start = static_cast<std::int64_t>(first) * stride + static_cast<std::int64_t>(tap) * g.dilation[0] - g.padBegin[0];
                                const std::int64_t low = start >= 0 ? 0 : (-start + stride - 1) / stride;
                                const std::int64_t high = start >= size ? 0 : std::min<std::int64_t>(static_cast<std::int64_t>(width), (size - 1 - start) / stride + 1);
                                for (std::int64_t j = low; j < high; ++j) channel[start + j * stride] += row[j];
                                continue;
                            }
                            for (std::size_t j = 0; j < width; ++j) {
                                for (std::size_t rest = first + j, d = spatial; d-- > 0;) {
                                    const auto size = static_cast<std::size_t>(x.dims[static_cast<int>(d) + 2]);
                                    inIndex[d] = rest % size;
                                    rest /= size;
                                }
                                std::size_t at = 0;
                                bool inside = true;
                                for (std::size_t d = 0; d < spatial && inside; ++d) {
                                    const std::int64_t q = static_cast<std::int64_t>(inIndex[d]) * g.stride[d] +
                                                           static_cast<std::int64_t>(tapIndex[d]) * g.dilation[d] - g.padBegin[d];
                                    const std::int64_t size = out.dims[static_cast<int>(d) + 2];
                                    inside = q >= 0 && q < size;
                                    at = at * static_cast<std::size_t>(size) + static_cast<std::size_t>(q);
                                }
                                if (inside) channel[at] += row[j];
                            }
                        }
                    }
                });
            }
        }
    }
}

// ---- a 1-D pointwise conv reading or writing [N, T, C] rows

// The conv's [N, C, T] view of a tensor stored [N, T, C] when channelLast.
Dims channelFirst(Dims dims, bool channelLast) {
    if (channelLast) std::swap(dims[1], dims[2]);
    return dims;
}

bool channelLastFlag(const NodeView& context, const char* parameter) { return context.has(parameter) && context.constantFlag(parameter); }

std::vector<ValueType> inferChannelLastConv(InferContext& context) {
    requireFloating(context, "x");
    const bool inRows = channelLastFlag(context, "x_channel_last"), outRows = channelLastFlag(context, "output_channel_last");
    const Dims x = channelFirst(context.dims("x"), inRows);
    const Dims& w = context.dims("weight");
    if (x.rank != 3 || w.rank != 3 || w[2] != 1) throw OpError(fmt::format("x {} and the weight {} are not a 1-D pointwise conv", dimsText(x), dimsText(w)));
    if (x[1] >= 0 && x[1] != w[1]) throw OpError(fmt::format("x has {} channels, the weight takes {}", x[1], w[1]));
    return {ValueType::tensor(context.type("x").dataType, channelFirst(Dims{x[0], w[0], x[2]}, outRows))};
}

// out = W x + b over each of the N [C, T] planes, x read from [T, C] rows or the output
// written as [T, O] rows as the flags say. The products are those runConv makes of the
// planes, block for block, so the values are the same bits; a block of rows out is
// written from the block in cache.
void runChannelLastConv(RunContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& weight = context.input("weight");
    const Tensor* bias = context.optionalInput("bias");
    Tensor& out = context.output(0);
    const bool inRows = channelLastFlag(context, "x_channel_last"), outRows = channelLastFlag(context, "output_channel_last");
    const auto n = static_cast<std::size_t>(x.dims[0]), c = static_cast<std::size_t>(weight.dims[1]), o = static_cast<std::size_t>(weight.dims[0]);
    const auto t = static_cast<std::size_t>(inRows ? x.dims[1] : x.dims[2]);
    if (bias && bias->count() != o) context.fail(fmt::format("the bias has {} values for {} output channels", bias->count(), o));
    if (out.count() == 0) return;
    const TailRun tail(context, out);
    const std::size_t threads = context.pool().threadCount();
    // Cut as runConv cuts the same conv over channels.
    const PointwiseCut cut = pointwiseCut(c, o, t, threads);
    const std::size_t columns = cut.columns, channelsEach = cut.channels, channelBlocks = (o + channelsEach - 1) / channelsEach;
    const std::size_t blocks = (t + columns - 1) / columns, tasks = n * channelBlocks * blocks;
    auto runTask = [&](std::size_t task, bool overPool) {
        const std::size_t batch = task / (channelBlocks * blocks), first = task % blocks * columns, width = std::min(columns, t - first);
        const std::size_t channel = task / blocks % channelBlocks * channelsEach, count = std::min(channelsEach, o - std::min(o, channel));
        if (count == 0) return;
        const float* in = x.f32() + batch * c * t;
        thread_local std::vector<float> block;
        if (outRows) block.resize(count * width);
        float* planeOut = outRows ? block.data() : out.f32() + (batch * o + channel) * t + first;
        const std::size_t stride = outRows ? width : t;
        for (std::size_t r = 0; r < count; ++r) fillBias(planeOut + r * stride, width, bias ? bias->f32() + channel + r : nullptr);
        const GemmOperand right = inRows ? GemmOperand{in + first * c, c, true} : GemmOperand{in + first, t};
        if (overPool) {
            parallelGemm(context.pool(), count, width, c, {weight.f32() + channel * c, c}, right, {planeOut, stride, true});
        } else {
            gemm(count, width, c, {weight.f32() + channel * c, c}, right, {planeOut, stride, true});
        }
        if (!outRows) {
            for (std::size_t r = 0; tail && r < count; ++r) tail.apply(planeOut + r * t, (batch * o + channel + r) * t + first, width);
            return;
        }
        float* rows = out.f32() + (batch * t + first) * o + channel;
        for (std::size_t j = 0; j < width; ++j) {
            for (std::size_t r = 0; r < count; ++r) rows[j * o + r] = block[r * width + j];
        }
        tail.applyBlock(out.f32(), o, batch * t + first, batch * t + first + width, channel, channel + count);
    };
    if (tasks < threads) {
        for (std::size_t task = 0; task < tasks; ++task) runTask(task, true);
        return;
    }
    parallelRange(context, tasks, channelsEach * c * columns, [&](std::size_t begin, std::size_t end) {
        for (std::size_t task = begin; task < end; ++task) runTask(task, false);
    });
}

}  // namespace

const OpDefinition& channelLastConvOp() {
    static const OpDefinition op{.name = "conv",
                                 .parameters = {value("x"), value("weight"), optionalValue("bias"), optionalConstant("x_channel_last"),
                                                optionalConstant("output_channel_last")},
                                 .infer = inferChannelLastConv,
                                 .run = runChannelLastConv,
                                 .takesTail = true};
    return op;
}

void registerConvolutionOps(OpRegistry& registry) {
    registry.add({.name = "conv",
                  .parameters = {value("x"), value("weight"), optionalValue("bias"), optionalConstant("strides"),
                                 optionalConstant("pad_type", "string(\"valid\")"), optionalConstant("pad"), optionalConstant("dilations"),
                                 optionalConstant("groups", "int32(1)")},
                  .infer = inferConv,
                  .run = runConv,
                  .takesTail = true,
                  .readsPacked = {"weight"}});
    registry.add({.name = "conv_transpose",
                  .parameters = {value("x"), value("weight"), optionalValue("bias"), optionalConstant("pad"), optionalConstant("output_shape"),
                                 optionalConstant("pad_type", "string(\"valid\")"), optionalConstant("strides"), optionalConstant("dilations"),
                                 optionalConstant("groups", "int32(1)")},
                  .infer = inferConvTranspose,
                  .run = runConvTranspose});
}

}  // namespace platform::mil
