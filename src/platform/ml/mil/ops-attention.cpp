// Attention: scaled_dot_product_attention, and the same kernel under the decomposed form
// the converters print (matmul, scale, mask add, softmax, matmul), which the graph fuses
// onto it. Query rows go in blocks, so a long sequence holds one block of scores per task
// rather than an L x S matrix per head.

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/ml/float16.hpp"
#include "platform/ml/mil/gemm.hpp"
#include "platform/ml/mil/kernel-support.hpp"
#include "platform/ml/mil/softmax-row.hpp"
#include "platform/ml/multi-array.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// Query rows scored together: one block of scores per task, of about this many scores (so
// that the products stay large enough to run well) but 32 rows at least.
constexpr std::size_t attentionBlockScores = std::size_t{1} << 15;
constexpr std::size_t attentionRowBlock = 32;

// Where a mask broadcast to [lead..., L, S] keeps its elements.
struct MaskWalk {
    const void* data = nullptr;
    bool boolean = false;
    std::vector<std::size_t> leadSizes, leadStrides;  // by leading axis of the output
    std::size_t rowStride = 0, columnStride = 0;

    std::size_t offset(std::size_t head) const {
        std::size_t at = 0;
        for (std::size_t d = leadSizes.size(); d-- > 0;) {
            at += head % leadSizes[d] * leadStrides[d];
            head /= leadSizes[d];
        }
        return at;
    }
};

MaskWalk maskWalk(const Tensor* mask, const Dims& out) {
    MaskWalk walk;
    if (!mask) return walk;
    walk.data = mask->data;
    walk.boolean = mask->storage() == Storage::u8;
    const auto strides = stridesOf(mask->dims);
    // The mask's stride along output axis d, 0 where it broadcasts.
    auto strideAt = [&](int d) -> std::size_t {
        const int m = d - (out.rank - mask->dims.rank);
        if (m < 0 || mask->dims[m] == 1) return 0;
        return strides[static_cast<std::size_t>(m)];
    };
    for (int d = 0; d < out.rank - 2; ++d) {
        walk.leadSizes.push_back(static_cast<std::size_t>(out[d]));
        walk.leadStrides.push_back(strideAt(d));
    }
    walk.rowStride = strideAt(out.rank - 2);
    walk.columnStride = strideAt(out.rank - 1);
    return walk;
}

// One past the last position a row of rows [row0, row0 + rows) of the head's flags allows.
std::size_t allowedColumns(const MaskWalk& walk, std::size_t maskBase, std::size_t row0, std::size_t rows, std::size_t s) {
    std::size_t columns = 0;
    for (std::size_t r = 0; r < rows && columns < s; ++r) {
        const auto* allowed = static_cast<const std::uint8_t*>(walk.data) + maskBase + (row0 + r) * walk.rowStride;
        std::size_t end = s;
        while (end > columns && !allowed[end - 1]) --end;
        columns = std::max(columns, end);
    }
    return columns;
}

// Where each head's rows of an operand lie. As the op is given, [..., H, L, E]; read by
// position, the tensor is [..., L, H, E] (the layout the projections write, before the
// transpose that splits heads) and a head's rows are E apart in a row of H·E.
struct HeadRows {
    std::size_t heads = 1, rows = 0, width = 0;  // H, L, E
    bool byPosition = false;

    HeadRows(const Dims& stored, bool position) : byPosition(position) {
        const int rank = stored.rank;
        width = static_cast<std::size_t>(stored[rank - 1]);
        heads = static_cast<std::size_t>(stored[rank - (position ? 2 : 3)]);
        rows = static_cast<std::size_t>(stored[rank - (position ? 3 : 2)]);
    }
    // Elements from the start of the tensor to the first row of the head (over every leading axis).
    std::size_t offset(std::size_t head) const {
        if (!byPosition) return head * rows * width;
        return head / heads * rows * heads * width + head % heads * width;
    }
    std::size_t stride() const { return byPosition ? heads * width : width; }
};

// The op's view of a tensor read by position: its axes -3 and -2 swapped.
Dims headMajor(Dims dims, bool byPosition) {
    if (byPosition) std::swap(dims[dims.rank - 3], dims[dims.rank - 2]);
    return dims;
}

