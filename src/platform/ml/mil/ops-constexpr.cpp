// Constants and compressed weights: const and the constexpr ops, which the graph evaluates
// once while the program loads (their inputs are all constant), producing fp32 or int32
// constants that later ops read like any other.

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/blob-storage.hpp"
#include "platform/ml/mil/gemm.hpp"
#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/op-context.hpp"
#include "platform/ml/mil/packed-decode.hpp"
#include "platform/ml/mil/packed-weight.hpp"
#include "platform/ml/float16.hpp"

namespace platform::mil {
namespace {

using Form = ParamSpec::Form;

// Every parameter of the ops below is declared through this. Passing false marks one an op can do
// without, such as an offset or a vector_axis.
ParamSpec constant(std::string name, bool required = true) { return {.name = std::move(name), .form = Form::constant, .required = required}; }

// Elements of an integer constant, read straight from its blob when it is one (so that
// packed indices are never widened as a whole), else from its decoded data.
class IntegerSource {
public:
    explicit IntegerSource(const ConstantData& data) : data_(data) {}
    std::size_t count() const { return data_.count(); }
    // Elements [begin, begin + count) into out.
    void read(std::size_t begin, std::size_t count, std::int32_t* out) const {
        // With a blob at hand only the requested range is converted, so a caller's buffer bounds
        // the memory used however long the constant is.
        if (const BlobView* raw = data_.raw()) {
            decodeInt32s(*raw, out, begin, count);
            return;
        }
        // The decoded data is taken to be int32, so read must not be called for a floating
        // constant. BlockwiseDecoder builds a source over either kind but skips the read for
        // floats.
        const auto* values = static_cast<const std::int32_t*>(data_.data());
        std::copy(values + begin, values + begin + count, out);
    }

private:
    // Borrowed, so the constant must outlive the source. The callers build one on the stack for
    // the length of a single decode or run.
    const ConstantData& data_;
};

// Every index i of a row-major shape and, through per-dimension block sizes, the index of
// its block in the (smaller) shape of the blocks.
std::size_t blockIndex(std::size_t i, const Dims& dims, const Dims& blocks, const std::int64_t* blockSize) {
    std::size_t index = 0, stride = 1;
    for (int d = dims.rank - 1; d >= 0; --d) {
        const std::size_t coordinate = i % static_cast<std::size_t>(dims[d]);
        i /= static_cast<std::size_t>(dims[d]);
        index += coordinate / static_cast<std::size_t>(blockSize[d]) * stride;
        stride *= static_cast<std::size_t>(blocks[d]);
    }
    return index;
}

// Returns a reference without taking ownership. Whoever stores it past the current call must keep
// the constant alive by other means, as the decoders do through KeptConstants.
const ConstantData& constantOf(const NodeView& view, std::string_view parameter) {
    const auto* data = view.value(parameter);
    if (!data) throw OpUnsupported(fmt::format("the parameter {} is computed, only a constant is supported", parameter));
    return *data;
}

// The dequantizing ops give their output the type of scale, and their loops read scale as fp32
// storage, so another type has to be refused during inference.
void requireFloatingOutput(MilDataType type, std::string_view parameter) {
    if (type != MilDataType::fp16 && type != MilDataType::fp32) {
        throw OpError(fmt::format("the {} is {}, not fp16 or fp32", parameter, milTypeName(type)));
    }
}

// Runs body over [0, count) on the pool in chunks of many elements, never more than a
// chunk at a time (a worker's share may be far longer), so that what a body buffers per
// call stays small.
template <class Body>
void inChunks(RunContext& context, std::size_t count, Body body) {
    constexpr std::size_t chunk = std::size_t{1} << 16;
    context.pool().parallelFor(count, chunk, [&](std::size_t begin, std::size_t end) {
        // Cuts the share handed to this worker once more. A share of [0, 150000) becomes calls for
        // [0, 65536), [65536, 131072) and [131072, 150000), so a body that buffers one int32 per
        // element needs at most 256 KiB.
        for (std::size_t at = begin; at < end; at += chunk) body(at, std::min(end, at + chunk));
    });
}

// The block size per dimension of data over scale's shape; OpError where scale does not divide it.
std::vector<std::int64_t> blockSizes(const Dims& data, const Dims& scale) {
    if (scale.rank != data.rank) throw OpError(fmt::format("scale {} must have the rank of data {}", dimsText(scale), dimsText(data)));
    std::vector<std::int64_t> sizes(static_cast<std::size_t>(data.rank));
    for (int d = 0; d < data.rank; ++d) {
        // Negative sizes stand for dimensions not yet known, where no block size can be worked
        // out.
        if (data[d] < 0 || scale[d] < 0) throw OpUnsupported("blockwise scales over an open shape");
        // The zero test has to come first, since the remainder would otherwise divide by zero.
        if (scale[d] == 0 || data[d] % scale[d] != 0) {
            throw OpError(fmt::format("scale {} does not divide data {} in dimension {}", dimsText(scale), dimsText(data), d));
        }
        sizes[static_cast<std::size_t>(d)] = data[d] / scale[d];
    }
    return sizes;
}

// out[k] = scale[block(p_k)] * (value_k - offset[block(p_k)]) for the elements at the given
// dense positions.
struct BlockwiseDequantizer {
    Dims dense, scaleDims;
    std::vector<std::int64_t> sizes;
    // Both tensors are borrowed from the running op. A null offset means a shift of zero.
    const Tensor* scale;
    const Tensor* offset;

    // The position is the one in the dense shape, not in the vector of nonzero values, because the
    // blocks are laid over the dense shape.
    float apply(std::size_t position, float value) const {
        const std::size_t block = blockIndex(position, dense, scaleDims, sizes.data());
        float shift = 0;
        // Offset and scale have the same shape, which inference checks, so one block index serves
        // both. An integer offset is held as int32 and widened here.
        if (offset) shift = offset->storage() == Storage::f32 ? offset->f32()[block] : static_cast<float>(offset->i32()[block]);
        return scale->f32()[block] * (value - shift);
    }
};

// Storage other than f32 is read as int32, whatever narrower integer type the tensor declares.
float floatAt(const Tensor& tensor, std::size_t k) { return tensor.storage() == Storage::f32 ? tensor.f32()[k] : static_cast<float>(tensor.i32()[k]); }

// The index width for a table size, or 0 for a size that is not supported, which callers test as
// false. 16 entries give 4 bits; 32 and 128 give 0, as widths of 5 and 7 are not in the list.
int paletteBits(std::int64_t entries) {
    for (int bits : {1, 2, 3, 4, 6, 8}) {
        if (entries == (std::int64_t{1} << bits)) return bits;
    }
    return 0;
}

// The ios18 palettes: lut [G_0 ... G_{r-1}, 2^N, V] over indices of rank r.
struct PaletteLayout {
    // For indices [64, 32] and a lut [4, 1, 16, 1], groups is [4, 1], groupSize [16, 32], entries
    // 16 and vector 1: every 16 rows share a table of 16 single values.
    Dims indices, groups;
    std::vector<std::int64_t> groupSize;
    std::int64_t entries = 0, vector = 1;
    // Stays -1 when the op names no axis, which is accepted only for vectors of one. Code that
    // indexes a shape with it has to look at vector first.
    int vectorAxis = -1;

