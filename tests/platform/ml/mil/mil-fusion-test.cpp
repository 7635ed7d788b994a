// The graph's fusion pass: each pattern the converters print (a product with its bias and
// activation, chains of elementwise ops, layer_norm spelled out, a gated linear unit, a
// masked softmax, two linears summed) becomes the node the table names, and gives what the ops give one by one
// (the bundle run with the passes and without, to 1e-5) and what numpy computes. Values
// read elsewhere, or returned, keep their ops.

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/graph-rewrite.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/pass-guard.hpp"
#include "platform/ml/mil/op-registry.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-passes.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

using FusionCase = miltest::RewriteCase;

// Python that the numpy formulas of the table call by name. conv1d has stride 1, no dilation and
// no bias: 11 frames with pad 1 become 13, and a kernel of 3 leaves 13 - 3 + 1 = 11. bn lines a
// vector up with axis 1 by reshaping it to one size and v.ndim - 2 ones, so 8 statistics become
// (8, 1) for a rank 3 value and stay (8,) for rows; a plain number such as gamma = 1 passes
// through as it is.
constexpr const char* fusionHelpers = R"(
def sigmoid(v):
    return 1 / (1 + np.exp(-v))
def conv1d(x, w, pad):
    x = np.pad(x, ((0, 0), (0, 0), (pad, pad)))
    k = w.shape[2]
    frames = x.shape[2] - k + 1
    return sum(np.einsum('oc,nct->not', w[:, :, t], x[:, :, t:t + frames]) for t in range(k))
def bn(v, mean, gamma, beta, variance=np.array([0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 2.5]), epsilon=1e-5):
    at = lambda a: np.reshape(a, (-1,) + (1,) * (v.ndim - 2)) if np.ndim(a) else a
    return (v - at(mean)) / np.sqrt(at(variance) + epsilon) * at(gamma) + at(beta)
)";