// A key or value operand read where a state keeps it: rows of the state's buffer through
// its strides, fp16 rows widened into a panel a head at a time (only the positions the
// step attends), fp32 rows read in place. Its leading axes are the heads'.
struct StateRows {
    const MultiArray* buffer = nullptr;
    std::vector<std::size_t> leadSizes, leadStrides;
    std::size_t rowStride = 0, elementStride = 1;

    explicit StateRows(const MultiArray* state) : buffer(state) {
        if (!state) return;
        const auto& shape = state->shape();
        const auto& strides = state->strides();
        const std::size_t rank = shape.size();
        leadSizes.assign(shape.begin(), shape.end() - 2);
        leadStrides.assign(strides.begin(), strides.end() - 2);
        rowStride = strides[rank - 2];
        elementStride = strides[rank - 1];
    }
    // Rows [0, count) of width elements of the head: where they lie, or widened into panel.
    std::pair<const float*, std::size_t> rows(std::size_t head, std::size_t count, std::size_t width, std::vector<float>& panel) const {
        std::size_t at = 0;
        for (std::size_t d = leadSizes.size(); d-- > 0;) {
            at += head % leadSizes[d] * leadStrides[d];
            head /= leadSizes[d];
        }
        if (buffer->dataType() == MultiArrayDataType::float32 && elementStride == 1) return {buffer->data<float>() + at, rowStride};
        panel.resize(count * width);
        if (buffer->dataType() == MultiArrayDataType::float16 && elementStride == 1 && rowStride == width) {
            convertFloat16ToFloats(buffer->data<std::uint16_t>() + at, panel.data(), count * width);
            return {panel.data(), width};
        }
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t row = at + j * rowStride;
            float* to = panel.data() + j * width;
            if (buffer->dataType() == MultiArrayDataType::float32) {
                for (std::size_t i = 0; i < width; ++i) to[i] = buffer->data<float>()[row + i * elementStride];
            } else if (elementStride == 1) {
                convertFloat16ToFloats(buffer->data<std::uint16_t>() + row, to, width);
            } else {
                for (std::size_t i = 0; i < width; ++i) to[i] = floatFromFloat16(buffer->data<std::uint16_t>()[row + i * elementStride]);
            }
        }
        return {panel.data(), width};
    }
};

struct AttentionLayout {
    bool query = false, key = false, value = false, output = false;  // read or written by position
};