    // Checks the shapes while it derives the layout, so inference, the run functions and
    // packedWeightOf all refuse the same tables. It throws OpError for a mismatch.
    static PaletteLayout of(const NodeView& view, const Dims& indices, const Dims& lut) {
        PaletteLayout layout;
        layout.indices = indices;
        if (lut.rank != indices.rank + 2) throw OpError(fmt::format("lut {} must have two more dimensions than indices {}", dimsText(lut), dimsText(indices)));
        for (int d = 0; d < indices.rank; ++d) layout.groups.push(lut[d]);
        layout.groupSize = blockSizes(indices, layout.groups);
        layout.entries = lut[indices.rank];
        layout.vector = lut[indices.rank + 1];
        if (!paletteBits(layout.entries)) throw OpError(fmt::format("a palette of {} entries is not a power of two from 2 to 256", layout.entries));
        if (view.has("vector_axis")) layout.vectorAxis = view.axis(view.constantInteger("vector_axis"), indices.rank);
        if (layout.vector > 1 && layout.vectorAxis < 0) throw OpError("vector palettes need vector_axis");
        return layout;
    }

    // Each index yields vector elements side by side along the axis: indices [8, 32] with vectors
    // of 4 along axis 0 expand to [32, 32].
    Dims expanded() const {
        Dims out = indices;
        if (vector > 1) out[vectorAxis] *= vector;
        return out;
    }
    // The table row of index position p.
    std::size_t row(std::size_t p) const { return blockIndex(p, indices, groups, groupSize.data()) * static_cast<std::size_t>(entries); }
};

// For code that runs with a context. The decoders have none, so they report the same condition
// through indexBeyond.
void checkIndex(RunContext& context, std::int32_t index, std::int64_t entries) {
    if (index < 0 || index >= entries) context.fail(fmt::format("the index {} lies beyond a table of {} entries", index, entries));
}

// ---- decoders: what the constexpr ops compute, over any range of their output, both when
// a weight is expanded whole and when a product reads it a panel at a time

// Elements decoded at a time.
constexpr std::size_t decodeChunk = 4096;

// The bytes of an integer constant of at most 8 bits as its blob stores them (sub-byte
// elements packed least significant bit first) when it is of one of the types, else null.
const std::uint8_t* storedBytes(const ConstantData& data, std::initializer_list<MilDataType> types) {
    // Null sends the caller to its slower path, which goes through IntegerSource and handles the
    // other types as well as constants that have no blob.
    const BlobView* raw = data.raw();
    if (!raw || std::find(types.begin(), types.end(), raw->type) == types.end()) return nullptr;
    return reinterpret_cast<const std::uint8_t*>(raw->data);
}

class KeptConstants {
public:
    // The decoders hold plain references to their constants, and this list is what keeps those
    // alive when a decoder outlives the op. It may be empty when a decoder lives only for the
    // length of a run.
    explicit KeptConstants(std::vector<std::shared_ptr<const ConstantData>> kept) : kept_(std::move(kept)) {}
    std::size_t bytes() const {
        std::size_t total = 0;
        // A constant read from its blob counts with its stored size, otherwise with its decoded
        // size. An empty list therefore reports zero bytes.
        for (const auto& data : kept_) total += data->raw() ? data->raw()->byteCount : data->byteCount();
        return total;
    }

private:
    std::vector<std::shared_ptr<const ConstantData>> kept_;
};

// scale[c] * (data[i] - zero_point[c]), c the index along axis (0 for scalars).
class AffineDecoder final : public PackedWeight {
public:
    // keep must own the three constants if the decoder is to outlive the node's view, since the
    // members bound here are references.
    AffineDecoder(const NodeView& view, std::vector<std::shared_ptr<const ConstantData>> keep)
        : data_(constantOf(view, "quantized_data")), zero_(constantOf(view, "zero_point")), scale_(constantOf(view, "scale")), kept_(std::move(keep)) {
        const int axis = view.axis(view.constantInteger("axis"), data_.dims().rank);
        // The number of consecutive elements that share a channel. For dims [3, 64, 5, 5] and axis
        // 1, inner_ is 25 and size_ 64, so position 1640 belongs to channel 1640 / 25 % 64 = 1.
        for (int d = axis + 1; d < data_.dims().rank; ++d) inner_ *= static_cast<std::size_t>(data_.dims()[d]);
        size_ = static_cast<std::size_t>(data_.dims()[axis]);
        // Only when both are single values can one call cover any range. A scalar paired with a
        // vector still changes from channel to channel.
        uniform_ = scale_.count() == 1 && zero_.count() == 1;
        // A scalar is repeated for every channel when the other parameter is a vector, so that
        // scales_ and zeros_ have equal length and can be walked in step.
        for (std::size_t c = 0; c < (uniform_ ? 1 : size_); ++c) {
            scales_.push_back(static_cast<const float*>(scale_.data())[scale_.count() == 1 ? 0 : c]);
            zeros_.push_back(zeroAt(zero_.count() == 1 ? 0 : c));
        }
    }

    // Works on any range, including one that starts in the middle of a channel. It changes no
    // member and keeps its buffer on the stack, so several threads can share one decoder.
    void decode(std::size_t begin, std::size_t count, float* out) const override {
        if (const std::uint8_t* bytes = storedBytes(data_, {MilDataType::int8, MilDataType::uint8})) {
            // Runs of one channel, or along the channels where they are the last axis.
            const bool isSigned = data_.raw()->type == MilDataType::int8;
            // The loop header does not advance p: each branch either moves it by the run it
            // handled or leaves the loop.
            for (std::size_t p = begin, end = begin + count; p < end;) {
                if (uniform_) {
                    scaleBytes(bytes + p, isSigned, end - p, scales_[0], zeros_[0], out + (p - begin));
                    break;
                }
                if (inner_ == 1) {
                    // With the channels on the last axis, scale and zero point change at every
                    // element. The run goes up to the last channel and then starts again at
                    // channel 0: with 64 channels, p = 70 starts at c = 6 and covers at most 58
                    // elements.
                    const std::size_t c = p % size_, n = std::min(end - p, size_ - c);
                    scaleBytesEach(bytes + p, isSigned, n, scales_.data() + c, zeros_.data() + c, out + (p - begin));
                    p += n;
                    continue;
                }
                // The run ends where the channel does. With inner_ = 25, p = 1640 is 15 elements
                // into its channel, so at most 10 are left.
                const std::size_t c = p / inner_ % size_, n = std::min(end - p, inner_ - p % inner_);
                scaleBytes(bytes + p, isSigned, n, scales_[c], zeros_[c], out + (p - begin));
                p += n;
            }
            return;
        }
        // Reached when the data has no blob of int8 or uint8 to read from. The result is the same,
        // but the values pass through an int32 buffer first.
        const IntegerSource source(data_);
        const auto* scale = static_cast<const float*>(scale_.data());
        // 16 KiB of stack for each call, which is why the range is cut into pieces of decodeChunk.
        std::int32_t values[decodeChunk];
        for (std::size_t at = 0; at < count;) {
            const std::size_t n = std::min(decodeChunk, count - at);
            source.read(begin + at, n, values);
            for (std::size_t k = 0; k < n;) {
                const std::size_t p = begin + at + k, c = p / inner_ % size_;
                // A run stops at the end of its channel or of the buffer, whichever comes first,
                // so one scale and one zero point hold for all of it.
                const std::size_t run = std::min(n - k, inner_ - p % inner_);
                const float s = scale[scale_.count() == 1 ? 0 : c], zero = zeroAt(zero_.count() == 1 ? 0 : c);
                for (std::size_t j = k; j < k + run; ++j) out[at + j] = s * (static_cast<float>(values[j]) - zero);
                k += run;
            }
            at += n;
        }
    }
    std::size_t heldBytes() const override { return kept_.bytes(); }

private:
    // The zero point may be floating or integer. An integer one is held as int32 once decoded.
    float zeroAt(std::size_t k) const {
        return storageOf(zero_.type()) == Storage::f32 ? static_cast<const float*>(zero_.data())[k] : static_cast<float>(static_cast<const std::int32_t*>(zero_.data())[k]);
    }