// A row gives a name, the shapes of the inputs, the shapes of the constants, the ops in MIL text,
// the values returned, a numpy formula that fills outputs, and the nodes expected after the
// passes. In the op text "@w" refers to the constant w of the same row. A name used in the ops has
// to match the one in the formula, as both sides find their arrays by it.
std::vector<FusionCase> fusionCases() {
    // The formula of a layer_norm, put in front of the two rows that expect that node. The epsilon
    // is added under the root, as in the ops, where 0x1.4f8b58p-17 is 1e-5 as a float. keepdims
    // leaves an axis of size 1, so the mean broadcasts back over x for axis -1 and axis 1 alike.
    const std::string norm = R"(
def norm(v, axes):
    m = v.mean(axes, keepdims=True)
    return (v - m) / np.sqrt(((v - m) ** 2).mean(axes, keepdims=True) + 1e-5)
)";
    // The same eight numbers, 0.25 to 2.5, as the default variance of bn in the Python helpers;
    // change one and the other has to follow, or the rows that rely on the default compare
    // different statistics. They are positive because the formula takes their root.
    const std::string variance8 = "tensor<fp32, [8]>([0x1p-2, 0x1p-1, 0x1.8p-1, 0x1p+0, 0x1.4p+0, 0x1.8p+0, 0x1p+1, 0x1.4p+1])";
    // From 1/4 up in steps of 1/16, as numpy spells it below.
    std::string variance64 = "tensor<fp32, [64]>([";
    // Hexadecimal floats carry the exact bits into the MIL text, so no decimal rounding separates
    // it from numpy. The values run from 0.25 at c = 0 through 0.3125 at c = 1 to 0.25 + 63 / 16 =
    // 4.1875 at c = 63, each exact in a float.
    for (int c = 0; c < 64; ++c) variance64 += fmt::format("{}{:a}", c ? ", " : "", 0.25f + static_cast<float>(c) / 16);
    variance64 += "])";
    // The right-hand side of an op, shared by two rows that put their own result type and name in
    // front. A kernel of 3 with one frame of padding at both ends keeps the length: 100 + 2 - 3 +
    // 1 = 100, and likewise 130.
    const std::string conv64 = "conv(x = x, weight = @w, strides = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), "
                               "pad = tensor<int32, [2]>([1, 1]), dilations = tensor<int32, [1]>([1]), groups = int32(1))";
    // The last list of a row names the nodes left, in order. A plus joins ops that became one
    // node, so "exp", "matmul+mul+add" is two nodes for four ops, the fused one after the exp
    // whose result it reads. Rows that expect a pattern to stay apart matter as much as the
    // others: where d is returned besides y, a layer_norm node would leave nobody to compute d,
    // and where the first half of a split goes through the sigmoid, a glu node would gate the
    // wrong half.
    return {
        {"linear, its bias as an add and relu",
         {{"x", {3, 5, 16}}},
         {{"w", {24, 16}}, {"b", {24}}},
         {"tensor<fp32, [3, 5, 24]> p = linear(x = x, weight = @w)", "tensor<fp32, [3, 5, 24]> q = add(x = p, y = @b)",
          "tensor<fp32, [3, 5, 24]> y = relu(x = q)"},
         {"y"},
         "outputs['y'] = np.maximum(x @ w.T + b, 0)",
         {"linear+add+relu"}},
        {"conv, a bias per channel and silu",
         {{"x", {2, 6, 11}}},
         {{"w", {8, 6, 3}}, {"b", {1, 8, 1}}},
         {"tensor<fp32, [2, 8, 11]> c = conv(x = x, weight = @w, strides = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), "
          "pad = tensor<int32, [2]>([1, 1]), dilations = tensor<int32, [1]>([1]), groups = int32(1))",
          "tensor<fp32, [2, 8, 11]> d = add(x = @b, y = c)", "tensor<fp32, [2, 8, 11]> y = silu(x = d)"},
         {"y"},
         "c = conv1d(x, w, 1) + b\noutputs['y'] = c * sigmoid(c)",
         {"conv+add+silu"}},
        {"a batched matmul, a scale and a residual computed after it",
         {{"a", {2, 4, 6}}, {"b", {2, 6, 5}}, {"r", {2, 4, 5}}},
         {},
         {"tensor<fp32, [2, 4, 5]> m = matmul(x = a, y = b, transpose_x = bool(false), transpose_y = bool(false))",
          "tensor<fp32, [2, 4, 5]> s = mul(x = m, y = fp32(0x1p-1))", "tensor<fp32, [2, 4, 5]> e = exp(x = r)",
          "tensor<fp32, [2, 4, 5]> y = add(x = e, y = s)"},
         {"y"},
         "outputs['y'] = np.exp(r) + 0.5 * (a @ b)",
         {"exp", "matmul+mul+add"}},
        {"an elementwise chain with reversed operands, a row and a column vector",
         {{"a", {3, 7}}, {"b", {3, 7}}},
         {{"row", {7}}, {"column", {3, 1}}},
         {"tensor<fp32, [3, 7]> t = mul(x = a, y = fp32(0x1p+1))", "tensor<fp32, [3, 7]> u = sub(x = fp32(0x1p+0), y = t)",
          "tensor<fp32, [3, 7]> v = real_div(x = b, y = u)", "tensor<fp32, [3, 7]> w = tanh(x = v)",
          "tensor<fp32, [3, 7]> z = maximum(x = w, y = @row)", "tensor<fp32, [3, 7]> y = minimum(x = @column, y = z)"},
         {"y"},
         "outputs['y'] = np.minimum(column, np.maximum(np.tanh(b / (1 - 2 * a)), row))",
         {"mul+sub+real_div+tanh+maximum+minimum"}},
        {"silu spelled out: the sigmoid's input read again by the product",
         {{"x", {4, 9}}},
         {},
         {"tensor<fp32, [4, 9]> s = sigmoid(x = x)", "tensor<fp32, [4, 9]> y = mul(x = x, y = s)"},
         {"y"},
         "outputs['y'] = x * sigmoid(x)",
         {"sigmoid+mul"}},
        {"layer_norm spelled out with rsqrt, then gamma and beta",
         {{"x", {2, 5, 12}}},
         {{"g", {12}}, {"be", {12}}},
         {"tensor<fp32, [2, 5, 1]> m = reduce_mean(x = x, axes = tensor<int32, [1]>([-1]), keep_dims = bool(true))",
          "tensor<fp32, [2, 5, 12]> d = sub(x = x, y = m)", "tensor<fp32, [2, 5, 12]> q = mul(x = d, y = d)",
          "tensor<fp32, [2, 5, 1]> v = reduce_mean(x = q, axes = tensor<int32, [1]>([2]), keep_dims = bool(true))",
          "tensor<fp32, [2, 5, 1]> ve = add(x = v, y = fp32(0x1.4f8b58p-17))", "tensor<fp32, [2, 5, 1]> r = rsqrt(x = ve, epsilon = fp32(0x0p+0))",
          "tensor<fp32, [2, 5, 12]> n = mul(x = d, y = r)", "tensor<fp32, [2, 5, 12]> gn = mul(x = n, y = @g)",
          "tensor<fp32, [2, 5, 12]> y = add(x = gn, y = @be)"},
         {"y"},
         norm + "outputs['y'] = norm(x, -1) * g + be",
         {"layer_norm+mul+add"}},
        {"layer_norm spelled out with square, sqrt and a division, over channels",
         {{"x", {2, 8, 1, 6}}},
         {},
         {"tensor<fp32, [2, 1, 1, 6]> m = reduce_mean(x = x, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))",
          "tensor<fp32, [2, 8, 1, 6]> d = sub(x = x, y = m)", "tensor<fp32, [2, 8, 1, 6]> q = square(x = d)",
          "tensor<fp32, [2, 1, 1, 6]> v = reduce_mean(x = q, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))",
          "tensor<fp32, [2, 1, 1, 6]> ve = add(x = fp32(0x1.4f8b58p-17), y = v)", "tensor<fp32, [2, 1, 1, 6]> s = sqrt(x = ve)",
          "tensor<fp32, [2, 8, 1, 6]> y = real_div(x = d, y = s)"},
         {"y"},
         norm + "outputs['y'] = norm(x, 1)",
         {"layer_norm"}},
        {"the centred value also returned: no layer_norm",
         {{"x", {3, 10}}},
         {},
         {"tensor<fp32, [3, 1]> m = reduce_mean(x = x, axes = tensor<int32, [1]>([-1]), keep_dims = bool(true))",
          "tensor<fp32, [3, 10]> d = sub(x = x, y = m)", "tensor<fp32, [3, 10]> q = pow(x = d, y = fp32(0x1p+1))",
          "tensor<fp32, [3, 1]> v = reduce_mean(x = q, axes = tensor<int32, [1]>([-1]), keep_dims = bool(true))",
          "tensor<fp32, [3, 1]> r = rsqrt(x = v, epsilon = fp32(0x1.4f8b58p-17))", "tensor<fp32, [3, 10]> y = mul(x = d, y = r)"},
         {"y", "d"},
         "m = x.mean(-1, keepdims=True)\noutputs['d'] = x - m\noutputs['y'] = (x - m) / np.sqrt(((x - m) ** 2).mean(-1, keepdims=True) + 1e-5)",
         {"reduce_mean", "sub", "pow", "reduce_mean", "rsqrt", "mul"}},
        {"a gated linear unit over channels",
         {{"x", {2, 12, 7}}},
         {},
         {"tensor<fp32, [2, 6, 7]> a, tensor<fp32, [2, 6, 7]> b = split(x = x, num_splits = int32(2), axis = int32(1))",
          "tensor<fp32, [2, 6, 7]> s = sigmoid(x = b)", "tensor<fp32, [2, 6, 7]> y = mul(x = a, y = s)"},
         {"y"},
         "outputs['y'] = x[:, :6] * sigmoid(x[:, 6:])",
         {"glu"}},
        {"a gated linear unit by split sizes over the last axis, then a scale",
         {{"x", {3, 2, 10}}},
         {},
         {"tensor<fp32, [3, 2, 5]> a, tensor<fp32, [3, 2, 5]> b = split(x = x, split_sizes = tensor<int32, [2]>([5, 5]), axis = int32(-1))",
          "tensor<fp32, [3, 2, 5]> s = sigmoid(x = b)", "tensor<fp32, [3, 2, 5]> g = mul(x = s, y = a)",
          "tensor<fp32, [3, 2, 5]> y = mul(x = g, y = fp32(0x1.8p+1))"},
         {"y"},
         "outputs['y'] = 3 * x[..., :5] * sigmoid(x[..., 5:])",
         {"glu+mul"}},
        {"the second half gated first: not a gated linear unit",
         {{"x", {2, 8}}},
         {},
         {"tensor<fp32, [2, 4]> a, tensor<fp32, [2, 4]> b = split(x = x, num_splits = int32(2), axis = int32(1))",
          "tensor<fp32, [2, 4]> s = sigmoid(x = a)", "tensor<fp32, [2, 4]> y = mul(x = b, y = s)"},
         {"y"},
         "outputs['y'] = x[:, 4:] * sigmoid(x[:, :4])",
         {"split", "sigmoid+mul"}},
        {"softmax over scores plus a mask broadcast over batch and heads",
         {{"s", {2, 3, 5, 7}}, {"m", {1, 1, 5, 7}}},
         {},
         {"tensor<fp32, [2, 3, 5, 7]> t = add(x = s, y = m)", "tensor<fp32, [2, 3, 5, 7]> y = softmax(x = t, axis = int32(-1))"},
         {"y"},
         "t = s + m\ne = np.exp(t - t.max(-1, keepdims=True))\noutputs['y'] = e / e.sum(-1, keepdims=True)",
         {"softmax"}},
        {"softmax over scores plus one mask row, the mask first",
         {{"s", {4, 6, 9}}, {"m", {9}}},
         {},
         {"tensor<fp32, [4, 6, 9]> t = add(x = m, y = s)", "tensor<fp32, [4, 6, 9]> y = softmax(x = t, axis = int32(2))"},
         {"y"},
         "t = s + m\ne = np.exp(t - t.max(-1, keepdims=True))\noutputs['y'] = e / e.sum(-1, keepdims=True)",
         {"softmax"}},
        {"conv, batch_norm with gamma and beta, and relu",
         {{"x", {2, 6, 11}}},
         {{"w", {8, 6, 3}}, {"m", {8}}, {"g", {8}}, {"be", {8}}},
         {"tensor<fp32, [2, 8, 11]> c = conv(x = x, weight = @w, strides = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), "
          "pad = tensor<int32, [2]>([1, 1]), dilations = tensor<int32, [1]>([1]), groups = int32(1))",
          "tensor<fp32, [2, 8, 11]> n = batch_norm(x = c, mean = @m, variance = " + variance8 + ", gamma = @g, beta = @be, epsilon = fp32(0x1.4f8b58p-17))",
          "tensor<fp32, [2, 8, 11]> y = relu(x = n)"},
         {"y"},
         "outputs['y'] = np.maximum(bn(conv1d(x, w, 1), m, g, be), 0)",
         {"conv+batch_norm+relu"},
         true},
        {"a linear's rows through batch_norm without gamma and beta: one statistic per element of a row",
         {{"x", {5, 16}}},
         {{"w", {8, 16}}, {"b", {8}}, {"m", {8}}},
         {"tensor<fp32, [5, 8]> p = linear(x = x, weight = @w, bias = @b)",
          "tensor<fp32, [5, 8]> y = batch_norm(x = p, mean = @m, variance = " + variance8 + ")"},
         {"y"},
         "outputs['y'] = bn(x @ w.T + b, m, 1, 0)",
         {"linear+batch_norm"},
         true},
        {"batch_norm over the channels of a rank 4 value an elementwise op computes, gamma only",
         {{"x", {2, 3, 4, 5}}},
         {{"m", {3}}, {"g", {3}}},
         {"tensor<fp32, [2, 3, 4, 5]> t = mul(x = x, y = fp32(0x1.8p+1))",
          "tensor<fp32, [2, 3, 4, 5]> y = batch_norm(x = t, mean = @m, variance = tensor<fp32, [3]>([0x1p-3, 0x1p+0, 0x1.4p+2]), gamma = @g, "
          "epsilon = fp32(0x1p-10))"},
         {"y"},
         "outputs['y'] = bn(3 * x, m, g, 0, np.array([0.125, 1, 5]), 2**-10)",
         {"mul+batch_norm"},
         true},
        // Large enough for the conv to read its input straight, each tap a shifted view: the
        // kernel runs batch_norm and relu on its sums as it stores them, or leaves a tail it
        // does not take whole to the finished blocks.
        {"a conv read straight from its input, batch_norm and relu as it stores its sums",
         {{"x", {2, 24, 100}}},
         {{"w", {64, 24, 3}}, {"m", {64}}, {"g", {64}}, {"be", {64}}},
         {"tensor<fp32, [2, 64, 100]> c = " + conv64,
          "tensor<fp32, [2, 64, 100]> n = batch_norm(x = c, mean = @m, variance = " + variance64 + ", gamma = @g, beta = @be, epsilon = fp32(0x1.4f8b58p-17))",
          "tensor<fp32, [2, 64, 100]> y = relu(x = n)"},
         {"y"},
         "outputs['y'] = np.maximum(bn(conv1d(x, w, 1), m, g, be, 0.25 + np.arange(64) / 16), 0)",
         {"conv+batch_norm+relu"},
         true},
        {"the same conv, batch_norm and a residual added: the residual on the finished blocks",
         {{"x", {1, 24, 130}}, {"r", {1, 64, 130}}},
         {{"w", {64, 24, 3}}, {"m", {64}}},
         {"tensor<fp32, [1, 64, 130]> c = " + conv64, "tensor<fp32, [1, 64, 130]> n = batch_norm(x = c, mean = @m, variance = " + variance64 + ")",
          "tensor<fp32, [1, 64, 130]> y = add(x = n, y = r)"},
         {"y"},
         "outputs['y'] = bn(conv1d(x, w, 1), m, 1, 0, 0.25 + np.arange(64) / 16) + r",
         {"conv+batch_norm+add"},
         true},
        {"a conv's output read by batch_norm and again by an add: batch_norm keeps its op",
         {{"x", {1, 6, 9}}},
         {{"w", {8, 6, 1}}, {"m", {8}}},
         {"tensor<fp32, [1, 8, 9]> c = conv(x = x, weight = @w, strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
          "dilations = tensor<int32, [1]>([1]), groups = int32(1))",
          "tensor<fp32, [1, 8, 9]> n = batch_norm(x = c, mean = @m, variance = " + variance8 + ")", "tensor<fp32, [1, 8, 9]> y = add(x = n, y = c)"},
         {"y"},
         "c = conv1d(x, w, 0)\noutputs['y'] = bn(c, m, 1, 0) + c",
         {"conv", "batch_norm+add"},
         true},
        // Long enough for the product's blocks to cut the rows: each block's tail reads the
        // residual from the block's own start, not a packet boundary.
        {"a vocoder's residual unit: a dilated conv, the residual added, halved and leaky relu",
         {{"x", {1, 32, 3000}}},
         {{"w", {32, 32, 3}, 0.2f}, {"b", {32}}},
         {"tensor<fp32, [1, 32, 3000]> r = leaky_relu(x = x, alpha = fp32(0x1.99999ap-4))",
          "tensor<fp32, [1, 32, 3000]> c = conv(x = r, weight = @w, bias = @b, strides = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), "
          "pad = tensor<int32, [2]>([3, 3]), dilations = tensor<int32, [1]>([3]), groups = int32(1))",
          "tensor<fp32, [1, 32, 3000]> s = add(x = x, y = c)", "tensor<fp32, [1, 32, 3000]> h = mul(x = fp32(0x1p-1), y = s)",
          "tensor<fp32, [1, 32, 3000]> y = leaky_relu(x = h, alpha = fp32(0x1.99999ap-4))"},
         {"y"},
         "leaky = lambda v: np.where(v >= 0, v, np.float32(0.1) * v)\n"
         "r = np.pad(leaky(x), ((0, 0), (0, 0), (3, 3)))\n"
         "c = sum(np.einsum('oc,nct->not', w[:, :, t], r[:, :, 3 * t:3 * t + 3000]) for t in range(3)) + b[None, :, None]\n"
         "outputs['y'] = leaky(0.5 * (x + c))",
         {"leaky_relu", "conv+add+mul+leaky_relu"},
         true},
        {"two linears of one shape, their sum and relu: a joint network's two products",
         {{"f", {2, 3, 16}}, {"g", {2, 3, 12}}},
         {{"we", {20, 16}}, {"be", {20}}, {"wp", {20, 12}}},
         {"tensor<fp32, [2, 3, 20]> e = linear(x = f, weight = @we, bias = @be)", "tensor<fp32, [2, 3, 20]> p = linear(x = g, weight = @wp)",
          "tensor<fp32, [2, 3, 20]> s = add(x = e, y = p)", "tensor<fp32, [2, 3, 20]> y = relu(x = s)"},
         {"y"},
         "outputs['y'] = np.maximum(f @ we.T + be + g @ wp.T, 0)",
         {"linear_sum+relu"},
         true},
        {"two linears of one input summed, the second first, then a scale",
         {{"x", {4, 24}}},
         {{"wa", {40, 24}}, {"ba", {40}}, {"wb", {40, 24}}, {"bb", {40}}},
         {"tensor<fp32, [4, 40]> a = linear(x = x, weight = @wa, bias = @ba)", "tensor<fp32, [4, 40]> b = linear(x = x, weight = @wb, bias = @bb)",
          "tensor<fp32, [4, 40]> s = add(x = b, y = a)", "tensor<fp32, [4, 40]> y = mul(x = s, y = fp32(0x1.8p+0))"},
         {"y"},
         "outputs['y'] = 1.5 * ((x @ wb.T + bb) + (x @ wa.T + ba))",
         {"linear_sum+mul"},
         true},
        {"a product broadcast in the add, and a sum of a product and another value: no sum of products",
         {{"f", {3, 8}}, {"g", {1, 6}}},
         {{"we", {10, 8}}, {"wp", {10, 6}}, {"wq", {10, 8}}},
         {"tensor<fp32, [3, 10]> e = linear(x = f, weight = @we)", "tensor<fp32, [1, 10]> p = linear(x = g, weight = @wp)",
          "tensor<fp32, [3, 10]> s = add(x = e, y = p)", "tensor<fp32, [3, 10]> q = linear(x = f, weight = @wq)",
          "tensor<fp32, [3, 10]> y = add(x = q, y = s)"},
         {"y"},
         "outputs['y'] = f @ wq.T + (f @ we.T + g @ wp.T)",
         {"linear", "linear", "linear+add+add"}},
        {"a product also returned: no sum of products",
         {{"f", {3, 8}}, {"g", {3, 6}}},
         {{"we", {10, 8}}, {"wp", {10, 6}}},
         {"tensor<fp32, [3, 10]> e = linear(x = f, weight = @we)", "tensor<fp32, [3, 10]> p = linear(x = g, weight = @wp)",
          "tensor<fp32, [3, 10]> s = add(x = e, y = p)", "tensor<fp32, [3, 10]> y = relu(x = s)"},
         {"y", "e"},
         "e = f @ we.T\noutputs['e'] = e\noutputs['y'] = np.maximum(e + g @ wp.T, 0)",
         {"linear", "linear+add+relu"}},
        {"three linears of one input, a layer's queries, keys and values: one op",
         {{"x", {2, 5, 24}}},
         {{"wq", {40, 24}}, {"bq", {40}}, {"wk", {40, 24}}, {"wv", {40, 24}}, {"bv", {40}}},
         {"tensor<fp32, [2, 5, 40]> q = linear(x = x, weight = @wq, bias = @bq)", "tensor<fp32, [2, 5, 40]> k = linear(x = x, weight = @wk)",
          "tensor<fp32, [2, 5, 40]> v = linear(x = x, weight = @wv, bias = @bv)"},
         {"q", "k", "v"},
         "outputs['q'] = x @ wq.T + bq\noutputs['k'] = x @ wk.T\noutputs['v'] = x @ wv.T + bv",
         {"linear_group"},
         true},
        {"linears of one input with a tail of their own, or of another shape, or of another input, keep their ops",
         {{"x", {3, 16}}, {"z", {3, 16}}},
         {{"wa", {20, 16}}, {"wb", {20, 16}}, {"wc", {12, 16}}, {"wd", {20, 16}}},
         {"tensor<fp32, [3, 20]> a = linear(x = x, weight = @wa)", "tensor<fp32, [3, 20]> r = relu(x = a)",
          "tensor<fp32, [3, 20]> b = linear(x = x, weight = @wb)", "tensor<fp32, [3, 12]> c = linear(x = x, weight = @wc)",
          "tensor<fp32, [3, 20]> d = linear(x = z, weight = @wd)"},
         {"r", "b", "c", "d"},
         "outputs['r'] = np.maximum(x @ wa.T, 0)\noutputs['b'] = x @ wb.T\noutputs['c'] = x @ wc.T\noutputs['d'] = z @ wd.T",
         {"linear+relu", "linear", "linear", "linear"},
         true},
        {"a value returned, and an operand over two axes, keep their ops",
         {{"x", {3, 5, 7}}, {"r", {3, 1, 7}}},
         {},
         {"tensor<fp32, [3, 5, 7]> p = relu(x = x)", "tensor<fp32, [3, 5, 7]> q = add(x = p, y = r)", "tensor<fp32, [3, 5, 7]> e = exp(x = q)",
          "tensor<fp32, [3, 5, 7]> f = tanh(x = e)"},
         {"f", "e"},
         "e = np.exp(np.maximum(x, 0) + r)\noutputs['e'] = e\noutputs['f'] = np.tanh(e)",
         {"relu", "add+exp", "tanh"}},
    };
}

