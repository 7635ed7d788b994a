// Ops that move elements between axes without computing: pixel_shuffle, pixel_unshuffle,
// depth_to_space, space_to_depth, sliding_windows and reverse_sequence. Each is one
// strided copy: the output walked in order, the input read along its own strides.

#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// ---- pixel_shuffle, pixel_unshuffle (channel c·f² + i·f + j) and depth_to_space,
// space_to_depth (channel (i·b + j)·C + c), all over [N, C, H, W]

enum class Rearrange { pixelShuffle, pixelUnshuffle, depthToSpace, spaceToDepth };

// The default branch covers both depth_to_space and space_to_depth. These names must match the
// ones registered below, since blockFactor looks the constant up by them.
const char* factorName(Rearrange kind) {
    switch (kind) {
    case Rearrange::pixelShuffle: return "upscale_factor";
    case Rearrange::pixelUnshuffle: return "downscale_factor";
    default: return "block_size";
    }
}

// True for the two ops that turn channels into height and width, false for the two that do the
// opposite.
bool toSpace(Rearrange kind) { return kind == Rearrange::pixelShuffle || kind == Rearrange::depthToSpace; }

// Inference and the kernel both come through here, so a zero factor is refused before anything
// divides by it.
std::int64_t blockFactor(const NodeView& context, Rearrange kind) {
    if (context.rank("x") != 4) throw OpError(fmt::format("x has rank {}, {} takes [N, C, H, W]", context.rank("x"), context.op().name));
    const std::int64_t f = context.constantInteger(factorName(kind));
    if (f < 1) throw OpError(fmt::format("{} must be positive", factorName(kind)));
    return f;
}

// Moves a factor of f * f between the channels and the two spatial axes. With f = 2, x of [1, 12,
// 4, 4] becomes [1, 3, 8, 8] toward space, and the other direction turns that back into [1, 12, 4,
// 4].
template <Rearrange kind>
std::vector<ValueType> inferRearrange(InferContext& context) {
    const std::int64_t f = blockFactor(context, kind);
    const Dims& x = context.dims("x");
    Dims out = x;
    // A scaled symbol is no longer the same size, so it gets a fresh symbol instead of keeping the
    // old one.
    auto scaled = [&](std::int64_t size, bool up) { return size < 0 ? context.fresh() : up ? size * f : size / f; };
    if (toSpace(kind)) {
        // An uneven split would leave channels without a place in the output. The test needs a
        // known size, so a symbol passes.
        if (x[1] >= 0 && x[1] % (f * f) != 0) throw OpError(fmt::format("{} channels do not split into blocks of {}", x[1], f * f));
        out[1] = x[1] < 0 ? context.fresh() : x[1] / (f * f);
        out[2] = scaled(x[2], true);
        out[3] = scaled(x[3], true);
    } else {
        // In this direction height and width must each divide by f on their own, while any channel
        // count will do.
        for (int d = 2; d < 4; ++d) {
            if (x[d] >= 0 && x[d] % f != 0) throw OpError(fmt::format("axis {} of size {} does not split into blocks of {}", d, x[d], f));
        }
        out[1] = x[1] < 0 ? context.fresh() : x[1] * f * f;
        out[2] = scaled(x[2], false);
        out[3] = scaled(x[3], false);
    }
    return {ValueType::tensor(context.type("x").dataType, out)};
}

