// Linear algebra: linear, matmul with its transposes, rank-1 operands and broadcast
// batches, and the two einsum equations, all on the one matrix product.

#include <array>
#include <cctype>

#include "platform/ml/mil/elementwise-tail.hpp"
#include "platform/ml/mil/gemm.hpp"
#include "platform/ml/mil/kernel-support.hpp"
#include "platform/ml/mil/packed-weight.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// The output type of a product: the computed operand's type where the other is a
// constant of another floating type.
MilDataType productType(const NodeView& context, std::string_view x, std::string_view y) {
    const auto a = context.type(x).dataType, b = context.type(y).dataType;
    if (storageOf(a) != storageOf(b)) {
        throw OpError(fmt::format("{} is {} and {} {}: they must be of one type", x, milTypeName(a), y, milTypeName(b)));
    }
    return context.value(x) && !context.value(y) ? b : a;
}

// The compressed weight a parameter reads packed, when it is one not decoded.
const PackedWeight* packedOf(const RunContext& context, std::string_view parameter) {
    if (context.input(parameter).data) return nullptr;
    const ConstantData* data = context.value(parameter);
    return data ? data->packedWeight() : nullptr;
}

// Integer products, which no speech network is known to need: the plain loop, wrapping
// on overflow as int32 arithmetic does.
void integerGemm(std::size_t m, std::size_t n, std::size_t k, const std::int32_t* a, std::size_t lda, bool transposeA, const std::int32_t* b,
                 std::size_t ldb, bool transposeB, std::int32_t* c, std::size_t ldc, bool accumulate) {
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            std::uint32_t total = accumulate ? static_cast<std::uint32_t>(c[i * ldc + j]) : 0;
            for (std::size_t p = 0; p < k; ++p) {
                const auto left = static_cast<std::uint32_t>(transposeA ? a[p * lda + i] : a[i * lda + p]);
                const auto right = static_cast<std::uint32_t>(transposeB ? b[j * ldb + p] : b[p * ldb + j]);
                total += left * right;
            }
            c[i * ldc + j] = static_cast<std::int32_t>(total);
        }
    }
}

// ---- linear

// The parameters of one product x · weightᵀ + bias.
struct LinearNames {
    std::string_view x = "x", weight = "weight", bias = "bias";
};
constexpr LinearNames otherLinear{"other_x", "other_weight", "other_bias"};

ValueType linearOutput(InferContext& context, const LinearNames& names) {
    requireFloatingOrInt(context, names.x);
    const Dims& x = context.dims(names.x);
    const Dims& weight = context.dims(names.weight);
    if (x.rank < 1) throw OpError("x must have a rank of at least 1");
    if (weight.rank != 2) throw OpError(fmt::format("the weight is {}, not a matrix", dimsText(weight)));
    if (x[x.rank - 1] >= 0 && x[x.rank - 1] != weight[1]) {
        throw OpError(fmt::format("x has {} features, the weight {} takes {}", x[x.rank - 1], dimsText(weight), weight[1]));
    }
    const MilDataType type = productType(context, names.x, names.weight);
    if (context.has(names.bias)) {
        if (storageOf(context.type(names.bias).dataType) != storageOf(type)) throw OpError("the bias must be of x's type");
        const Dims& bias = context.dims(names.bias);
        if (bias.rank != 1 || bias[0] != weight[0]) throw OpError(fmt::format("the bias {} does not match {} outputs", dimsText(bias), weight[0]));
    }
    Dims out = x;
    out[out.rank - 1] = weight[0];
    return ValueType::tensor(type, out);
}

std::vector<ValueType> inferLinear(InferContext& context) { return {linearOutput(context, {})}; }