    // These refer to constants owned elsewhere. kept_ below holds the owners when the decoder is
    // kept as a weight.
    const ConstantData &data_, &zero_, &scale_;
    KeptConstants kept_;
    std::size_t inner_ = 1, size_ = 1;
    bool uniform_ = false;
    std::vector<float> scales_, zeros_;  // per channel, or one each when both are
};

// scale[block] * (data[i] - offset[block]), the blocks of scale's shape over data's.
class BlockwiseDecoder final : public PackedWeight {
public:
    // offset_ stays a pointer because the parameter is optional; null stands for no shift.
    // blockSizes throws here if the scale does not fit the data.
    BlockwiseDecoder(const NodeView& view, std::vector<std::shared_ptr<const ConstantData>> keep)
        : data_(constantOf(view, "data")), scale_(constantOf(view, "scale")), offset_(view.value("offset")), kept_(std::move(keep)) {
        sizes_ = blockSizes(data_.dims(), scale_.dims());
        // True for fp16 data too, as its decoded values are held as fp32.
        floating_ = storageOf(data_.type()) == Storage::f32;
    }

    void decode(std::size_t begin, std::size_t count, float* out) const override {
        const Dims& dims = data_.dims();
        const IntegerSource source(data_);
        const auto* scale = static_cast<const float*>(scale_.data());
        // Left null for integer data, whose decoded form is then never asked for.
        const auto* floats = floating_ ? static_cast<const float*>(data_.data()) : nullptr;
        // Elements along the last axis share a block for runs of its block size.
        const auto last = static_cast<std::size_t>(dims.rank ? dims[dims.rank - 1] : 1);
        // For rank 0 there are no sizes, so both last and block become 1 and the single element
        // forms its own block.
        const auto block = static_cast<std::size_t>(sizes_.empty() ? 1 : sizes_.back());
        if (const std::uint8_t* bytes = storedBytes(data_, {MilDataType::int4, MilDataType::uint4})) {
            // Runs of one block, each nibble's value from a table of the block's 16.
            const bool isSigned = data_.type() == MilDataType::int4;
            // Filled anew for each run with scale and offset already applied, so that every
            // element of the run costs only a lookup.
            float values[16];
            for (std::size_t p = begin, end = begin + count; p < end;) {
                // The distance to the next block border along the last axis. With a last axis of
                // 64 and blocks of 32, p = 100 is 4 elements into its block, so the run stops at
                // 128 or at the end of the range.
                const std::size_t stop = std::min(end, p + block - p % last % block);
                const std::size_t index = blockIndex(p, dims, scale_.dims(), sizes_.data());
                const float s = scale[index], shift = offset_ ? offsetAt(index) : 0.0f;
                // Flipping bit 3 and subtracting 8 extends the sign: 7 stays 7, 8 becomes -8 and
                // 15 becomes -1.
                for (std::int32_t nibble = 0; nibble < 16; ++nibble) values[nibble] = s * (static_cast<float>(isSigned ? (nibble ^ 8) - 8 : nibble) - shift);
                // The gather moves 32-bit entries without interpreting them, hence the casts. The
                // position p counts elements, not bytes, so a run may start on either half of a
                // byte.
                gatherPacked(bytes, data_.raw()->byteCount, 4, p, stop - p, reinterpret_cast<const std::uint32_t*>(values),
                             reinterpret_cast<std::uint32_t*>(out + (p - begin)));
                p = stop;
            }
            return;
        }
        if (const std::uint8_t* bytes = storedBytes(data_, {MilDataType::int8, MilDataType::uint8})) {
            const bool isSigned = data_.raw()->type == MilDataType::int8;
            // Whole bytes need no table: each run goes to the kernel with the one scale and offset
            // of its block.
            for (std::size_t p = begin, end = begin + count; p < end;) {
                const std::size_t stop = std::min(end, p + block - p % last % block);
                const std::size_t index = blockIndex(p, dims, scale_.dims(), sizes_.data());
                scaleBytes(bytes + p, isSigned, stop - p, scale[index], offset_ ? offsetAt(index) : 0.0f, out + (p - begin));
                p = stop;
            }
            return;
        }
        std::int32_t values[decodeChunk];
        for (std::size_t at = 0; at < count;) {
            const std::size_t n = std::min(decodeChunk, count - at);
            // Floating data is read directly from floats below. Reading it as integers would give
            // wrong values.
            if (!floating_) source.read(begin + at, n, values);
            for (std::size_t k = 0; k < n;) {
                const std::size_t p = begin + at + k;
                // Bounded by the buffer as well as by the block, so a long block may take several
                // rounds with the same scale.
                const std::size_t run = std::min(n - k, block - p % last % block);
                const std::size_t index = blockIndex(p, dims, scale_.dims(), sizes_.data());
                const float s = scale[index], shift = offset_ ? offsetAt(index) : 0.0f;
                for (std::size_t j = k; j < k + run; ++j) {
                    const float value = floating_ ? floats[begin + at + j] : static_cast<float>(values[j]);
                    out[at + j] = s * (value - shift);
                }
                k += run;
            }
            at += n;
        }
    }
    std::size_t heldBytes() const override { return kept_.bytes(); }

private:
    // Must be called only when offset_ is not null; both the scale and this offset are looked up
    // by the same block index.
    float offsetAt(std::size_t k) const {
        return storageOf(offset_->type()) == Storage::f32 ? static_cast<const float*>(offset_->data())[k]
                                                          : static_cast<float>(static_cast<const std::int32_t*>(offset_->data())[k]);
    }

