/*
 * Works out shapes and walks memory for the tensor kernels. The shape helpers run at inference,
 * where a negative size stands for a symbol not known yet; the loops and copies need real sizes.
 * BroadcastLoop and copyStrided both reduce many dimensions to few by merging neighbours that are
 * walked alike, then treat what is left as numbered runs. A run's offsets follow from its number
 * alone, so a pool task can start at any run without walking the earlier ones. Strides are counted
 * in elements, not bytes.
 */
#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil::kernels {

// Aligns the shapes at their last dimension and takes a missing leading one as 1: [3, 1] with [4]
// gives 3 against 1, then 1 against 4, so [3, 4]. Without a context, an undecided size becomes -1
// instead of a new symbol.
Dims broadcastDims(const Dims& a, const Dims& b, InferContext* context) {
    Dims out;
    const int rank = std::max(a.rank, b.rank);
    for (int d = 0; d < rank; ++d) {
        const int da = d - (rank - a.rank), db = d - (rank - b.rank);
        const std::int64_t x = da >= 0 ? a[da] : 1, y = db >= 0 ? b[db] : 1;
        std::int64_t size;
        // Equal symbols match here too, so a symbol meeting itself is kept.
        if (x == y || y == 1) {
            size = x;
        } else if (x == 1) {
            size = y;
        } else if (x >= 0 && y >= 0) {
            throw OpError(fmt::format("the shapes {} and {} do not broadcast", dimsText(a), dimsText(b)));
        } else if (x >= 0 || y >= 0) {
            // The symbol is negative, so the larger of the two is the known size.
            size = std::max(x, y);  // a symbol meeting a size other than 1 must be that size
        } else {
            size = context ? context->fresh() : -1;
        }
        out.push(size);
    }
    return out;
}

std::vector<std::size_t> stridesOf(const Dims& dims) {
    std::vector<std::size_t> strides(static_cast<std::size_t>(dims.rank), 1);
    // Each stride is the next one times the next size: [2, 3, 4] gives 12, 4, 1. Rank 0 skips the
    // loop and gives no strides.
    for (int d = dims.rank - 2; d >= 0; --d) strides[static_cast<std::size_t>(d)] = strides[static_cast<std::size_t>(d + 1)] * static_cast<std::size_t>(dims[d + 1]);
    return strides;
}

Dims spatialOutputDims(InferContext& context, std::int64_t channels, const std::vector<std::optional<std::int64_t>>& sizes) {
    // The batch size is copied even when it is a symbol, so input and output stay tied to the same
    // one.
    Dims out{context.dims("x")[0], channels};
    for (const auto& size : sizes) out.push(size ? *size : context.fresh());
    return out;
}

void requireFloating(const NodeView& context, std::string_view parameter) {
    const auto type = context.type(parameter).dataType;
    if (!isFloatingType(type)) throw OpError(fmt::format("{} is {}, not a floating type", parameter, milTypeName(type)));
}

void requireFloatingOrInt(const NodeView& context, std::string_view parameter) {
    const auto type = context.type(parameter).dataType;
    if (storageOf(type) == Storage::text || type == MilDataType::boolean) {
        throw OpError(fmt::format("{} is {}, not a number type", parameter, milTypeName(type)));
    }
}