// Shared ground of the fusion tests. GoogleTest builds a new fixture for each test, so a test gets
// its own folder and file names need to differ only within one test.
class MilFusion : public ::testing::Test {
protected:
    // Runs before each test of the fixture, and the guard test below makes the same call, so
    // registering has to bear being repeated within one process.
    void SetUp() override { registerMilProgramBackend(); }
    // Holds the bundles, the saved inputs and the outputs of the runs. It is a member so that it
    // lives until the test body has read the last of them.
    testsupport::TemporaryFolder folder;
};

// The checks live in the table: a new pattern takes a new row there, plus a helper in the Python
// text if its formula needs one.
TEST_F(MilFusion, PatternsBecomeOneNodeAndKeepTheirValues) { miltest::expectRewriteCases(folder.path(), fusionCases(), fusionHelpers); }

// A conv with batch_norm and relu in its tail, large enough that its blocks spread over the
// threads: on 1, 3 and 4 threads the same bits as without the passes, and torch's values in
// float64 to 1e-5. (The conv's own blocks, and so its last bits, follow the thread count.)
TEST_F(MilFusion, AConvWithItsBatchNormInItsTailGivesTheBitsOfTheOpsOneByOneOnAnyNumberOfThreads) {
    // torch computes the reference values further down, so without it there is nothing to compare
    // with. GTEST_SKIP returns from the test here, before a bundle is written.
    if (!miltest::hasTorch()) GTEST_SKIP() << "python3-torch is not installed";
    // One map feeds both sides: the weights go from it into the blob file, and the Python script
    // gets the same arrays to compute the reference. The numbers after the shapes differ from
    // array to array, so that no two share their values by accident. The variance is drawn from
    // 0.1 to 2 since its root is taken, and the narrow range of w keeps sums over 48 * 3 = 144
    // products moderate.
    std::map<std::string, miltest::Array> arrays = {{"x", miltest::randomArray({1, 48, 1500}, 31)},
                                                    {"w", miltest::randomArray({160, 48, 3}, 32, -0.2f, 0.2f)},
                                                    {"b", miltest::randomArray({160}, 33)},
                                                    {"mean", miltest::randomArray({160}, 34)},
                                                    {"variance", miltest::randomArray({160}, 35, 0.1f, 2.0f)},
                                                    {"gamma", miltest::randomArray({160}, 36)},
                                                    {"beta", miltest::randomArray({160}, 37)}};
    // Gathers the bytes of the constants as the literals are made, so bytes() may be read only
    // after the program text is complete.
    miltest::BlobFileWriter blobs;
    // Adds a constant to the blob file and returns the MIL text that refers to it, its type taken
    // from the array's shape: "w" gives tensor<fp32, [160, 48, 3]>. Several calls stand as
    // arguments of one fmt::format, and C++ leaves their order open, so nothing may depend on the
    // order of the constants in the file. An unknown name throws from at().
    const auto literal = [&](const std::string& name) {
        std::string dims;
        for (auto size : arrays.at(name).shape) dims += (dims.empty() ? "" : ", ") + std::to_string(size);
        return miltest::blobLiteral(fmt::format("tensor<fp32, [{}]>", dims), blobs.addFloats(MilDataType::fp32, arrays.at(name).values));
    };
    miltest::ProgramBuilder program("ios17");
    // A kernel of 3 with dilation 2 spans 5 frames, so padding by 2 at both ends keeps the length:
    // 1500 + 4 - 5 + 1 = 1500. The conv and the batch_norm have one reader each and only y is
    // returned, which leaves the three ops free to become one node.
    program.input("tensor<fp32, [1, 48, 1500]>", "x")
        .op(fmt::format("tensor<fp32, [1, 160, 1500]> c = conv(x = x, weight = {}, bias = {}, strides = tensor<int32, [1]>([1]), pad_type = "
                        "string(\"custom\"), pad = tensor<int32, [2]>([2, 2]), dilations = tensor<int32, [1]>([2]), groups = int32(1))",
                        literal("w"), literal("b")))
        .op(fmt::format("tensor<fp32, [1, 160, 1500]> n = batch_norm(x = c, mean = {}, variance = {}, gamma = {}, beta = {}, epsilon = fp32(0x1.4f8b58p-17))",
                        literal("mean"), literal("variance"), literal("gamma"), literal("beta")))
        .op("tensor<fp32, [1, 160, 1500]> y = relu(x = n)")
        .output("y");
    const auto bundle = folder / "ConvNorm.mlmodelc";
    // The loaded model is dropped; the runs below are given the bundle's path instead.
    miltest::writeAndLoad(bundle, program, miltest::describeProgram(program.program()), blobs.bytes());
    // Checked before the runs are compared: had the ops not been fused, the runs with and without
    // the passes would execute the same ops, and equal bits would show nothing.
    EXPECT_EQ(miltest::rewrittenOps(bundle), std::vector<std::string>{"conv+batch_norm+relu"});
    const auto inputs = folder / "inputs";
    // np.save does not create folders, so this one has to exist before the script writes into it.
    std::filesystem::create_directories(inputs);
    miltest::runPython(fmt::format("np.save('{}/x.npy', inputs['x'])\n", inputs.string()), arrays);
    // The thread count, then whether the passes run. The two strings joined name the folder of a
    // run's output, such as 1on or 3off, which the script below spells out again; a run added here
    // has to be added there.
    const std::vector<std::pair<std::string, std::string>> runs{{"1", "on"}, {"1", "off"}, {"3", "on"}, {"3", "off"}, {"4", "on"}, {"4", "off"}};
    // A fatal failure inside a helper returns from that helper alone. The macro ends this test
    // too, rather than letting the script load outputs that were not written.
    ASSERT_NO_FATAL_FAILURE(miltest::runInspectorWith(bundle, inputs, runs, folder.path()));
    // The text passes through fmt::format, so Python's own braces are doubled, {0} is the folder
    // and %s is left for Python. F.batch_norm takes gamma as weight and beta as bias; False makes
    // it use the given statistics rather than those of the batch. Comparing tobytes() is stricter
    // than ==, as it tells 0.0 from -0.0. The error is relative above 1 and absolute below: a
    // wanted 200 may be off by 0.002, a wanted 0.01 by 0.00001.
    const auto compared = miltest::runPython(fmt::format(R"(
import torch.nn.functional as F
d = {{k: torch.from_numpy(v).double() for k, v in inputs.items()}}
c = F.conv1d(d['x'], d['w'], d['b'], padding=2, dilation=2)
want = F.relu(F.batch_norm(c, d['mean'], d['variance'], d['gamma'], d['beta'], False, 0.0, 1e-5)).numpy()
runs = {{run: np.load('{0}/%s/y.npy' % run) for run in ('1on', '1off', '3on', '3off', '4on', '4off')}}
outputs['same'] = np.array([float(runs[n + 'on'].tobytes() == runs[n + 'off'].tobytes()) for n in '134'], dtype=np.float32)
outputs['worst'] = np.array([float((np.abs(run - want) / np.maximum(np.abs(want), 1)).max()) for run in runs.values()], dtype=np.float32)
)",
                                                         folder.path().string()),
                                             arrays, true);
    // One entry for each thread count, its run with the passes against its run without. Runs of
    // different counts are not compared with each other here.
    EXPECT_EQ(compared.at("same").values, std::vector<float>(3, 1.0f)) << "fused against the ops one by one on 1, 3 and 4 threads";
    // Six values, one for each run. The runs without the passes are held to the same bound, so if
    // those fail too, the cause lies in the ops and not in their fusion. A NaN fails as well,
    // since it is not less than the bound.
    for (float worst : compared.at("worst").values) EXPECT_LT(worst, 1e-5);
}