    const ConstantData &data_, &scale_;
    const ConstantData* offset_;
    KeptConstants kept_;
    std::vector<std::int64_t> sizes_;
    bool floating_ = false;
};

// Entries of 32 bits (fp32 or int32 as stored) copied as they are.
void copyEntry(const std::byte* table, std::size_t entry, float* out) { std::memcpy(out, table + entry * 4, 4); }

// Thrown because a decoder has no run context. The run function of constexpr_lut_to_dense catches
// it and hands the text to the context.
[[noreturn]] void indexBeyond(std::int32_t index, std::int64_t entries) {
    throw PredictionError(fmt::format("the index {} lies beyond a table of {} entries", index, entries));
}

// One table entry per index; the table of an index is its group's (ios18, vectors of one).
class PaletteDecoder final : public PackedWeight {
public:
    // Only for palettes whose vector length is 1, since decode steps through the tables one entry
    // of 4 bytes at a time. Callers check this before they build one.
    PaletteDecoder(const NodeView& view, std::vector<std::shared_ptr<const ConstantData>> keep)
        : indices_(constantOf(view, "indices")), lut_(constantOf(view, "lut")), kept_(std::move(keep)) {
        layout_ = PaletteLayout::of(view, indices_.dims(), lut_.dims());
    }

    void decode(std::size_t begin, std::size_t count, float* out) const override {
        const IntegerSource source(indices_);
        const auto* table = static_cast<const std::byte*>(lut_.data());
        // Positions share their table while the last axis stays in one group.
        const auto run = static_cast<std::size_t>(layout_.groupSize.empty() ? 1 : layout_.groupSize.back());
        const auto entries = static_cast<std::uint32_t>(layout_.entries);
        const std::uint8_t* bytes = storedBytes(indices_, {MilDataType::uint1, MilDataType::uint2, MilDataType::uint3, MilDataType::uint4,
                                                           MilDataType::uint6, MilDataType::uint8});
        // The gather below checks no index, so it is used only if the type cannot hold one past
        // the table. uint4 with 16 entries qualifies; uint8 with 16 entries takes the checked loop
        // further down.
        if (const int bits = bytes ? milTypeBits(indices_.raw()->type) : 0; bits && (1u << bits) <= entries) {
            // Indices as stored, each run's entries gathered from its table.
            for (std::size_t p = begin, end = begin + count; p < end;) {
                const std::size_t stop = std::min(end, p + run - p % run);
                // row counts entries, and an entry has 4 bytes. It is worked out once for the run,
                // as all positions up to stop lie in the same group.
                gatherPacked(bytes, indices_.raw()->byteCount, bits, p, stop - p, reinterpret_cast<const std::uint32_t*>(table + layout_.row(p) * 4),
                             reinterpret_cast<std::uint32_t*>(out + (p - begin)));
                p = stop;
            }
            return;
        }
        std::int32_t values[decodeChunk];
        for (std::size_t at = 0; at < count;) {
            const std::size_t n = std::min(decodeChunk, count - at);
            source.read(begin + at, n, values);
            for (std::size_t k = 0; k < n;) {
                // stop is an offset into the buffer, not a position. The inner loop moves k up to
                // it, so the next round starts in the following group.
                const std::size_t p = begin + at + k, stop = std::min(n, k + run - p % run);
                const std::byte* row = table + layout_.row(p) * 4;
                for (; k < stop; ++k) {
                    // As an unsigned number a negative index becomes very large, -1 turning into
                    // 4294967295, so a single comparison covers both ends.
                    if (static_cast<std::uint32_t>(values[k]) >= entries) indexBeyond(values[k], layout_.entries);
                    copyEntry(row, static_cast<std::size_t>(values[k]), out + at + k);
                }
            }
            at += n;
        }
    }
    std::size_t heldBytes() const override { return kept_.bytes(); }
    // Every index of the type names an entry of the tables.
    bool indicesFit() const { return milTypeBits(indices_.type()) <= static_cast<int>(std::bit_width(static_cast<std::uint64_t>(layout_.entries))) - 1; }

private:
    const ConstantData &indices_, &lut_;
    KeptConstants kept_;
    PaletteLayout layout_;
};

// The ios16 form: one table, the indices packed into bytes of a vector.
class BitPaletteDecoder final : public PackedWeight {
public:
    BitPaletteDecoder(const NodeView& view, std::vector<std::shared_ptr<const ConstantData>> keep)
        : bytes_(constantOf(view, "indices")), lut_(constantOf(view, "lut")), kept_(std::move(keep)) {
        // Inference admits only table sizes with a known width. That matters here, because a width
        // of 0 would make decode divide by zero.
        bits_ = static_cast<std::size_t>(paletteBits(lut_.dims()[0]));
    }