// The rows of x · weightᵀ + bias, fp32, into out [rows, outputs], done seeing each block of
// it once computed.
void linearInto(RunContext& context, const LinearNames& names, std::size_t rows, float* out, const GemmBlockDone& done) {
    const Tensor& x = context.input(names.x);
    const Tensor& weight = context.input(names.weight);
    const Tensor* bias = context.optionalInput(names.bias);
    const auto inputs = static_cast<std::size_t>(weight.dims[1]), outputs = static_cast<std::size_t>(weight.dims[0]);
    const PackedWeight* packed = packedOf(context, names.weight);
    if (const GemmPackedOperand* operand = packed ? packed->productOperand() : nullptr) {
        // Each block of out starts at the bias as its product is added, in cache: a pass of
        // its own over a large out would write it all before the product reads it back.
        parallelGemm(context.pool(), rows, outputs, inputs, {x.f32(), inputs}, *operand, {out, outputs, false}, done, bias ? bias->f32() : nullptr);
        return;
    }
    // out = x · weightᵀ + bias: the rows start at the bias and take the product on top,
    // over the pool too, as on a large output this alone would hold the others back.
    parallelRange(context, rows, outputs, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            float* row = out + r * outputs;
            if (bias) {
                std::copy_n(bias->f32(), outputs, row);
            } else {
                std::fill_n(row, outputs, 0.0f);
            }
        }
    });
    if (packed) {
        // The weight's rows are the product's columns.
        panelGemm(context.pool(), rows, outputs, inputs, {x.f32(), inputs}, true,
                  [&](std::size_t column, std::size_t columns, std::size_t depthBegin, std::size_t depth, float* panel) {
                      decodePanel(*packed, inputs, column, columns, depthBegin, depth, panel, depth);
                  }, {out, outputs, true},
                  done);
        return;
    }
    parallelGemm(context.pool(), rows, outputs, inputs, {x.f32(), inputs}, {weight.f32(), inputs, true}, {out, outputs, true}, done);
}

std::size_t linearRows(const RunContext& context, const LinearNames& names, const Tensor& out) {
    const Dims& weight = context.input(names.weight).dims;
    const auto inputs = static_cast<std::size_t>(weight[1]), outputs = static_cast<std::size_t>(weight[0]);
    return inputs ? context.input(names.x).count() / inputs : out.count() / std::max<std::size_t>(outputs, 1);
}

void runLinear(RunContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& weight = context.input("weight");
    const Tensor* bias = context.optionalInput("bias");
    Tensor& out = context.output(0);
    const auto inputs = static_cast<std::size_t>(weight.dims[1]), outputs = static_cast<std::size_t>(weight.dims[0]);
    const std::size_t rows = linearRows(context, {}, out);
    if (out.storage() == Storage::i32) {
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t o = 0; o < outputs; ++o) out.i32()[r * outputs + o] = bias ? bias->i32()[o] : 0;
        }
        integerGemm(rows, outputs, inputs, x.i32(), inputs, false, weight.i32(), inputs, true, out.i32(), outputs, true);
        return;
    }
    const TailRun tail(context, out);
    const GemmBlockDone done =
        tail ? GemmBlockDone([&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) { tail.applyBlock(out.f32(), outputs, r0, r1, c0, c1); })
             : GemmBlockDone();
    linearInto(context, {}, rows, out.f32(), done);
}

// ---- linear_sum: two linears of one output shape and the add of their values

std::vector<ValueType> inferLinearSum(InferContext& context) {
    const ValueType first = linearOutput(context, {}), second = linearOutput(context, otherLinear);
    if (storageOf(first.dataType) != Storage::f32 || storageOf(second.dataType) != Storage::f32) throw OpError("both products must be fp32");
    if (first.dims != second.dims) throw OpError(fmt::format("the products are {} and {}: they must be of one shape", dimsText(first.dims), dimsText(second.dims)));
    return {first};
}

// The weight a product reads packed as its kernel reads it, when it is held so.
const GemmPackedOperand* productOperandOf(const RunContext& context, std::string_view parameter, std::size_t outputs, std::size_t inputs) {
    const PackedWeight* packed = packedOf(context, parameter);
    const GemmPackedOperand* operand = packed ? packed->productOperand() : nullptr;
    return operand && operand->side() == GemmPackedOperand::Side::b && operand->parts() == 1 && operand->outer() == outputs && operand->depth() == inputs
               ? operand
               : nullptr;
}