// Takes at most maximumInputs shapes, each broadcastable to out, with known sizes. For out [2, 3,
// 4] from [2, 3, 4] and [4], the strides are 12, 4, 1 and 0, 0, 1. The first two dimensions merge
// into 6 with strides 4 and 0; the last cannot join, as the second input would need 0 = 1 x 4.
// That leaves outer 6 and inner 4, both inputs stepping by 1. A size of 0 in out makes inner or
// outer 0.
BroadcastLoop::BroadcastLoop(const Dims& out, std::initializer_list<const Dims*> shapes) {
    inputs = static_cast<int>(shapes.size());
    const int rank = out.rank;
    // Each input's stride along each output dimension (0 where it is broadcast).
    std::vector<std::vector<std::size_t>> strides;
    for (const Dims* shape : shapes) {
        std::vector<std::size_t> own = stridesOf(*shape);
        std::vector<std::size_t> along(static_cast<std::size_t>(rank), 0);
        for (int d = 0; d < rank; ++d) {
            const int source = d - (rank - shape->rank);
            if (source >= 0 && (*shape)[source] != 1) along[static_cast<std::size_t>(d)] = own[static_cast<std::size_t>(source)];
        }
        strides.push_back(std::move(along));
    }
    // Merge neighbouring dimensions that every input walks alike.
    std::vector<std::size_t> sizes;
    std::vector<std::vector<std::size_t>> merged(strides.size());
    for (int d = 0; d < rank; ++d) {
        const auto size = static_cast<std::size_t>(out[d]);
        // A dimension of size 1 never advances, so leaving it out lets its neighbours merge.
        if (size == 1) continue;
        bool joins = !sizes.empty();
        for (std::size_t i = 0; i < strides.size() && joins; ++i) {
            // The dimension joins when a step of the one before equals a full pass over this one,
            // for every input at once.
            joins = merged[i].back() == strides[i][static_cast<std::size_t>(d)] * size;
        }
        if (joins) {
            sizes.back() *= size;
            // The merged dimension steps by the inner stride, the finer of the two.
            for (std::size_t i = 0; i < strides.size(); ++i) merged[i].back() = strides[i][static_cast<std::size_t>(d)];
        } else {
            sizes.push_back(size);
            for (std::size_t i = 0; i < strides.size(); ++i) merged[i].push_back(strides[i][static_cast<std::size_t>(d)]);
        }
    }
    // A scalar or all-ones output still has one run of one element.
    if (sizes.empty()) {
        sizes.push_back(1);
        for (auto& m : merged) m.push_back(0);
    }
    inner = sizes.back();
    for (std::size_t i = 0; i < merged.size(); ++i) {
        innerStep[i] = static_cast<int>(merged[i].back());
        // A broadcast innermost run with an input stepping by more than one cannot be a
        // plain run: keep that dimension in the outer loop then.
    }
    bool plain = true;
    for (std::size_t i = 0; i < merged.size(); ++i) plain = plain && innerStep[i] <= 1;
    if (!plain) {
        // The added dimension of size 1 becomes the run, and the former innermost one falls to the
        // outer loop, since only the last entry is left out of outerSizes below.
        sizes.push_back(1);
        for (auto& m : merged) m.push_back(0);
        inner = 1;
        for (auto& step : innerStep) step = 0;
    }
    outerSizes.assign(sizes.begin(), sizes.end() - 1);
    outer = 1;
    for (auto size : outerSizes) outer *= size;
    for (std::size_t i = 0; i < merged.size(); ++i) outerStrides[i].assign(merged[i].begin(), merged[i].end() - 1);
}

// Reads run as a mixed-radix number, last outer dimension fastest: with outer sizes 2 and 3, run 4
// is index 1 in both, so the offset is the sum of the two strides. With no outer dimensions it is
// 0.
std::size_t BroadcastLoop::offset(int input, std::size_t run) const {
    std::size_t offset = 0;
    const auto& strides = outerStrides[input];
    for (std::size_t d = outerSizes.size(); d-- > 0;) {
        offset += run % outerSizes[d] * strides[d];
        run /= outerSizes[d];
    }
    return offset;
}

}  // namespace platform::mil::kernels

namespace platform::mil::kernels {
namespace {

// Offsets of run r over the outer axes (the last of them varying fastest).
struct OuterWalk {
    std::vector<StridedAxis> axes;
    // Stays 1 with no axes, which makes a fully merged copy a single run.
    std::size_t count = 1;