    void decode(std::size_t begin, std::size_t count, float* out) const override {
        const IntegerSource source(bytes_);
        const auto* table = static_cast<const std::byte*>(lut_.data());
        if (const std::uint8_t* bytes = storedBytes(bytes_, {MilDataType::uint8})) {
            // No range check is needed: an index of bits_ bits cannot exceed 2^bits_ - 1, the last
            // entry of the table.
            gatherPacked(bytes, bytes_.raw()->byteCount, static_cast<int>(bits_), begin, count, reinterpret_cast<const std::uint32_t*>(table),
                         reinterpret_cast<std::uint32_t*>(out));
            return;
        }
        std::int32_t packed[decodeChunk + 2];
        // Chosen so that the bytes of one round fit the buffer even when it starts inside a byte.
        // With 6 bits it is 32768 / 6 - 8 = 5453 indices, about 4090 bytes.
        const std::size_t chunk = decodeChunk * 8 / bits_ - 8;
        for (std::size_t at = 0; at < count;) {
            const std::size_t n = std::min(chunk, count - at);
            // Reads one byte more than the indices strictly need, cut off at the end of the
            // constant, so the window below can take two bytes wherever they exist.
            const std::size_t first = (begin + at) * bits_ / 8, last = std::min(bytes_.count(), ((begin + at + n) * bits_ + 7) / 8 + 1);
            source.read(first, last - first, packed);
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t bit = (begin + at + k) * bits_;
                const std::size_t byte = bit / 8 - first;
                // An index may straddle two bytes. With 6 bits, index 1 starts at bit 6 and takes
                // 2 bits from byte 0 and 4 from byte 1; joining both bytes, shifting by 6 and
                // masking with 63 yields it.
                std::uint32_t window = static_cast<std::uint32_t>(packed[byte]);
                // Without this test the final index could pick up a buffer slot that was not
                // filled in this round.
                if (first + byte + 1 < last) window |= static_cast<std::uint32_t>(packed[byte + 1]) << 8;
                copyEntry(table, (window >> (bit % 8)) & ((1u << bits_) - 1), out + at + k);
            }
            at += n;
        }
    }
    std::size_t heldBytes() const override { return kept_.bytes(); }

private:
    const ConstantData &bytes_, &lut_;
    KeptConstants kept_;
    std::size_t bits_ = 1;
};

// ---- const and constexpr_cast

void addConst(OpRegistry& registry) {
    registry.add({.name = "const",
                  .parameters = {constant("val")},
                  .infer = [](InferContext& context) { return std::vector{context.type("val")}; },
                  .run = [](RunContext& context) {
                      const Tensor& value = context.input("val");
                      // The length comes from the storage width, not the declared type, because
                      // narrow types are held widened.
                      std::memcpy(context.output(0).data, value.data, value.count() * storageBytes(value.storage()));
                  }});
    registry.add({.name = "constexpr_cast",
                  .parameters = {constant("source_val"), constant("output_dtype")},
                  .infer = [](InferContext& context) {
                      // The target type is fixed, so any other text is refused here and the run
                      // function can ignore the parameter.
                      if (context.constantText("output_dtype") != "fp32") throw OpError("output_dtype must be \"fp32\"");
                      if (context.type("source_val").dataType != MilDataType::fp16) throw OpError("source_val must be fp16");
                      return std::vector{ValueType::tensor(MilDataType::fp32, context.dims("source_val"))};
                  },
                  .run = [](RunContext& context) {
                      const Tensor& source = context.input("source_val");
                      // fp16 tensors are already held as fp32 values, which reduces the cast to a
                      // copy.
                      std::copy_n(source.f32(), source.count(), context.output(0).f32());
                  }});
}

// ---- constexpr_affine_dequantize

void addAffineDequantize(OpRegistry& registry) {
    // quantized_data is listed in readsStored because the run function never asks for it as a
    // tensor: the decoder reads it from its constant.
    registry.add({.name = "constexpr_affine_dequantize",
                  .parameters = {constant("quantized_data"), constant("zero_point"), constant("scale"), constant("axis")},
                  .infer = [](InferContext& context) {
                      const auto& data = context.type("quantized_data");
                      if (data.dataType != MilDataType::int8 && data.dataType != MilDataType::uint8) throw OpError("quantized_data must be int8 or uint8");
                      if (data.dims.rank < 1) throw OpError("quantized_data must have a rank of at least 1");
                      const auto scale = context.type("scale");
                      requireFloatingOutput(scale.dataType, "scale");
                      const int axis = context.axis(context.constantInteger("axis"), data.dims.rank);
                      // Each of the two may be a scalar or a vector on its own. The decoder
                      // indexes them by channel without checking bounds, so this is where a wrong
                      // length has to be caught.
                      for (const char* parameter : {"scale", "zero_point"}) {
                          const auto& dims = context.dims(parameter);
                          if (dims.rank == 0) continue;
                          if (dims.rank != 1 || dims[0] != data.dims[axis]) {
                              throw OpError(fmt::format("{} {} matches neither a scalar nor the size {} along axis {}", parameter,
                                                        dimsText(dims), data.dims[axis], axis));
                          }
                      }
                      return std::vector{ValueType::tensor(scale.dataType, data.dims)};
                  },
                  .run = [](RunContext& context) {
                      // Nothing needs to be kept, as the decoder ends with this call and the
                      // constants outlast it.
                      const AffineDecoder decoder(context, {});
                      float* out = context.output(0).f32();
                      // The chunks cover disjoint ranges of the output, so the workers share the
                      // decoder and the target without locking.
                      inChunks(context, context.output(0).count(), [&](std::size_t begin, std::size_t end) { decoder.decode(begin, end - begin, out + begin); });
                  },
                  .readsStored = {"quantized_data"}});
}

// ---- constexpr_blockwise_shift_scale and its sparse form

void checkBlockwiseTypes(InferContext& context, const char* dataName, bool dataMayBeFloating) {
    const auto data = context.type(dataName).dataType;
    const bool integral = data == MilDataType::int4 || data == MilDataType::uint4 || data == MilDataType::int8 || data == MilDataType::uint8;
    const bool floating = data == MilDataType::fp16 || data == MilDataType::fp32;
    if (!integral && !(dataMayBeFloating && floating)) throw OpError(fmt::format("{} has the unsupported type {}", dataName, milTypeName(data)));
    requireFloatingOutput(context.type("scale").dataType, "scale");
    if (context.has("offset")) {
        const auto offset = context.type("offset");
        // One block index is used for both, so a differently shaped offset would be read at the
        // wrong place or past its end.
        if (offset.dims != context.dims("scale")) throw OpError("offset must have the shape of scale");
        // An integer offset must have exactly the type of the data, while a floating one is
        // accepted with any data type.
        if (!isFloatingType(offset.dataType) && offset.dataType != data) throw OpError("offset must be floating or of data's type");
    }
}

void addBlockwise(OpRegistry& registry) {
    registry.add({.name = "constexpr_blockwise_shift_scale",
                  .parameters = {constant("data"), constant("scale"), constant("offset", false)},
                  .infer = [](InferContext& context) {
                      checkBlockwiseTypes(context, "data", true);
                      // Called only for its checks; the run function computes the sizes again.
                      blockSizes(context.dims("data"), context.dims("scale"));
                      return std::vector{ValueType::tensor(context.type("scale").dataType, context.dims("data"))};
                  },
                  .run = [](RunContext& context) {
                      const BlockwiseDecoder decoder(context, {});
                      float* out = context.output(0).f32();
                      inChunks(context, context.output(0).count(), [&](std::size_t begin, std::size_t end) { decoder.decode(begin, end - begin, out + begin); });
                  },
                  .readsStored = {"data"}});
    // The mask is passed on unchanged and the values stay a vector, only scaled. For the mask 0 1
    // 1 0, values [3, 4] and scale [2, 10], position 1 lies in block 0 and position 2 in block 1,
    // so the second output is [6, 40].
    registry.add({.name = "constexpr_sparse_blockwise_shift_scale",
                  .parameters = {constant("data_mask"), constant("nonzero_data"), constant("scale"), constant("offset", false)},
                  .infer = [](InferContext& context) {
                      checkBlockwiseTypes(context, "nonzero_data", true);
                      if (context.type("data_mask").dataType != MilDataType::uint1) throw OpError("data_mask must be uint1");
                      // The blocks lie over the mask's shape, because the vector of values no
                      // longer tells where each one belongs.
                      blockSizes(context.dims("data_mask"), context.dims("scale"));
                      if (context.rank("nonzero_data") != 1) throw OpError("nonzero_data must be a vector");
                      return std::vector{context.type("data_mask"),
                                         ValueType::tensor(context.type("scale").dataType, context.dims("nonzero_data"))};
                  },
                  .run = [](RunContext& context) {
                      const Tensor& mask = context.input("data_mask");
                      const Tensor& values = context.input("nonzero_data");
                      const BlockwiseDequantizer dequantizer{mask.dims, context.dims("scale"), blockSizes(mask.dims, context.dims("scale")),
                                                             &context.input("scale"), context.optionalInput("offset")};
                      std::copy_n(mask.i32(), mask.count(), context.output(0).i32());
                      float* out = context.output(1).f32();
                      // Counts the set bits seen so far, which is the index of the next value.
                      // Since it depends on all earlier positions, the walk runs in order and is
                      // not split over the pool.
                      std::size_t next = 0;
                      for (std::size_t p = 0; p < mask.count(); ++p) {
                          if (!mask.i32()[p]) continue;
                          // Has to come before the read and the write below, which have no other
                          // bound.
                          if (next >= values.count()) context.fail("data_mask sets more bits than nonzero_data holds values");
                          out[next] = dequantizer.apply(p, floatAt(values, next));
                          ++next;
                      }
                      // Too few set bits would leave the end of the output unwritten, so this is
                      // an error as well.
                      if (next != values.count()) context.fail("data_mask sets fewer bits than nonzero_data holds values");
                  }});
}

// ---- palettes: constexpr_lut_to_dense and constexpr_lut_to_sparse

void addPalettes(OpRegistry& registry) {
    registry.add({.name = "constexpr_lut_to_dense",
                  .parameters = {constant("indices"), constant("lut"), constant("shape", false), constant("vector_axis", false)},
                  .infer = [](InferContext& context) {
                      const auto lut = context.type("lut");
                      if (context.revision() < 18) {
                          // One table for the whole tensor; indices packed into bytes.
                          if (context.type("indices").dataType != MilDataType::uint8 || context.rank("indices") != 1) {
                              throw OpError("indices must be a uint8 vector");
                          }
                          // A table of 8 entries is refused here although paletteBits knows 3
                          // bits: this form allows widths of 1, 2, 4, 6 and 8 only.
                          if (lut.dims.rank != 1 || !paletteBits(lut.dims[0]) || lut.dims[0] == 8) throw OpError("lut must hold 2, 4, 16, 64 or 256 entries");
                          const auto shape = Dims::ofVector(context.constantIntegers("shape"));
                          const auto count = shape.count();
                          const int bits = paletteBits(lut.dims[0]);
                          // The indices are packed without gaps and only the last byte is padded.
                          // A shape of [3, 5] with 16 entries needs 15 * 4 = 60 bits, thus 8
                          // bytes.
                          if (!count || static_cast<std::int64_t>((*count * static_cast<std::size_t>(bits) + 7) / 8) != context.dims("indices")[0]) {
                              throw OpError(fmt::format("{} indices of {} bits do not fill {} bytes", count.value_or(0), bits, context.dims("indices")[0]));
                          }
                          return std::vector{ValueType::tensor(lut.dataType, shape)};
                      }
                      if (!isIntegerType(context.type("indices").dataType)) throw OpError("indices must be unsigned integers");
                      const auto layout = PaletteLayout::of(context, context.dims("indices"), lut.dims);
                      return std::vector{ValueType::tensor(lut.dataType, layout.expanded())};
                  },
                  .run = [](RunContext& context) {
                      Tensor& out = context.output(0);
                      // Shared by both decoders for single values; the reference keeps working
                      // with a temporary because the whole expansion ends inside this call.
                      auto expand = [&](const PackedWeight& decoder) {
                          auto* target = static_cast<float*>(out.data);  // 32-bit entries, fp32 or int32
                          inChunks(context, out.count(), [&](std::size_t begin, std::size_t end) { decoder.decode(begin, end - begin, target + begin); });
                      };
                      if (context.revision() < 18) {
                          expand(BitPaletteDecoder(context, {}));
                          return;
                      }
                      const Tensor& lut = context.input("lut");
                      // Taken as a constant rather than as an input tensor, so that the indices
                      // can be read from their blob in pieces.
                      const auto& indices = constantOf(context, "indices");
                      const auto layout = PaletteLayout::of(context, indices.dims(), lut.dims);
                      if (layout.vector == 1) {
                          try {
                              expand(PaletteDecoder(context, {}));
                          } catch (const PredictionError& error) {
                              // The decoder's exception is turned into a failure of this op, in
                              // line with how checkIndex reports it for vector palettes.
                              context.fail(error.what());
                          }
                          return;
                      }
                      const std::size_t width = storageBytes(out.storage());
                      const auto* table = static_cast<const std::byte*>(lut.data);
                      auto* target = static_cast<std::byte*>(out.data);
                      const IntegerSource source(indices);
                      const auto vector = static_cast<std::size_t>(layout.vector);
                      // Output position of index position p with vector element k.
                      std::size_t inner = 1;
                      // The number of elements behind one step along the vector axis. It stays 1
                      // when that is the last axis.
                      for (int d = layout.vectorAxis + 1; d < indices.dims().rank; ++d) inner *= static_cast<std::size_t>(indices.dims()[d]);
                      const auto axisSize = static_cast<std::size_t>(indices.dims()[layout.vectorAxis]);
                      // The split is over the indices, not the output. Each index writes its own
                      // set of positions, so chunks do not overlap even where their writes
                      // interleave.
                      inChunks(context, indices.count(), [&](std::size_t begin, std::size_t end) {
                          std::vector<std::int32_t> values(end - begin);
                          source.read(begin, end - begin, values.data());
                          for (std::size_t p = begin; p < end; ++p) {
                              const std::int32_t index = values[p - begin];
                              checkIndex(context, index, layout.entries);
                              // Scaled by the vector length, since each table entry takes up
                              // vector consecutive elements.
                              const std::size_t row = (layout.row(p) + static_cast<std::size_t>(index)) * vector;
                              const std::size_t outer = p / (inner * axisSize), along = p / inner % axisSize, rest = p % inner;
                              for (std::size_t k = 0; k < vector; ++k) {
                                  // For indices [2, 3] and vectors of 2 along axis 0, inner is 3
                                  // and the output [4, 3]. Position p = 4 is row 1, column 1; its
                                  // element k = 1 goes to (0 + 2 + 1) * 3 + 1 = 10, which is row
                                  // 3, column 1.
                                  const std::size_t position = (outer * axisSize * vector + along * vector + k) * inner + rest;
                                  std::memcpy(target + position * width, table + (row + k) * width, width);
                              }
                          }
                      });
                  },
                  .readsStored = {"indices"}});
    registry.add({.name = "constexpr_lut_to_sparse",
                  .parameters = {constant("indices_mask"), constant("indices_nonzero_data"), constant("lut"), constant("vector_axis", false)},
                  .infer = [](InferContext& context) {
                      if (context.type("indices_mask").dataType != MilDataType::uint1) throw OpError("indices_mask must be uint1");
                      if (context.rank("indices_nonzero_data") != 1) throw OpError("indices_nonzero_data must be a vector");
                      // The groups lie over the mask's shape, as the indices themselves come as a
                      // plain vector.
                      const auto layout = PaletteLayout::of(context, context.dims("indices_mask"), context.dims("lut"));
                      Dims data = context.dims("indices_nonzero_data");
                      data[0] *= layout.vector;
                      return std::vector{ValueType::tensor(MilDataType::uint1, layout.expanded()), ValueType::tensor(context.type("lut").dataType, data)};
                  },
                  .run = [](RunContext& context) {
                      const Tensor& mask = context.input("indices_mask");
                      const Tensor& indices = context.input("indices_nonzero_data");
                      const Tensor& lut = context.input("lut");
                      const auto layout = PaletteLayout::of(context, mask.dims, lut.dims);
                      const auto vector = static_cast<std::size_t>(layout.vector);
                      Tensor& outMask = context.output(0);
                      Tensor& outData = context.output(1);
                      const std::size_t width = storageBytes(outData.storage());
                      const auto* table = static_cast<const std::byte*>(lut.data);
                      auto* target = static_cast<std::byte*>(outData.data);
                      // The expanded mask: each set bit becomes vector set bits along the axis.
                      std::size_t inner = 1;
                      // For vectors of one, inner and axisSize both stay 1. The position formulas
                      // below then reduce to p itself, and the axis, possibly -1, is not used.
                      if (vector > 1) {
                          for (int d = layout.vectorAxis + 1; d < mask.dims.rank; ++d) inner *= static_cast<std::size_t>(mask.dims[d]);
                      }
                      const auto axisSize = vector > 1 ? static_cast<std::size_t>(mask.dims[layout.vectorAxis]) : 1;
                      // The loop writes only the set positions, so the rest must be cleared first.
                      std::fill_n(outMask.i32(), outMask.count(), 0);
                      std::size_t next = 0;
                      // Holds where each index's vector starts in the table. The data cannot be
                      // written in the same walk, because its order follows the expanded mask.
                      std::vector<std::size_t> rows(indices.count());
                      for (std::size_t p = 0; p < mask.count(); ++p) {
                          if (!mask.i32()[p]) continue;
                          if (next >= indices.count()) context.fail("indices_mask sets more bits than indices_nonzero_data holds indices");
                          checkIndex(context, indices.i32()[next], layout.entries);
                          rows[next] = (layout.row(p) + static_cast<std::size_t>(indices.i32()[next])) * vector;
                          const std::size_t outer = p / (inner * axisSize), along = p / inner % axisSize, rest = p % inner;
                          for (std::size_t k = 0; k < vector; ++k) outMask.i32()[(outer * axisSize * vector + along * vector + k) * inner + rest] = 1;
                          ++next;
                      }
                      if (next != indices.count()) context.fail("indices_mask sets fewer bits than indices_nonzero_data holds indices");
                      // The data in row-major order of the expanded mask: walk it and find each
                      // set bit's source index and vector element.
                      std::size_t written = 0, source = 0;
                      // Maps a position of the original mask to the number of its index. The zeros
                      // left at unset positions are not read, since every set bit of the expanded
                      // mask leads back to a set one.
                      std::vector<std::size_t> sourceOf(mask.count(), 0);
                      for (std::size_t p = 0; p < mask.count(); ++p) {
                          if (mask.i32()[p]) sourceOf[p] = source++;
                      }
                      // Along an axis other than the last, the elements of one vector are not
                      // neighbours. For a mask [1, 2] with both bits set and vectors of 2 along
                      // axis 0, the order is first element of index 0, first of index 1, second of
                      // index 0, second of index 1.
                      for (std::size_t q = 0; q < outMask.count(); ++q) {
                          if (!outMask.i32()[q]) continue;
                          const std::size_t outer = q / (inner * axisSize * vector), along = q / inner % (axisSize * vector), rest = q % inner;
                          // Undoes the expansion: along / vector is the coordinate in the original
                          // mask and along % vector the element within the vector.
                          const std::size_t p = (outer * axisSize + along / vector) * inner + rest;
                          std::memcpy(target + written * width, table + (rows[sourceOf[p]] + along % vector) * width, width);
                          ++written;
                      }
                  }});
}

// ---- constexpr_sparse_to_dense

void addSparse(OpRegistry& registry) {
    registry.add({.name = "constexpr_sparse_to_dense",
                  .parameters = {constant("nonzero_data"), constant("mask"), constant("shape", false)},
                  .infer = [](InferContext& context) {
                      if (context.rank("nonzero_data") != 1) throw OpError("nonzero_data must be a vector");
                      const auto type = context.type("nonzero_data").dataType;
                      // Before revision 18 the mask is a vector of bytes with one bit per element,
                      // and the shape comes as a separate parameter. Later the mask is a uint1
                      // tensor that carries the shape itself.
                      if (context.revision() < 18) {
                          if (context.type("mask").dataType != MilDataType::uint8 || context.rank("mask") != 1) throw OpError("mask must be a uint8 vector");
                          const auto shape = Dims::ofVector(context.constantIntegers("shape"));
                          const auto count = shape.count();
                          // Rounded up to whole bytes: 10 elements need 2.
                          if (!count || static_cast<std::int64_t>((*count + 7) / 8) != context.dims("mask")[0]) {
                              throw OpError(fmt::format("a mask of {} bytes does not hold {} bits", context.dims("mask")[0], count.value_or(0)));
                          }
                          return std::vector{ValueType::tensor(type, shape)};
                      }
                      if (context.type("mask").dataType != MilDataType::uint1) throw OpError("mask must be uint1");
                      return std::vector{ValueType::tensor(type, context.dims("mask"))};
                  },
                  .run = [](RunContext& context) {
                      const Tensor& values = context.input("nonzero_data");
                      const Tensor& mask = context.input("mask");
                      Tensor& out = context.output(0);
                      const std::size_t width = storageBytes(out.storage());
                      // All zero bits mean 0 for int32 and 0.0 for fp32, so one clear serves
                      // either storage.
                      std::memset(out.data, 0, out.count() * width);
                      const bool packed = context.revision() < 18;
                      if (packed) {
                          const std::size_t unused = mask.count() * 8 - out.count();
                          // For 10 elements in 2 bytes, 6 bits are unused and the last byte
                          // shifted right by 2 must be zero. Testing unused first also keeps an
                          // empty mask from being read at index -1.
                          if (unused && (mask.i32()[mask.count() - 1] >> (8 - unused)) != 0) context.fail("the mask sets bits past its last element");
                      }
                      std::size_t next = 0;
                      for (std::size_t i = 0; i < out.count(); ++i) {
                          // Packed bits start at the least significant one: element 10 is bit 2 of
                          // byte 1.
                          const bool set = packed ? (mask.i32()[i / 8] >> (i % 8)) & 1 : mask.i32()[i] != 0;
                          if (!set) continue;
                          if (next >= values.count()) context.fail("the mask sets more bits than nonzero_data holds values");
                          std::memcpy(static_cast<std::byte*>(out.data) + i * width, static_cast<const std::byte*>(values.data) + next * width, width);
                          ++next;
                      }
                      // Values left over mean that mask and data do not belong together, even
                      // though every write so far was in range.
                      if (next != values.count()) context.fail("the mask sets fewer bits than nonzero_data holds values");
                  }});
}

// An fp16 weight read where its blob stores it, widened a run at a time.
class HalfDecoder final : public PackedWeight {
public:
    // Needs a constant with an aligned fp16 blob, which storedHalfWeightOf checks first. blob_ is
    // declared before halves_ because the pointer is taken from it.
    explicit HalfDecoder(std::shared_ptr<const ConstantData> blob)
        : blob_(std::move(blob)), halves_(reinterpret_cast<const std::uint16_t*>(blob_->raw()->data)) {}