// Two linears and their sum as one op, large enough that the products' blocks spread over
// the threads, one row (a joint network's step) and many, and fp16 weights (read as stored,
// a panel at a time, rather than held packed): on 1, 3 and 4 threads the bits of the ops one
// by one, and numpy's values in float64 to 1e-5.
TEST_F(MilFusion, ASumOfTwoLinearsGivesTheBitsOfTheOpsOneByOneOnAnyNumberOfThreads) {
    // One joint network's sizes. Both products have the same rows and outputs, because a sum that
    // broadcasts one of them does not become a linear_sum; their input widths are free to differ.
    struct Case {
        std::int64_t rows, first, second, outputs;
        // Stores the two weight matrices as fp16. The inputs, the biases and the results stay
        // fp32.
        bool halfWeights = false;
    };
    // One row and several, and 515 outputs, which is 32 * 16 + 3 and so leaves a remainder after
    // blocks of any power of two from 2 up. The last case alone has fp16 weights.
    const std::vector<Case> cases{{1, 1024, 640, 640}, {1, 300, 200, 515}, {70, 256, 96, 200}, {3, 512, 384, 600, true}};
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(fmt::format("{} rows, {} and {} inputs to {}{}", c.rows, c.first, c.second, c.outputs, c.halfWeights ? ", fp16 weights" : ""));
        // The numbers after the shapes step by 10 from array to array and by 1 from case to case,
        // so they stay distinct for up to ten cases: at k = 10, f would get the 51 that g has at k
        // = 0. The weights are small since an output sums as many as 1024 products.
        std::map<std::string, miltest::Array> arrays = {{"f", miltest::randomArray({c.rows, c.first}, 41 + k)},
                                                        {"g", miltest::randomArray({c.rows, c.second}, 51 + k)},
                                                        {"we", miltest::randomArray({c.outputs, c.first}, 61 + k, -0.05f, 0.05f)},
                                                        {"be", miltest::randomArray({c.outputs}, 71 + k)},
                                                        {"wp", miltest::randomArray({c.outputs, c.second}, 81 + k, -0.05f, 0.05f)},
                                                        {"bp", miltest::randomArray({c.outputs}, 91 + k)}};
        miltest::BlobFileWriter blobs;
        // Adds a constant to the blob file and returns the text that refers to it, as in the conv
        // test, but with an element type chosen by name.
        const auto literal = [&](const std::string& name) {
            std::string dims;
            for (auto size : arrays.at(name).shape) dims += (dims.empty() ? "" : ", ") + std::to_string(size);
            // The first letter decides: we and wp are weights and may be fp16, be and bp are
            // biases and remain fp32. The Python reference applies the same rule, so a constant
            // renamed or added has to fit both.
            const bool half = c.halfWeights && name[0] == 'w';
            return miltest::blobLiteral(fmt::format("tensor<{}, [{}]>", half ? "fp16" : "fp32", dims),
                                        blobs.addFloats(half ? MilDataType::fp16 : MilDataType::fp32, arrays.at(name).values));
        };
        // The type of both products, their sum and the relu. One string for the four keeps their
        // shapes equal, which the sum of products needs.
        const std::string out = fmt::format("tensor<fp32, [{}, {}]>", c.rows, c.outputs);
        miltest::ProgramBuilder program("ios17");
        // Both products have a bias, and the sum is the sole reader of each. Returning e or p as
        // well would keep the two linears as ops of their own.
        program.input(fmt::format("tensor<fp32, [{}, {}]>", c.rows, c.first), "f")
            .input(fmt::format("tensor<fp32, [{}, {}]>", c.rows, c.second), "g")
            .op(fmt::format("{} e = linear(x = f, weight = {}, bias = {})", out, literal("we"), literal("be")))
            .op(fmt::format("{} p = linear(x = g, weight = {}, bias = {})", out, literal("wp"), literal("bp")))
            .op(out + " s = add(x = e, y = p)")
            .op(out + " y = relu(x = s)")
            .output("y");
        const auto bundle = folder / fmt::format("Joint{}.mlmodelc", k);
        miltest::writeAndLoad(bundle, program, miltest::describeProgram(program.program()), blobs.bytes());
        // Confirms the fused form before its bits are compared; otherwise the runs marked on and
        // off could be the same program twice.
        EXPECT_EQ(miltest::rewrittenOps(bundle), std::vector<std::string>{"linear_sum+relu"});
        // Folders numbered by case, because the run names 1on to 4off repeat in each case. In a
        // shared folder, an output left by an earlier case could be taken for this one's.
        const auto inputs = folder / fmt::format("inputs{}", k), dumps = folder / fmt::format("dumps{}", k);
        std::filesystem::create_directories(inputs);
        miltest::runPython(fmt::format("np.save('{0}/f.npy', inputs['f'])\nnp.save('{0}/g.npy', inputs['g'])\n", inputs.string()), arrays);
        const std::vector<std::pair<std::string, std::string>> runs{{"1", "on"}, {"1", "off"}, {"3", "on"}, {"3", "off"}, {"4", "on"}, {"4", "off"}};
        // Ends the whole test, not just this case, so the cases after a failed run are not tried.
        ASSERT_NO_FATAL_FAILURE(miltest::runInspectorWith(bundle, inputs, runs, dumps));
        // The weights are rounded to fp16 first and widened to float64 after, so the reference
        // uses the values the model holds and the bound does not have to cover the loss of
        // precision in storing them. {1} becomes the Python word True or False; with False the
        // arrays are widened as they are.
        const auto compared = miltest::runPython(fmt::format(R"(
d = {{k: (v.astype(np.float16) if {1} and k[0] == 'w' else v).astype(np.float64) for k, v in inputs.items()}}
want = np.maximum(d['f'] @ d['we'].T + d['be'] + d['g'] @ d['wp'].T + d['bp'], 0)
runs = {{run: np.load('{0}/%s/y.npy' % run) for run in ('1on', '1off', '3on', '3off', '4on', '4off')}}
outputs['same'] = np.array([float(runs[n + 'on'].tobytes() == runs[n + 'off'].tobytes()) for n in '134'], dtype=np.float32)
outputs['worst'] = np.array([float((np.abs(run - want) / np.maximum(np.abs(want), 1)).max()) for run in runs.values()], dtype=np.float32)
)",
                                                             dumps.string(), c.halfWeights ? "True" : "False"),
                                                 arrays);
        // Each entry sets the fused run against the plain one at the same thread count, bit for
        // bit; a tolerance would hide a product summed in another order.
        EXPECT_EQ(compared.at("same").values, std::vector<float>(3, 1.0f)) << "fused against the ops one by one on 1, 3 and 4 threads";
        for (float worst : compared.at("worst").values) EXPECT_LT(worst, 1e-5);
    }
}