// out = softmax(scale * Q Kᵀ + M) V for every leading index, with Q [L, E], K [S, E] (or
// [E, S] when keyTransposed), V [S, Ev]. A key or value with a state is read from it (k or
// v then gives only the shape).
void attention(RunContext& context, const Tensor& q, const Tensor& k, const Tensor& v, const Tensor* mask, float scale, bool keyTransposed,
               AttentionLayout layout = {}, const MultiArray* keyState = nullptr, const MultiArray* valueState = nullptr) {
    Tensor& out = context.output(0);
    const int rank = q.dims.rank;
    const HeadRows qRows(q.dims, layout.query), vRows(v.dims, layout.value), outRows(out.dims, layout.output);
    const HeadRows kRows(k.dims, layout.key && !keyTransposed);
    const StateRows keyRows(keyState), valueRows(valueState);
    const std::size_t l = qRows.rows, e = qRows.width;
    const auto s = static_cast<std::size_t>(keyTransposed ? k.dims[rank - 1] : kRows.rows);
    const std::size_t ev = vRows.width;
    if (out.count() == 0) return;
    const std::size_t heads = out.count() / (l * ev);
    const MaskWalk walk = maskWalk(mask, headMajor(out.dims, layout.output));
    const std::size_t blockRows = std::max(attentionRowBlock, attentionBlockScores / std::max<std::size_t>(s, 1));
    const std::size_t blocks = (l + blockRows - 1) / blockRows;
    parallelRange(context, heads * blocks, std::min(blockRows, l) * s * (e + ev), [&](std::size_t first, std::size_t last) {
        thread_local std::vector<float> scores, keyPanel, valuePanel;
        scores.resize(std::min(blockRows, l) * s);
        for (std::size_t task = first; task < last; ++task) {
            const std::size_t head = task / blocks, row0 = task % blocks * blockRows;
            const std::size_t rows = std::min(blockRows, l - row0);
            const float* qh = q.f32() + qRows.offset(head) + row0 * qRows.stride();
            float* oh = out.f32() + outRows.offset(head) + row0 * outRows.stride();
            const std::size_t maskBase = walk.data ? walk.offset(head) : 0;
            // Positions after the last one a flag allows in any row of the block weigh
            // nothing (exp(-inf) is 0): the products and the softmax stop there, as a causal
            // mask or a cache filled up to its step leaves most rows.
            const std::size_t columns = walk.boolean && walk.columnStride == 1 ? allowedColumns(walk, maskBase, row0, rows, s) : s;
            if (columns == 0) {
                // Nothing to attend to: softmax over no positions.
                for (std::size_t r = 0; r < rows; ++r) std::fill_n(oh + r * outRows.stride(), ev, std::numeric_limits<float>::quiet_NaN());
                continue;
            }
            const auto [kh, kStride] = keyState ? keyRows.rows(head, columns, e, keyPanel)
                                                : std::pair{k.f32() + (keyTransposed ? head * s * e : kRows.offset(head)), keyTransposed ? s : kRows.stride()};
            gemm(rows, columns, e, {qh, qRows.stride(), false}, {kh, kStride, !keyTransposed}, {scores.data(), s, false});
            for (std::size_t r = 0; r < rows; ++r) {
                float* row = scores.data() + r * s;
                const std::size_t maskRow = maskBase + (row0 + r) * walk.rowStride;
                if (!walk.data || walk.columnStride == 1) {
                    const auto* allowed = walk.data && walk.boolean ? static_cast<const std::uint8_t*>(walk.data) + maskRow : nullptr;
                    const auto* added = walk.data && !walk.boolean ? static_cast<const float*>(walk.data) + maskRow : nullptr;
                    scoreRow(row, columns, scale, allowed, added);
                } else if (walk.boolean) {
                    // A mask of one value per row (broadcast along it).
                    for (std::size_t j = 0; j < s; ++j) row[j] *= scale;
                    const auto* allowed = static_cast<const std::uint8_t*>(walk.data) + maskRow;
                    for (std::size_t j = 0; j < s; ++j) {
                        if (!allowed[j * walk.columnStride]) row[j] = -std::numeric_limits<float>::infinity();
                    }
                } else {
                    for (std::size_t j = 0; j < s; ++j) row[j] *= scale;
                    const auto* added = static_cast<const float*>(walk.data) + maskRow;
                    for (std::size_t j = 0; j < s; ++j) row[j] += added[j * walk.columnStride];
                }
                // A row with every position masked has its top at -inf and comes out NaN, as
                // the framework's softmax gives it.
                softmaxRow(row, row, columns);
            }
            const auto [vh, vStride] = valueState ? valueRows.rows(head, columns, ev, valuePanel) : std::pair{v.f32() + vRows.offset(head), vRows.stride()};
            gemm(rows, ev, columns, {scores.data(), s, false}, {vh, vStride, false}, {oh, outRows.stride(), false});
        }
    });
}