    void decode(std::size_t begin, std::size_t count, float* out) const override { convertFloat16ToFloats(halves_ + begin, out, count); }
    std::size_t heldBytes() const override { return blob_->raw()->byteCount; }

private:
    std::shared_ptr<const ConstantData> blob_;
    const std::uint16_t* halves_;
};

// An fp32 weight packed once as the products' kernel reads it, which is not its stored
// order: decoding reads the values back out of the kernel's groups.
class ProductPackedWeight final : public PackedWeight {
public:
    // Treats the weight as a matrix of its first dimension by all the others: [64, 3, 3, 3]
    // becomes 64 rows of 27 columns. The weight needs a rank of at least 1 and fp32 storage. The
    // max avoids a division by zero for a weight without rows.
    ProductPackedWeight(const ConstantData& weight, ProductForm form)
        : rows_(static_cast<std::size_t>(weight.dims()[0])), columns_(weight.count() / std::max<std::size_t>(rows_, 1)),
          alongRows_(form.kind != ProductForm::Kind::plain),
          packed_(form.kind == ProductForm::Kind::rows ? GemmPackedOperand::Side::a : GemmPackedOperand::Side::b, alongRows_ ? rows_ : columns_,
                  alongRows_ ? columns_ : rows_, {static_cast<const float*>(weight.data()), columns_, form.kind == ProductForm::Kind::transposed},
                  form.groups) {}