// Linears of one input as one op, large enough that their products' blocks spread over the
// threads, one row (a decoder's step) and many: on 1, 3 and 4 threads the bits of the ops one
// by one, and numpy's values in float64 to 1e-5.
TEST_F(MilFusion, LinearsOfOneInputGiveTheBitsOfTheOpsOneByOneOnAnyNumberOfThreads) {
    // Sizes shared by the three linears: they read one input and give one shape, without which
    // they would not all join the same op.
    struct Case {
        std::int64_t rows, inputs, outputs;
    };
    // One row, where a product can be divided only along its outputs or inputs, and 70 rows, where
    // the rows can be divided too.
    const std::vector<Case> cases{{1, 512, 512}, {70, 256, 200}};
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(fmt::format("{} rows, {} inputs to {}", c.rows, c.inputs, c.outputs));
        std::map<std::string, miltest::Array> arrays = {{"x", miltest::randomArray({c.rows, c.inputs}, 141 + k)}};
        // The second letter's character code enters the seed, so the three matrices differ: at k =
        // 0 and in ASCII, wq gets 151 + 113 = 264, wk 258 and wv 269. Were they equal, an op that
        // mixed up its outputs could still pass.
        for (const char* name : {"wq", "wk", "wv"}) arrays[name] = miltest::randomArray({c.outputs, c.inputs}, 151 + k + name[1], -0.05f, 0.05f);
        // There is no bk: the linear named k has no bias, so the op has to handle members with and
        // without one. The seeds, 274 and 279 at k = 0, keep clear of those of the weights.
        for (const char* name : {"bq", "bv"}) arrays[name] = miltest::randomArray({c.outputs}, 161 + k + name[1]);
        miltest::BlobFileWriter blobs;
        // As in the conv test: the shape gives the type, and the values go to the blob file. It
        // has to run for all five constants before bytes() is read.
        const auto literal = [&](const std::string& name) {
            std::string dims;
            for (auto size : arrays.at(name).shape) dims += (dims.empty() ? "" : ", ") + std::to_string(size);
            return miltest::blobLiteral(fmt::format("tensor<fp32, [{}]>", dims), blobs.addFloats(MilDataType::fp32, arrays.at(name).values));
        };
        const std::string out = fmt::format("tensor<fp32, [{}, {}]>", c.rows, c.outputs);
        miltest::ProgramBuilder program("ios17");
        // The three results are returned and nothing in the program reads them. A relu after one
        // of them would fuse with that linear and take it out of the group, as a row of the table
        // shows.
        program.input(fmt::format("tensor<fp32, [{}, {}]>", c.rows, c.inputs), "x")
            .op(fmt::format("{} q = linear(x = x, weight = {}, bias = {})", out, literal("wq"), literal("bq")))
            .op(fmt::format("{} k = linear(x = x, weight = {})", out, literal("wk")))
            .op(fmt::format("{} v = linear(x = x, weight = {}, bias = {})", out, literal("wv"), literal("bv")))
            .output("q")
            .output("k")
            .output("v");
        const auto bundle = folder / fmt::format("Attention{}.mlmodelc", k);
        miltest::writeAndLoad(bundle, program, miltest::describeProgram(program.program()), blobs.bytes());
        // One name without a plus: the node stands for three ops side by side, with three outputs,
        // rather than for a chain.
        EXPECT_EQ(miltest::rewrittenOps(bundle), std::vector<std::string>{"linear_group"});
        // Numbered by case for the same reason as above: the runs of both cases have the same
        // names, and so do their output files.
        const auto inputs = folder / fmt::format("inputs{}", k), dumps = folder / fmt::format("dumps{}", k);
        std::filesystem::create_directories(inputs);
        miltest::runPython(fmt::format("np.save('{0}/x.npy', inputs['x'])\n", inputs.string()), arrays);
        const std::vector<std::pair<std::string, std::string>> runs{{"1", "on"}, {"1", "off"}, {"3", "on"}, {"3", "off"}, {"4", "on"}, {"4", "off"}};
        ASSERT_NO_FATAL_FAILURE(miltest::runInspectorWith(bundle, inputs, runs, dumps));
        // Here each run is set against 1off, the plain ops on one thread, so the bits must also
        // agree between thread counts, which the other two tests do not ask. A run counts as the
        // same only if q, k and v all match, and its worst error is the largest over the three.
        const auto compared = miltest::runPython(fmt::format(R"(
d = {{k: v.astype(np.float64) for k, v in inputs.items()}}
want = {{'q': d['x'] @ d['wq'].T + d['bq'], 'k': d['x'] @ d['wk'].T, 'v': d['x'] @ d['wv'].T + d['bv']}}
names = ('1on', '1off', '3on', '3off', '4on', '4off')
runs = {{run: {{o: np.load('{0}/%s/%s.npy' % (run, o)) for o in want}} for run in names}}
outputs['same'] = np.array([float(all(runs[run][o].tobytes() == runs['1off'][o].tobytes() for o in want)) for run in names], dtype=np.float32)
outputs['worst'] = np.array([float(max((np.abs(runs[run][o] - want[o]) / np.maximum(np.abs(want[o]), 1)).max() for o in want)) for run in names],
                            dtype=np.float32)
)",
                                                             dumps.string()),
                                                 arrays);
        // Six entries, one for each run. The one for 1off compares that run with itself and is 1
        // by construction.
        EXPECT_EQ(compared.at("same").values, std::vector<float>(6, 1.0f)) << "each run against the ops one by one on one thread";
        for (float worst : compared.at("worst").values) EXPECT_LT(worst, 1e-5);
    }
}