void runLinearSum(RunContext& context) {
    Tensor& out = context.output(0);
    const Dims& weight = context.input("weight").dims;
    const auto outputs = static_cast<std::size_t>(weight[0]);
    const std::size_t rows = linearRows(context, {}, out);
    const TailRun tail(context, out);
    float* const other = context.scratch().floats(rows * outputs);
    // Each block of the sum is the first product's plus the second's, as the add computes it.
    const auto sumBlock = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
        for (std::size_t r = r0; r < r1; ++r) {
            float* to = out.f32() + r * outputs;
            const float* from = other + r * outputs;
            for (std::size_t c = c0; c < c1; ++c) to[c] += from[c];
        }
        if (tail) tail.applyBlock(out.f32(), outputs, r0, r1, c0, c1);
    };
    const GemmPackedOperand* first = productOperandOf(context, "weight", outputs, static_cast<std::size_t>(weight[1]));
    const GemmPackedOperand* second =
        productOperandOf(context, otherLinear.weight, outputs, static_cast<std::size_t>(context.input(otherLinear.weight).dims[1]));
    if (first && second) {
        // Both products and the add in one loop over the pool.
        const Tensor* bias = context.optionalInput("bias");
        const Tensor* otherBias = context.optionalInput(otherLinear.bias);
        // A product without a bias starts its rows at zero.
        const std::vector<GemmTerm> terms{
            {{context.input("x").f32(), first->depth()}, first, {out.f32(), outputs, bias != nullptr}, bias ? bias->f32() : nullptr},
            {{context.input(otherLinear.x).f32(), second->depth()}, second, {other, outputs, otherBias != nullptr}, otherBias ? otherBias->f32() : nullptr}};
        parallelGemmSum(context.pool(), rows, outputs, terms, sumBlock);
        return;
    }
    linearInto(context, {}, rows, out.f32(), {});
    linearInto(context, otherLinear, rows, other, {});
    parallelRange(context, rows, outputs, [&](std::size_t begin, std::size_t end) { sumBlock(begin, end, 0, outputs); });
}

// ---- linear_group: linears of one input, each to its own output

// The products of a group after the first: weight_1 and bias_1, and so on.
constexpr std::array<LinearNames, 4> groupLinears{LinearNames{}, LinearNames{"x", "weight_1", "bias_1"}, LinearNames{"x", "weight_2", "bias_2"},
                                                  LinearNames{"x", "weight_3", "bias_3"}};

std::size_t groupSize(const NodeView& context) {
    std::size_t count = 1;
    while (count < groupLinears.size() && context.has(groupLinears[count].weight)) ++count;
    return count;
}

std::vector<ValueType> inferLinearGroup(InferContext& context) {
    std::vector<ValueType> outputs;
    for (std::size_t k = 0; k < groupSize(context); ++k) {
        outputs.push_back(linearOutput(context, groupLinears[k]));
        if (storageOf(outputs.back().dataType) != Storage::f32) throw OpError("every product must be fp32");
        if (outputs.back().dims != outputs.front().dims) throw OpError("the products must be of one shape");
    }
    return outputs;
}

// With every weight held packed, all the products in one loop over the pool, which hands
// the work to the workers once for the group and shares out its blocks of all of them;
// each output has the bits its linear alone would give.
void runLinearGroup(RunContext& context) {
    const std::size_t count = groupSize(context);
    const Dims& weight = context.input("weight").dims;
    const auto outputs = static_cast<std::size_t>(weight[0]), inputs = static_cast<std::size_t>(weight[1]);
    const std::size_t rows = linearRows(context, {}, context.output(0));
    std::vector<GemmTerm> terms;
    for (std::size_t k = 0; k < count; ++k) {
        const GemmPackedOperand* packed = productOperandOf(context, groupLinears[k].weight, outputs, inputs);
        if (!packed) break;
        const Tensor* bias = context.optionalInput(groupLinears[k].bias);
        terms.push_back({{context.input("x").f32(), inputs}, packed, {context.output(k).f32(), outputs, bias != nullptr}, bias ? bias->f32() : nullptr});
    }
    if (terms.size() == count) {
        parallelGemmSum(context.pool(), rows, outputs, terms, {});
        return;
    }
    for (std::size_t k = 0; k < count; ++k) linearInto(context, groupLinears[k], rows, context.output(k).f32(), {});
}

// ---- matmul

// The matrix part of an operand: rows and columns after its transpose, and whether it
// was a vector promoted to a matrix.
struct MatrixSide {
    std::int64_t rows = 1, cols = 1;
    bool vector = false;
    Dims batch{};
};

MatrixSide matrixSide(const Dims& dims, bool transpose, bool left, std::string_view name) {
    MatrixSide side;
    if (dims.rank == 0) throw OpError(fmt::format("{} is a scalar", name));
    if (dims.rank == 1) {
        if (transpose) throw OpError(fmt::format("{} is a vector and cannot be transposed", name));
        side.vector = true;
        // x becomes [1, K], y [K, 1].
        side.rows = left ? 1 : dims[0];
        side.cols = left ? dims[0] : 1;
        return side;
    }
    side.rows = dims[dims.rank - 2];
    side.cols = dims[dims.rank - 1];
    if (transpose) std::swap(side.rows, side.cols);
    for (int d = 0; d < dims.rank - 2; ++d) side.batch.push(dims[d]);
    return side;
}