// Describes the output as six axes, outermost first, each with its size and the step it makes
// through x in elements. Neighbouring axes such as H and f together form one output axis. The four
// ops differ only in this list.
template <Rearrange kind>
void runRearrange(RunContext& context) {
    const Tensor& x = context.input("x");
    const auto f = static_cast<std::size_t>(blockFactor(context, kind));
    const auto n = static_cast<std::size_t>(x.dims[0]);
    const auto c = static_cast<std::size_t>(x.dims[1]), h = static_cast<std::size_t>(x.dims[2]), w = static_cast<std::size_t>(x.dims[3]);
    // The third field, the step through the output, starts at 0 and is filled in by
    // denseDestination once the list is complete.
    auto axis = [](std::size_t size, std::size_t stride) { return StridedAxis{size, static_cast<std::int64_t>(stride), 0}; };
    std::vector<StridedAxis> axes;
    if constexpr (kind == Rearrange::pixelShuffle) {
        // out [N, C/f², H, f, W, f] from x[n, c·f² + i·f + j, h, w].
        const std::size_t plane = h * w;
        // For x of [1, 4, 2, 2] and f = 2, plane is 4. Output row 1 is h = 0, i = 1 and column 2
        // is w = 1, j = 0, so the source is 1 * 8 + 0 * 4 + 1 = 9: channel 2, row 0, column 1.
        axes = {axis(n, c * plane), axis(c / (f * f), f * f * plane), axis(h, w), axis(f, f * plane), axis(w, 1), axis(f, plane)};
    } else if constexpr (kind == Rearrange::depthToSpace) {
        // out [N, C/b², H, b, W, b] from x[n, (i·b + j)·C_out + c, h, w].
        const std::size_t plane = h * w, outChannels = c / (f * f);
        // Here the channels of one block position lie together, so j steps over outChannels planes
        // and i over f times as many. With 8 channels and f = 2, channels 0 and 1 fill the first
        // position and 2 and 3 the one to its right.
        axes = {axis(n, c * plane), axis(outChannels, plane), axis(h, w), axis(f, f * outChannels * plane), axis(w, 1), axis(f, outChannels * plane)};
    } else if constexpr (kind == Rearrange::pixelUnshuffle) {
        // out [N, C, f, f, H/f, W/f] from x[n, c, h·f + i, w·f + j].
        axes = {axis(n, c * h * w), axis(c, h * w), axis(f, w), axis(f, 1), axis(h / f, f * w), axis(w / f, f)};
    } else {
        // out [N, b, b, C, H/b, W/b] from x[n, c, h·b + i, w·b + j].
        axes = {axis(n, c * h * w), axis(f, w), axis(f, 1), axis(c, h * w), axis(h / f, f * w), axis(w / f, f)};
    }
    if (x.count() == 0) return;
    // Has to come before the copy, and only after the axes are in output order, since the output
    // steps follow from that order.
    denseDestination(axes);
    copyStrided(context, elementBytes(x), x.data, context.output(0).data, std::move(axes));
}

// ---- sliding_windows: axis D becomes [(D - size)/stride + 1, size]

struct Windows {
    // The axis windows run along, with the window length and the distance between window starts
    // counted in elements of that axis.
    int axis = 0;
    std::int64_t size = 0, stride = 1;
};

// Shared by inference and the kernel. A stride below 1 is refused because the window count divides
// by it.
Windows windowsOf(const NodeView& context) {
    Windows windows;
    windows.axis = context.axis(context.constantInteger("axis"), context.rank("x"));
    windows.size = context.constantInteger("size");
    windows.stride = context.has("stride") ? context.constantInteger("stride") : 1;
    if (windows.size < 1 || windows.stride < 1) throw OpError("size and stride must be positive");
    return windows;
}

// The chosen axis is replaced by two, so the output has one rank more than x and the axes after it
// move back by one.
std::vector<ValueType> inferSlidingWindows(InferContext& context) {
    const Windows windows = windowsOf(context);
    const Dims& x = context.dims("x");
    Dims out;
    for (int d = 0; d < x.rank; ++d) {
        if (d != windows.axis) {
            out.push(x[d]);
            continue;
        }
        if (x[d] >= 0 && x[d] < windows.size) throw OpError(fmt::format("a window of {} does not fit axis {} of size {}", windows.size, d, x[d]));
        // Only complete windows count. A size of 8 with windows of 3 and stride 2 gives (8 - 3) /
        // 2 + 1 = 3, starting at 0, 2 and 4, and the last element appears in none. A smaller size
        // than the window was refused above, so the difference is not negative.
        out.push(x[d] < 0 ? context.fresh() : (x[d] - windows.size) / windows.stride + 1);
        out.push(windows.size);
    }
    return {ValueType::tensor(context.type("x").dataType, out)};
}