    void decode(std::size_t begin, std::size_t count, float* out) const override {
        for (std::size_t e = begin, end = begin + count; e < end;) {
            // A run ends with its stored row, because the next row starts elsewhere in the packed
            // groups.
            const std::size_t row = e / columns_, column = e % columns_, run = std::min(end - e, columns_ - column);
            if (alongRows_) {
                packed_.read(row, column, run, out);  // a stored row is one packed along its depth
            } else {
                // In the plain form a stored row runs across the packed columns, so its neighbours
                // are not adjacent and each element is fetched on its own.
                for (std::size_t j = 0; j < run; ++j) packed_.read(column + j, row, 1, out + j);
            }
            e += run;
            out += run;
        }
    }
    std::size_t heldBytes() const override { return packed_.bytes(); }
    // Lets a product use the packed groups as they are, without going through decode.
    const GemmPackedOperand* productOperand() const override { return &packed_; }

private:
    std::size_t rows_, columns_;
    // Declared before packed_, whose initialization depends on it as well as on rows_ and
    // columns_.
    bool alongRows_;  // each stored row is a packed column of B (row of A)
    GemmPackedOperand packed_;
};

}  // namespace

std::shared_ptr<const PackedWeight> productPackedWeightOf(const ConstantData& weight, ProductForm form) {
    return std::make_shared<ProductPackedWeight>(weight, form);
}