// A rewrite that makes a shape slower is not applied to it. The pass here makes relu's
// output pass through forty products by one and then scales it by 1 + 2^-8, so which form
// ran shows in the values: on 4M elements the rewritten form is many times slower, and
// after the trials the shape runs without the passes; 64 elements run in microseconds,
// too short to time, and keep the rewritten form.
TEST(MilPassGuard, AShapeThePassesSlowDownRunsWithoutThem) {
    // This test does not use the fixture, so it registers the backend and makes its folder itself.
    registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    // The pass is set for the whole process, not for one model, so it goes in before the models
    // are loaded and is taken out at the end. The checks in between are EXPECT, which carries on
    // after a mismatch; an ASSERT would return early and leave the pass in place for later tests.
    setExtraGraphPass([](MilGraph& graph) {
        auto& nodes = graph.body.nodes;
        const auto found = std::find_if(nodes.begin(), nodes.end(), [](const GraphNode& node) { return node.op->name == "relu"; });
        // A graph without a relu is left as it is.
        if (found == nodes.end()) return;
        const OpDefinition& mul = *OpRegistry::builtIn().find("mul");
        // A copy, as it serves as the pattern for the products and the node in the graph is erased
        // below.
        const GraphNode relu = *found;
        // The last product will write this same value, so whatever reads or returns the relu's
        // output needs no change.
        const int output = relu.outputs[0];
        // Copied rather than referenced, so that it holds while new values are added to the graph.
        const ValueType type = graph.value(output).type;
        auto scalar = [&](float value) {
            auto data = ConstantData::make(MilDataType::fp32, Dims{});
            *static_cast<float*>(data->mutableData()) = value;
            // Empty Dims make a rank 0 constant, which broadcasts over any shape. The name takes
            // the current count of values, which grows with each one added, so the two constants
            // get different names.
            return addConstantValue(graph, std::move(data), fmt::format("c{}", graph.values.size()));
        };
        // Multiplying by one leaves the bits as they are and costs time alone; 1 + 2^-8 =
        // 1.00390625 is exact in a float and changes each positive value.
        const int one = scalar(1.0f), scale = scalar(1.0f + 0x1p-8f);
        std::vector<GraphNode> chain;
        int last = addNodeValue(graph, type, "r0");
        chain.push_back(relu);
        // The relu in the chain writes r0 in place of the graph's output, which is left for the
        // last product.
        chain.back().outputs = {last};
        // Runs 41 times. For k = 0 to 39 it multiplies by one, reading r0 and writing r1 at first,
        // reading r39 and writing r40 at the end; at k = 40 it reads r40, multiplies by the scale
        // and writes the original output.
        for (int k = 0; k <= 40; ++k) {
            const int next = k == 40 ? output : addNodeValue(graph, type, fmt::format("r{}", k + 1));
            GraphNode product = nodeLike(mul, relu, {next});
            bindValue(product, "x", last);
            bindValue(product, "y", k == 40 ? scale : one);
            chain.push_back(std::move(product));
            last = next;
        }
        // erase returns the position after the relu, and inserting there puts the chain where the
        // relu was: after the node that makes its input and before those that read its output. The
        // iterator is still good here because the nodes were not touched while the chain was
        // built.
        const auto at = nodes.erase(found);
        nodes.insert(at, chain.begin(), chain.end());
    });
    struct Case {
        std::int64_t size;
        // Which form the shape is expected to run once its trials are over: the plain relu if
        // true, the rewritten chain if false.
        bool plainAfterTrials;
    };
    // 1 << 22 is 4194304 elements. The small shape is the counterpart: it shows that the guard
    // does not drop a rewrite it has no usable timing for.
    for (const Case& c : {Case{64, false}, Case{std::int64_t{1} << 22, true}}) {
        SCOPED_TRACE(c.size);
        miltest::ProgramBuilder program;
        const std::string type = fmt::format("tensor<fp32, [1, {}]>", c.size);
        program.input(type, "x").op(type + " y = relu(x = x)").output("y");
        // One model serves all the predictions of a size, since the trials build up from one
        // prediction to the next.
        auto model = miltest::writeAndLoad(folder / fmt::format("Relu{}.mlmodelc", c.size), program);
        const auto x = miltest::randomArray({1, c.size}, 3);
        // Both forms from one relu. The factor is an np.float32, so numpy rounds the product once
        // to a float, as the model does, and the two can be compared exactly. Zeros are the same
        // in both forms; the positive elements tell them apart.
        const auto expected = miltest::runPython("r = np.maximum(inputs['x'], 0)\noutputs['plain'] = r\noutputs['rewritten'] = r * np.float32(1 + 2**-8)", {{"x", x}});
        const DictionaryFeatureProvider inputs({{"x", miltest::multiArray(x)}});
        // Exact equality, as a tolerance wide enough to span a factor of 1.0039 would accept
        // either form. The sizes are compared first because std::equal with three iterators takes
        // the second range to be at least as long as the first.
        auto matches = [&](const std::vector<float>& values, const char* form) {
            const auto& wanted = expected.at(form).values;
            return values.size() == wanted.size() && std::equal(values.begin(), values.end(), wanted.begin());
        };
        // Both sizes start with the rewritten form, before there is any timing to judge it by.
        EXPECT_TRUE(matches(readFloats(*model.prediction(inputs).requiredFeature("y")), "rewritten")) << "the first prediction";
        // Both forms' trials (each form's runs on its plan's own trials included), then the
        // shape's choice.
        for (std::size_t run = 1; run < PassGuard::mostRuns; ++run) model.prediction(inputs);
        // Two predictions rather than one, to see that the choice holds after it was made.
        for (int run = 0; run < 2; ++run) {
            const auto values = readFloats(*model.prediction(inputs).requiredFeature("y"));
            EXPECT_TRUE(matches(values, c.plainAfterTrials ? "plain" : "rewritten"));
        }
    }
    // An empty function takes the pass out again, so that models loaded later in this process are
    // not rewritten by it.
    setExtraGraphPass({});
}

}  // namespace
}  // namespace platform::mil