void runSlidingWindows(RunContext& context) {
    const Tensor& x = context.input("x");
    const Windows windows = windowsOf(context);
    const auto strides = stridesOf(x.dims);
    std::vector<StridedAxis> axes;
    for (int d = 0; d < x.dims.rank; ++d) {
        const auto stride = static_cast<std::int64_t>(strides[static_cast<std::size_t>(d)]);
        if (d != windows.axis) {
            axes.push_back({static_cast<std::size_t>(x.dims[d]), stride, 0});
            continue;
        }
        // Both new axes walk the same axis of x: one jumps from window to window, the other steps
        // within a window. For a vector of 8 with windows of 3 and stride 2 the copy reads 0 1 2,
        // 2 3 4, 4 5 6, so overlapping elements are repeated.
        axes.push_back({static_cast<std::size_t>((x.dims[d] - windows.size) / windows.stride + 1), stride * windows.stride, 0});
        axes.push_back({static_cast<std::size_t>(windows.size), stride, 0});
    }
    if (context.output(0).count() == 0) return;
    denseDestination(axes);
    copyStrided(context, elementBytes(x), x.data, context.output(0).data, std::move(axes));
}

// ---- reverse_sequence: along batch_axis b, the first lengths[b] elements of seq_axis reversed

std::pair<int, int> sequenceAxes(const NodeView& context) {
    const int rank = context.rank("x");
    const int seq = context.axis(context.constantInteger("seq_axis"), rank);
    const int batch = context.axis(context.constantInteger("batch_axis"), rank);
    // Both parameters default to 0, so a call that names neither axis is refused here.
    if (seq == batch) throw OpError("seq_axis and batch_axis must differ");
    return {seq, batch};
}

std::vector<ValueType> inferReverseSequence(InferContext& context) {
    const auto [seq, batch] = sequenceAxes(context);
    const Dims& lengths = context.dims("lengths");
    // Only the shape and type of lengths are checked at this point. It may be computed by the
    // graph, so its values are examined when the op runs.
    if (lengths.rank != 1 || context.type("lengths").dataType != MilDataType::int32) throw OpError("lengths must be an int32 vector");
    const std::int64_t batches = context.dims("x")[batch];
    if (lengths[0] >= 0 && batches >= 0 && lengths[0] != batches) throw OpError(fmt::format("lengths has {} entries for {} sequences", lengths[0], batches));
    return sameAs(context);
}