    explicit OuterWalk(std::vector<StridedAxis> outer) : axes(std::move(outer)) {
        for (const auto& axis : axes) count *= axis.size;
    }
    // Offsets are signed because a source stride may be negative; source then points at the
    // element with index 0 on every axis, not at the lowest address.
    void offsets(std::size_t run, std::int64_t& source, std::int64_t& destination) const {
        source = destination = 0;
        for (std::size_t d = axes.size(); d-- > 0;) {
            const auto index = static_cast<std::int64_t>(run % axes[d].size);
            run /= axes[d].size;
            source += index * axes[d].source;
            destination += index * axes[d].destination;
        }
    }
};

// Side of a transpose's square blocks in elements; 32 x 32 values of four bytes are 4 KB on each
// side.
constexpr std::size_t transposeBlock = 32;

// Copies by one of three ways, chosen from the innermost axis: contiguous runs, a blocked
// transpose, or element by element. Needs at least one axis, which copyStrided ensures, and a
// destination where no two indices meet, since tasks write at the same time without locks.
template <class T>
void copyTyped(RunContext& context, const T* source, T* destination, std::vector<StridedAxis> axes) {
    const StridedAxis inner = axes.back();
    axes.pop_back();
    if (inner.source == 1 && inner.destination == 1) {
        const OuterWalk walk(std::move(axes));
        // Long runs (a concat along its first axis copies one run an item) are split over
        // the pool too: a fresh destination's pages then fault in on every core.
        constexpr std::size_t piece = std::size_t{1} << 16;  // elements a task copies
        if (inner.size > 2 * piece) {
            // Rounded up, the last piece being shorter: a run of 200000 elements makes 4 pieces,
            // the last of 3392.
            const std::size_t pieces = (inner.size + piece - 1) / piece;
            // Judged by the bytes of the whole copy, not of a piece, so all tasks write the same
            // way.
            const bool past = walk.count * inner.size * sizeof(T) >= copyPastCachesFrom;
            parallelRange(context, walk.count * pieces, piece, [&](std::size_t begin, std::size_t end) {
                for (std::size_t task = begin; task < end; ++task) {
                    std::int64_t s, d;
                    // The quotient picks the run and the remainder the piece within it.
                    walk.offsets(task / pieces, s, d);
                    const std::size_t from = task % pieces * piece, count = std::min(piece, inner.size - from);
                    T* to = destination + d + static_cast<std::int64_t>(from);
                    const T* read = source + s + static_cast<std::int64_t>(from);
                    if (past) {
                        copyPastCaches(to, read, count * sizeof(T));
                    } else {
                        std::memcpy(to, read, count * sizeof(T));
                    }
                }
            });
            return;
        }
        parallelRange(context, walk.count, inner.size, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                std::int64_t s, d;
                walk.offsets(r, s, d);
                std::memcpy(destination + d, source + s, inner.size * sizeof(T));
            }
        });
        return;
    }
    // A transpose: the destination's innermost axis is another axis of the source's.
    const auto across = std::find_if(axes.begin(), axes.end(), [](const StridedAxis& axis) { return axis.source == 1; });
    // For a [3, 5] source written as [5, 3], the axes are 5 elements (source step 1, destination
    // step 3) and 3 elements (source step 5, destination step 1). The second is inner and the
    // first is across.
    if (inner.destination == 1 && across != axes.end()) {
        // Copied before the erase, which invalidates the iterator.
        const StridedAxis other = *across;
        axes.erase(across);
        const OuterWalk walk(std::move(axes));
        const std::size_t blocks = (other.size + transposeBlock - 1) / transposeBlock;
        // A task is a strip of up to 32 indices of the other axis over the whole inner axis, so
        // strips write separate rows of the destination.
        parallelRange(context, walk.count * blocks, transposeBlock * inner.size, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                std::int64_t s, d;
                walk.offsets(r / blocks, s, d);
                const std::size_t i0 = r % blocks * transposeBlock, i1 = std::min(other.size, i0 + transposeBlock);
                for (std::size_t j0 = 0; j0 < inner.size; j0 += transposeBlock) {
                    const std::size_t j1 = std::min(inner.size, j0 + transposeBlock);
                    for (std::size_t i = i0; i < i1; ++i) {
                        const T* from = source + s + static_cast<std::int64_t>(i) + static_cast<std::int64_t>(j0) * inner.source;
                        T* to = destination + d + static_cast<std::int64_t>(i) * other.destination + static_cast<std::int64_t>(j0);
                        // Writes run on contiguously while reads stride; within a block the next i
                        // reads the neighbouring source elements, most of them on cache lines just
                        // loaded.
                        for (std::size_t j = 0; j < j1 - j0; ++j) to[j] = from[static_cast<std::int64_t>(j) * inner.source];
                    }
                }
            }
        });
        return;
    }
    // What remains has other steps, such as a source step of 0 that repeats one element or -1 that
    // reverses an axis.
    const OuterWalk walk(std::move(axes));
    parallelRange(context, walk.count, inner.size, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            std::int64_t s, d;
            walk.offsets(r, s, d);
            for (std::size_t i = 0; i < inner.size; ++i) {
                destination[d + static_cast<std::int64_t>(i) * inner.destination] = source[s + static_cast<std::int64_t>(i) * inner.source];
            }
        }
    });
}

}  // namespace

// The axes come outermost first, and source and destination must not overlap, as runs go by
// memcpy. An axis of size 0 returns at once, with nothing read or written.
void copyStrided(RunContext& context, std::size_t elementBytes, const void* source, void* destination, std::vector<StridedAxis> axes) {
    std::vector<StridedAxis> merged;
    for (const auto& axis : axes) {
        if (axis.size == 0) return;
        if (axis.size == 1) continue;
        const auto size = static_cast<std::int64_t>(axis.size);
        // Two axes become one when the outer step equals the inner step times the inner size on
        // both sides: {2, 12, 3} before {3, 4, 1} passes with 12 = 4 x 3 and 3 = 1 x 3, and
        // becomes {6, 4, 1}.
        if (!merged.empty() && merged.back().source == axis.source * size && merged.back().destination == axis.destination * size) {
            merged.back() = {merged.back().size * axis.size, axis.source, axis.destination};
        } else {
            merged.push_back(axis);
        }
    }
    // Every axis had size 1, so a single element is left; steps of 1 send it down the contiguous
    // path.
    if (merged.empty()) merged.push_back({1, 1, 1});
    // Elements move as unsigned integers of their width, so floats keep their exact bits and one
    // instance serves all types of that size.
    switch (elementBytes) {
        case 1: copyTyped(context, static_cast<const std::uint8_t*>(source), static_cast<std::uint8_t*>(destination), std::move(merged)); break;
        case 4: copyTyped(context, static_cast<const std::uint32_t*>(source), static_cast<std::uint32_t*>(destination), std::move(merged)); break;
        default: throw std::logic_error("a copy of elements of another size");
    }
}