// The checks of both forms; a transposed key is [..., E, S].
std::vector<ValueType> inferAttention(InferContext& context, bool keyTransposed, AttentionLayout layout = {}) {
    for (auto parameter : {"query", "key", "value"}) requireFloating(context, parameter);
    for (auto [parameter, byPosition] : {std::pair{"query", layout.query}, std::pair{"key", layout.key}, std::pair{"value", layout.value}}) {
        if (byPosition && (context.rank(parameter) < 3 || (keyTransposed && std::string_view(parameter) == "key"))) {
            throw OpError(fmt::format("the {} {} cannot be read by position", parameter, dimsText(context.dims(parameter))));
        }
    }
    const Dims q = headMajor(context.dims("query"), layout.query);
    const Dims k = headMajor(context.dims("key"), layout.key);
    const Dims v = headMajor(context.dims("value"), layout.value);
    if (q.rank < 3 || k.rank != q.rank || v.rank != q.rank) {
        throw OpError(fmt::format("query {}, key {} and value {} must be of one rank of at least 3", dimsText(q), dimsText(k), dimsText(v)));
    }
    const int rank = q.rank;
    auto differ = [](std::int64_t a, std::int64_t b) { return a >= 0 && b >= 0 && a != b; };
    for (int d = 0; d < rank - 2; ++d) {
        if (differ(q[d], k[d]) || differ(q[d], v[d])) {
            throw OpError(fmt::format("query {}, key {} and value {} differ in the leading axis {}", dimsText(q), dimsText(k), dimsText(v), d));
        }
    }
    const std::int64_t keyE = keyTransposed ? k[rank - 2] : k[rank - 1], keyS = keyTransposed ? k[rank - 1] : k[rank - 2];
    if (differ(q[rank - 1], keyE)) throw OpError(fmt::format("query {} and key {} differ in their embedding size", dimsText(q), dimsText(k)));
    if (differ(keyS, v[rank - 2])) throw OpError(fmt::format("key {} and value {} differ in their sequence length", dimsText(k), dimsText(v)));
    Dims out = q;
    for (int d = 0; d < rank - 2; ++d) {
        if (out[d] < 0) out[d] = k[d] >= 0 ? k[d] : v[d];
    }
    out[rank - 1] = v[rank - 1];
    if (context.has("attn_mask")) {
        const auto type = context.type("attn_mask").dataType;
        if (storageOf(type) != Storage::u8 && storageOf(type) != Storage::f32) throw OpError(fmt::format("the mask is {}", milTypeName(type)));
        Dims scores = out;
        scores[rank - 1] = keyS;
        const Dims& mask = context.dims("attn_mask");
        if (mask.rank > rank) throw OpError(fmt::format("the mask {} does not broadcast to {}", dimsText(mask), dimsText(scores)));
        const Dims broadcast = broadcastDims(scores, mask, &context);
        for (int d = 0; d < rank; ++d) {
            if (differ(broadcast[d], scores[d])) throw OpError(fmt::format("the mask {} does not broadcast to {}", dimsText(mask), dimsText(scores)));
        }
    }
    return {ValueType::tensor(context.type("query").dataType, headMajor(out, layout.output))};
}

const Tensor* maskOf(RunContext& context) { return context.optionalInput("attn_mask"); }

// A key or value bound to a tensor, or to a state the kernel reads where it lies (the
// tensor then has its shape alone).
struct Operand {
    Tensor tensor;
    const MultiArray* state = nullptr;

    Operand(RunContext& context, std::string_view parameter) {
        const ValueType& type = context.type(parameter);
        if (type.kind == ValueType::Kind::state) {
            state = &context.state(parameter);
            tensor = {type.dataType, type.dims, nullptr};
        } else {
            tensor = context.input(parameter);
        }
    }
};

// The fused op's operands read (and its output written) as [..., L, H, E], where the
// graph's attention fusion bound that in place of a transpose.
AttentionLayout layoutOf(const NodeView& context) {
    auto flag = [&](const char* parameter) { return context.has(parameter) && context.constantFlag(parameter); };
    return {.query = flag("query_by_position"), .key = flag("key_by_position"), .value = flag("value_by_position"), .output = flag("output_by_position")};
}

}  // namespace

const OpDefinition& fusedAttentionOp() {
    // scale and transpose_y come from the fused ops: the multiplier of the scores (1 when
    // none) and whether the first matmul read its key as [S, E].
    static const OpDefinition op{
        .name = "scaled_dot_product_attention",
        .parameters = {value("query"), value("key"), value("value"), optionalValue("attn_mask"), constant("scale"), constant("transpose_y"),
                       optionalConstant("query_by_position"), optionalConstant("key_by_position"), optionalConstant("value_by_position"),
                       optionalConstant("output_by_position")},
        .infer = [](InferContext& context) { return inferAttention(context, !context.constantFlag("transpose_y"), layoutOf(context)); },
        .run = [](RunContext& context) {
            const Operand key(context, "key"), value(context, "value");
            attention(context, context.input("query"), key.tensor, value.tensor, maskOf(context), static_cast<float>(context.constantNumber("scale")),
                      !context.constantFlag("transpose_y"), layoutOf(context), key.state, value.state);
        }};
    return op;
}

void registerAttentionOps(OpRegistry& registry) {
    registry.add({.name = "scaled_dot_product_attention",
                  .parameters = {value("query"), value("key"), value("value"), optionalValue("attn_mask")},
                  .infer = [](InferContext& context) { return inferAttention(context, false); },
                  .run = [](RunContext& context) {
                      const Tensor& q = context.input("query");
                      const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(q.dims[q.dims.rank - 1])));
                      attention(context, q, context.input("key"), context.input("value"), maskOf(context), scale, false);
                  }});
}

}  // namespace platform::mil