std::vector<ValueType> inferMatmul(InferContext& context) {
    requireFloatingOrInt(context, "x");
    requireFloatingOrInt(context, "y");
    const MilDataType type = productType(context, "x", "y");
    const auto x = matrixSide(context.dims("x"), context.constantFlag("transpose_x"), true, "x");
    const auto y = matrixSide(context.dims("y"), context.constantFlag("transpose_y"), false, "y");
    if (x.cols >= 0 && y.rows >= 0 && x.cols != y.rows) {
        throw OpError(fmt::format("x {} and y {} do not multiply", dimsText(context.dims("x")), dimsText(context.dims("y"))));
    }
    Dims out = broadcastDims(x.batch, y.batch, &context);
    if (!x.vector) out.push(x.rows);
    if (!y.vector) out.push(y.cols);
    return {ValueType::tensor(type, out)};
}

void runMatmul(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor y = context.input("y");
    Tensor& out = context.output(0);
    const bool transposeX = context.constantFlag("transpose_x"), transposeY = context.constantFlag("transpose_y");
    const auto left = matrixSide(x.dims, transposeX, true, "x");
    const auto right = matrixSide(y.dims, transposeY, false, "y");
    const auto m = static_cast<std::size_t>(left.rows), k = static_cast<std::size_t>(left.cols), n = static_cast<std::size_t>(right.cols);
    if (const PackedWeight* packed = packedOf(context, "y")) {
        if (y.dims.rank == 2 && !transposeX) {
            // Every row of x times one matrix: panels of its columns.
            const TailRun tail(context, out);
            const std::size_t rows = x.count() / std::max<std::size_t>(k, 1);
            const GemmBlockDone done =
                tail ? GemmBlockDone([&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) { tail.applyBlock(out.f32(), n, r0, r1, c0, c1); })
                     : GemmBlockDone();
            if (const GemmPackedOperand* operand = packed->productOperand(); operand && operand->outer() == n && operand->depth() == k) {
                parallelGemm(context.pool(), rows, n, k, {x.f32(), k}, *operand, {out.f32(), n}, done);
                return;
            }
            panelGemm(context.pool(), rows, n, k, {x.f32(), k}, transposeY,
                      [&](std::size_t column, std::size_t columns, std::size_t depthBegin, std::size_t depth, float* panel) {
                          if (transposeY) {
                              decodePanel(*packed, k, column, columns, depthBegin, depth, panel, depth);
                          } else {
                              decodePanel(*packed, n, depthBegin, depth, column, columns, panel, columns);
                          }
                      },
                      {out.f32(), n}, done);
            return;
        }
        // Other forms take the weight whole for this prediction.
        float* dense = context.scratch().floats(y.count());
        packed->decode(0, y.count(), dense);
        y.data = dense;
    }
    // Stored row lengths of each operand.
    const std::size_t lda = x.dims.rank == 1 ? k : static_cast<std::size_t>(x.dims[x.dims.rank - 1]);
    const std::size_t ldb = y.dims.rank == 1 ? 1 : static_cast<std::size_t>(y.dims[y.dims.rank - 1]);

    // Where each output batch starts in x and y (broadcast dimensions step by 0).
    const Dims batch = broadcastDims(left.batch, right.batch, nullptr);
    const std::size_t batches = batch.count().value_or(0);
    auto stepsOf = [&](const Dims& own) {
        std::vector<std::size_t> steps(static_cast<std::size_t>(batch.rank), 0);
        std::size_t step = 1;
        for (int d = own.rank - 1; d >= 0; --d) {
            const int at = d + batch.rank - own.rank;
            if (own[d] != 1) steps[static_cast<std::size_t>(at)] = step;
            step *= static_cast<std::size_t>(own[d]);
        }
        return steps;
    };
    const auto xSteps = stepsOf(left.batch), ySteps = stepsOf(right.batch);
    auto offsets = [&](std::size_t index, std::size_t& xAt, std::size_t& yAt) {
        xAt = yAt = 0;
        for (int d = batch.rank - 1; d >= 0; --d) {
            const auto size = static_cast<std::size_t>(batch[d]);
            const std::size_t i = index % size;
            index /= size;
            xAt += i * xSteps[static_cast<std::size_t>(d)];
            yAt += i * ySteps[static_cast<std::size_t>(d)];
        }
        xAt *= m * k;
        yAt *= k * n;
    };
    if (out.storage() == Storage::i32) {
        for (std::size_t index = 0; index < batches; ++index) {
            std::size_t xAt, yAt;
            offsets(index, xAt, yAt);
            integerGemm(m, n, k, x.i32() + xAt, lda, transposeX, y.i32() + yAt, ldb, transposeY, out.i32() + index * m * n, n, false);
        }
        return;
    }
    const GemmOperand a{x.f32(), lda, transposeX}, b{y.f32(), ldb, transposeY};
    const TailRun tail(context, out);
    // The tail on rows of the output seen as [batches * m, n].
    const GemmBlockDone tailOn = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) { tail.applyBlock(out.f32(), n, r0, r1, c0, c1); };
    auto product = [&](std::size_t index, bool overPool) {
        std::size_t xAt, yAt;
        offsets(index, xAt, yAt);
        const GemmOperand at{a.data + xAt, a.stride, a.transposed}, bt{b.data + yAt, b.stride, b.transposed};
        const GemmOutput c{out.f32() + index * m * n, n};
        const GemmBlockDone done = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) { tailOn(index * m + r0, index * m + r1, c0, c1); };
        if (overPool) {
            parallelGemm(context.pool(), m, n, k, at, bt, c, tail ? done : GemmBlockDone());
        } else {
            gemm(m, n, k, at, bt, c);
            if (tail) done(0, m, 0, n);
        }
    };
    // x's batches over one y are the rows of one product.
    bool yShared = true;
    for (auto step : ySteps) yShared = yShared && step == 0;
    bool xWhole = !transposeX && left.batch.count() == batch.count();
    if (batches > 1 && yShared && xWhole) {
        parallelGemm(context.pool(), batches * m, n, k, a, b, {out.f32(), n}, tail ? tailOn : GemmBlockDone());
        return;
    }
    if (batches < context.pool().threadCount()) {
        for (std::size_t index = 0; index < batches; ++index) product(index, true);
        return;
    }
    parallelRange(context, batches, m * n * k, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) product(index, false);
    });
}