std::shared_ptr<const PackedWeight> storedHalfWeightOf(const std::shared_ptr<const ConstantData>& constant) {
    const BlobView* raw = constant ? constant->raw() : nullptr;
    // Null when there is no constant or blob, the type is not fp16, the bytes are not aligned for
    // reading as 16-bit values, or the constant has been decoded already.
    if (!raw || raw->type != MilDataType::fp16 || !raw->aligned || constant->decoded()) return nullptr;
    return std::make_shared<HalfDecoder>(constant);
}

// Null means that the op has no packed form here. The parameter constantOf hides the function of
// that name above: it returns shared owners, which the decoder has to keep, while the decoders'
// constructors still use the other one for their references.
std::shared_ptr<const PackedWeight> packedWeightOf(const NodeView& node,
                                                   const std::function<std::shared_ptr<const ConstantData>(std::string_view parameter)>& constantOf) {
    const std::string& op = node.op().name;
    auto kept = [&](std::initializer_list<std::string_view> parameters) {
        std::vector<std::shared_ptr<const ConstantData>> constants;
        for (auto parameter : parameters) {
            // An optional parameter the node does not have, such as offset, is skipped, so the
            // list holds only real constants.
            if (auto data = node.has(parameter) ? constantOf(parameter) : nullptr) constants.push_back(std::move(data));
        }
        return constants;
    };
    if (op == "constexpr_affine_dequantize") return std::make_shared<AffineDecoder>(node, kept({"quantized_data", "zero_point", "scale"}));
    if (op == "constexpr_cast") return storedHalfWeightOf(constantOf("source_val"));
    if (op == "constexpr_blockwise_shift_scale") {
        if (isFloatingType(node.type("data").dataType)) return nullptr;  // fp16 data is no smaller packed
        return std::make_shared<BlockwiseDecoder>(node, kept({"data", "scale", "offset"}));
    }
    if (op != "constexpr_lut_to_dense") return nullptr;
    if (node.revision() < 18) return std::make_shared<BitPaletteDecoder>(node, kept({"indices", "lut"}));
    const auto layout = PaletteLayout::of(node, node.dims("indices"), node.dims("lut"));
    // Vector palettes have no decoder; only the run function can expand them.
    if (layout.vector != 1) return nullptr;
    auto decoder = std::make_shared<PaletteDecoder>(node, kept({"indices", "lut"}));
    // An index that may name no entry is found when the weight is expanded, while loading.
    return decoder->indicesFit() ? decoder : nullptr;
}

// Reads a rectangle of a weight seen as rows of width elements. With width 100, row 2 and column
// 10, the first output row starts at element 210 and the next at 310. stride counts floats and
// must be at least columns, or the output rows would overlap.
void decodePanel(const PackedWeight& weight, std::size_t width, std::size_t row, std::size_t rows, std::size_t column, std::size_t columns, float* out,
                 std::size_t stride) {
    // Whole rows without gaps in the output form one contiguous range, so a single call replaces
    // one per row.
    if (column == 0 && columns == width && stride == width) {
        weight.decode(row * width, rows * width, out);
        return;
    }
    for (std::size_t r = 0; r < rows; ++r) weight.decode((row + r) * width + column, columns, out + r * stride);
}

// The ops above reach the registry only through these calls, so a new add function needs its own
// line here.
void registerConstantOps(OpRegistry& registry) {
    addConst(registry);
    addAffineDequantize(registry);
    addBlockwise(registry);
    addPalettes(registry);
    addSparse(registry);
}

}  // namespace platform::mil