void runReverseSequence(RunContext& context) {
    const Tensor& x = context.input("x");
    const auto [seq, batch] = sequenceAxes(context);
    const auto lengths = integersOf(context.input("lengths"));
    const std::int64_t sequence = x.dims[seq];
    // Inference skips this comparison when either size is a symbol, so it is made again with the
    // actual sizes.
    if (lengths.size() != static_cast<std::size_t>(x.dims[batch])) context.fail(fmt::format("lengths has {} entries for {} sequences", lengths.size(), x.dims[batch]));
    // An empty x returns before the individual lengths are looked at.
    if (x.count() == 0) return;
    const auto strides = stridesOf(x.dims);
    const std::size_t bytes = elementBytes(x);
    const auto* in = static_cast<const std::byte*>(x.data);
    auto* out = static_cast<std::byte*>(context.output(0).data);
    // Both steps count elements; they become bytes only when the pointers are formed below.
    const auto seqStride = static_cast<std::int64_t>(strides[static_cast<std::size_t>(seq)]);
    const auto batchStride = static_cast<std::int64_t>(strides[static_cast<std::size_t>(batch)]);
    for (std::size_t b = 0; b < lengths.size(); ++b) {
        const std::int64_t length = lengths[b];
        // A length outside this range would make the copies below read beyond the sequence.
        if (length < 0 || length > sequence) context.fail(fmt::format("the length {} of sequence {} lies outside 0 to {}", length, b, sequence));
        // Every axis but the batch axis, the sequence axis cut to [from, from + count).
        auto copy = [&](std::int64_t from, std::int64_t count, bool reversed) {
            // For a length of 0 the reversed copy would start at element -1, so nothing may be
            // computed for an empty part.
            if (count == 0) return;
            std::vector<StridedAxis> axes;
            for (int d = 0; d < x.dims.rank; ++d) {
                // The batch axis is fixed at b and enters through the base offset instead.
                if (d == batch) continue;
                const auto stride = static_cast<std::int64_t>(strides[static_cast<std::size_t>(d)]);
                const auto size = d == seq ? static_cast<std::size_t>(count) : static_cast<std::size_t>(x.dims[d]);
                // The source step comes before the destination step. The destination step is given
                // outright, and denseDestination is not used, because one batch entry is not
                // contiguous in the output unless the batch axis comes first. Reversal only
                // negates the source step.
                axes.push_back({size, d == seq && reversed ? -stride : stride, stride});
            }
            const std::int64_t base = static_cast<std::int64_t>(b) * batchStride + from * seqStride;
            // A reversed copy reads from the last valid element backwards while it writes
            // forwards. With length 3 in a sequence a b c d e, reading starts at c and writing at
            // position 0, giving c b a.
            const std::int64_t source = reversed ? static_cast<std::int64_t>(b) * batchStride + (length - 1) * seqStride : base;
            copyStrided(context, bytes, in + source * static_cast<std::int64_t>(bytes), out + base * static_cast<std::int64_t>(bytes), std::move(axes));
        };
        // The two calls split the sequence at length and together write every element of it. In
        // the example above the second copies d e unchanged; a full length leaves it nothing to
        // do.
        copy(0, length, true);
        copy(length, sequence - length, false);
    }
}

}  // namespace

// Each op's inference and kernel must be instantiated with the same kind, or the inferred shape
// would not match the copy. The factors are required constants, while the stride and both sequence
// axes have defaults.
void registerRearrangeOps(OpRegistry& registry) {
    registry.add({.name = "pixel_shuffle",
                  .parameters = {value("x"), constant("upscale_factor")},
                  .infer = inferRearrange<Rearrange::pixelShuffle>,
                  .run = runRearrange<Rearrange::pixelShuffle>});
    registry.add({.name = "pixel_unshuffle",
                  .parameters = {value("x"), constant("downscale_factor")},
                  .infer = inferRearrange<Rearrange::pixelUnshuffle>,
                  .run = runRearrange<Rearrange::pixelUnshuffle>});
    registry.add({.name = "depth_to_space",
                  .parameters = {value("x"), constant("block_size")},
                  .infer = inferRearrange<Rearrange::depthToSpace>,
                  .run = runRearrange<Rearrange::depthToSpace>});
    registry.add({.name = "space_to_depth",
                  .parameters = {value("x"), constant("block_size")},
                  .infer = inferRearrange<Rearrange::spaceToDepth>,
                  .run = runRearrange<Rearrange::spaceToDepth>});
    registry.add({.name = "sliding_windows",
                  .parameters = {value("x"), constant("axis"), constant("size"), optionalConstant("stride", "int32(1)")},
                  .infer = inferSlidingWindows,
                  .run = runSlidingWindows});
    registry.add({.name = "reverse_sequence",
                  .parameters = {value("x"), value("lengths"), optionalConstant("seq_axis", "int32(0)"), optionalConstant("batch_axis", "int32(0)")},
                  .infer = inferReverseSequence,
                  .run = runReverseSequence});
}

}  // namespace platform::mil