// ---- einsum

// The two equations a program may use, up to the letters: "nchw,nwhu->nchu" over rank 4
// and "chw,whr->chr" over rank 3 (the same product without the leading batch).
struct EinsumForm {
    int rank = 0;
};

EinsumForm einsumForm(const NodeView& context) {
    const std::string equation = context.constantText("equation");
    std::string text;
    for (char c : equation) {
        if (c != ' ') text += c;
    }
    const auto comma = text.find(','), arrow = text.find("->");
    auto unsupported = [&] { throw OpUnsupported(fmt::format("the einsum equation \"{}\" is not supported", equation)); };
    if (comma == std::string::npos || arrow == std::string::npos || comma > arrow) unsupported();
    const std::string x = text.substr(0, comma), y = text.substr(comma + 1, arrow - comma - 1), out = text.substr(arrow + 2);
    for (const auto& part : {x, y, out}) {
        for (char c : part) {
            if (!std::isalpha(static_cast<unsigned char>(c))) unsupported();
        }
    }
    auto distinct = [](const std::string& letters) {
        for (std::size_t i = 0; i < letters.size(); ++i) {
            if (letters.find(letters[i], i + 1) != std::string::npos) return false;
        }
        return true;
    };
    const std::string all = x + y.back();
    if (x.size() == 4 && y.size() == 4 && out.size() == 4 && distinct(all)) {
        // n c h w, n w h u -> n c h u
        if (y == std::string{x[0], x[3], x[2], y[3]} && out == std::string{x[0], x[1], x[2], y[3]}) return {4};
    }
    if (x.size() == 3 && y.size() == 3 && out.size() == 3 && distinct(all)) {
        // c h w, w h r -> c h r
        if (y == std::string{x[2], x[1], y[2]} && out == std::string{x[0], x[1], y[2]}) return {3};
    }
    unsupported();
    return {};
}

// Both operands as rank 4: [B, C, H, W1] and [B, W1, H, W2].
Dims asRank4(const Dims& dims) {
    if (dims.rank == 4) return dims;
    return {1, dims[0], dims[1], dims[2]};
}