// Overwrites any destination strides already set. The order of the axes decides the layout, so
// they must be in their final order first.
void denseDestination(std::vector<StridedAxis>& axes) {
    std::int64_t stride = 1;
    for (std::size_t d = axes.size(); d-- > 0;) {
        axes[d].destination = stride;
        stride *= static_cast<std::int64_t>(axes[d].size);
    }
}

std::vector<bool> listedAxes(const NodeView& context, std::string_view parameter, int rank) {
    // An absent parameter starts with every axis marked, and is returned so.
    std::vector<bool> listed(static_cast<std::size_t>(rank), !context.has(parameter));
    if (!context.has(parameter)) return listed;
    for (auto axis : context.constantIntegers(parameter)) {
        const auto d = static_cast<std::size_t>(context.axis(axis, rank));
        // The test is on the resolved position, while the message gives the axis as the program
        // wrote it.
        if (listed[d]) throw OpError(fmt::format("the axis {} is named twice", axis));
        listed[d] = true;
    }
    return listed;
}

std::vector<StridedAxis> markedAxesLast(const Dims& x, const std::vector<bool>& marked) {
    const auto strides = stridesOf(x);
    std::vector<StridedAxis> axes;
    // One pass for the unmarked axes, one for the marked. With x [2, 3, 4] and axis 1 marked, the
    // sizes come out as 2, 4, 3 with source strides 12, 1, 4, and denseDestination adds 12, 3, 1.
    for (const bool last : {false, true}) {
        for (int d = 0; d < x.rank; ++d) {
            const auto k = static_cast<std::size_t>(d);
            if (marked[k] == last) axes.push_back({static_cast<std::size_t>(x[d]), static_cast<std::int64_t>(strides[k]), 0});
        }
    }
    denseDestination(axes);
    return axes;
}

Dims shapeParameter(InferContext& context, std::string_view parameter) {
    if (auto shape = context.integers(parameter)) {
        if (shape->size() > static_cast<std::size_t>(maximumRank)) throw OpUnsupported(fmt::format("a shape of rank {} is not supported", shape->size()));
        for (auto size : *shape) {
            if (size < 0) throw OpError(fmt::format("the shape holds the size {}", size));
        }
        return Dims::ofVector(*shape);
    }
    const auto& shapeDims = context.dims(parameter);
    // Even when the values are unknown their number must be known, since it is the rank of the
    // result.
    if (shapeDims.rank != 1 || shapeDims[0] < 0) throw OpUnsupported("a computed shape of unknown length");
    if (shapeDims[0] > maximumRank) throw OpUnsupported(fmt::format("a shape of rank {} is not supported", shapeDims[0]));
    Dims out;
    // A separate symbol for each element, so that no two sizes are taken to be equal.
    for (std::int64_t d = 0; d < shapeDims[0]; ++d) out.push(context.fresh());
    return out;
}

void requireIndices(const NodeView& context, std::string_view parameter) {
    const auto type = context.type(parameter).dataType;
    // Booleans are ruled out by type, as the storage test alone is not relied on to do it.
    if (storageOf(type) != Storage::i32 || type == MilDataType::boolean) throw OpError(fmt::format("{} are {}, not integers", parameter, milTypeName(type)));
}

// An empty range gives 1. Sizes are multiplied as they stand, so symbols must be resolved before.
std::int64_t axisProduct(const Dims& dims, int from, int to) {
    std::int64_t total = 1;
    for (int d = from; d < to; ++d) total *= dims[d];
    return total;
}

std::int64_t checkedIndex(RunContext& context, std::int64_t index, std::int64_t n) {
    // Kept so that the error names the index the program gave, not the wrapped one.
    const std::int64_t original = index;
    // Wraps once only: for n = 5, -2 becomes 3, but -7 becomes -2 and fails below.
    if (index < 0 && context.revision() < 17) index += n;
    if (index < 0 || index >= n) context.fail(fmt::format("the index {} lies outside an axis of size {}", original, n));
    return index;
}

// A float is cut toward zero by the cast, and text leaves the zeros the vector was created with.
std::vector<std::int64_t> integersOf(const Tensor& tensor) {
    std::vector<std::int64_t> values(tensor.count());
    for (std::size_t k = 0; k < values.size(); ++k) {
        switch (tensor.storage()) {
            case Storage::i32: values[k] = tensor.i32()[k]; break;
            case Storage::f32: values[k] = static_cast<std::int64_t>(tensor.f32()[k]); break;
            case Storage::u8: values[k] = tensor.u8()[k]; break;
            case Storage::text: break;
        }
    }
    return values;
}

}  // namespace platform::mil::kernels