std::vector<ValueType> inferEinsum(InferContext& context) {
    if (context.items("values") != 2) throw OpUnsupported("einsum takes exactly two operands");
    requireFloating(context, "values");
    const auto form = einsumForm(context);
    const Dims& xd = context.dims("values", 0);
    const Dims& yd = context.dims("values", 1);
    if (xd.rank != form.rank || yd.rank != form.rank) throw OpError(fmt::format("the operands must both have rank {}", form.rank));
    const Dims x = asRank4(xd), y = asRank4(yd);
    if (x[3] >= 0 && y[1] >= 0 && x[3] != y[1]) throw OpError(fmt::format("{} and {} do not multiply", dimsText(xd), dimsText(yd)));
    auto shared = [&](std::int64_t a, std::int64_t b) -> std::int64_t {
        if (a == b || b == 1) return a;
        if (a == 1) return b;
        if (a >= 0 && b >= 0) throw OpError(fmt::format("{} and {} do not broadcast", dimsText(xd), dimsText(yd)));
        return a >= 0 ? a : b >= 0 ? b : context.fresh();
    };
    Dims out{shared(x[0], y[0]), x[1], shared(x[2], y[2]), y[3]};
    if (form.rank == 3) out = {out[1], out[2], out[3]};
    return {ValueType::tensor(context.type("values", 0).dataType, out)};
}

void runEinsum(RunContext& context) {
    const Tensor& xt = context.input("values", 0);
    const Tensor& yt = context.input("values", 1);
    const Dims x = asRank4(xt.dims), y = asRank4(yt.dims);
    const auto batch = static_cast<std::size_t>(std::max(x[0], y[0])), height = static_cast<std::size_t>(std::max(x[2], y[2]));
    const auto c = static_cast<std::size_t>(x[1]), w1 = static_cast<std::size_t>(x[3]), w2 = static_cast<std::size_t>(y[3]);
    const auto xh = static_cast<std::size_t>(x[2]), yh = static_cast<std::size_t>(y[2]);
    float* out = context.output(0).f32();
    // out[b, :, h, :] = x[b, :, h, :] · y[b, :, h, :], each a strided matrix.
    parallelRange(context, batch * height, c * w1 * w2, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            const std::size_t b = index / height, h = index % height;
            const std::size_t xb = x[0] == 1 ? 0 : b, yb = y[0] == 1 ? 0 : b, xhh = xh == 1 ? 0 : h, yhh = yh == 1 ? 0 : h;
            const float* left = xt.f32() + (xb * c * xh + xhh) * w1;
            const float* right = yt.f32() + (yb * w1 * yh + yhh) * w2;
            gemm(c, w2, w1, {left, xh * w1}, {right, yh * w2}, {out + (b * c * height + h) * w2, height * w2});
        }
    });
}

}  // namespace

const OpDefinition& linearSumOp() {
    static const OpDefinition op{.name = "linear_sum",
                                 .parameters = {value("x"), constant("weight"), optionalConstant("bias"), value("other_x"), constant("other_weight"),
                                                optionalConstant("other_bias")},
                                 .infer = inferLinearSum,
                                 .run = runLinearSum,
                                 .takesTail = true,
                                 .readsPacked = {"weight", "other_weight"}};
    return op;
}

const OpDefinition& linearGroupOp() {
    static const OpDefinition op{.name = "linear_group",
                                 .parameters = {value("x"), constant("weight"), optionalConstant("bias"), optionalConstant("weight_1"),
                                                optionalConstant("bias_1"), optionalConstant("weight_2"), optionalConstant("bias_2"),
                                                optionalConstant("weight_3"), optionalConstant("bias_3")},
                                 .infer = inferLinearGroup,
                                 .run = runLinearGroup,
                                 .readsPacked = {"weight", "weight_1", "weight_2", "weight_3"}};
    return op;
}

void registerLinearOps(OpRegistry& registry) {
    registry.add({.name = "linear",
                  .parameters = {value("x"), constant("weight"), optionalConstant("bias")},
                  .infer = inferLinear,
                  .run = runLinear,
                  .takesTail = true,
                  .readsPacked = {"weight"}});
    registry.add({.name = "matmul",
                  .parameters = {value("x"), value("y"), optionalConstant("transpose_x", "bool(false)"), optionalConstant("transpose_y", "bool(false)")},
                  .infer = inferMatmul,
                  .run = runMatmul,
                  .takesTail = true,
                  .readsPacked = {"y"}});
    registry.add({.name = "einsum", .parameters = {tuple("values"), constant("equation")}, .infer = inferEinsum, .run = runEinsum});
}

}  // namespace platform::mil
