// The graph's layout pass on programs shaped for accelerators: 1×1 convs over [B, C, 1, S]
// data that transposes made of channel-last rows run as linear layers over the rows, the
// transposes and reshapes around them cancel, elementwise ops move ahead of them, and a
// matmul reads a transposed operand through its flag. Each case runs the ops the table
// names and gives what the program gives as printed (to 1e-5) and what numpy computes;
// convs over data laid out so from the start, wider kernels, and values read twice stay.

#include <gtest/gtest.h>

#include "platform/ml/mil/support/mil-passes.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

// Tail of the argument list for the 2-D convs in the table. It has no leading comma and no closing
// parenthesis, so the text before it must end in ", " and the text after it must supply ")".
// Two-element strides and dilations fit only rank-4 data with a [out, in, 1, 1] weight; the 1-D
// cases spell out one-element lists instead. With stride 1 and no padding a length of 10 gives (10
// - 1) / 1 + 1 = 10 positions, and one group lets each output channel read every input channel, so
// the conv equals a matrix product over the rows.
constexpr const char* conv1x1 = "strides = tensor<int32, [2]>([1, 1]), pad_type = string(\"valid\"), dilations = tensor<int32, [2]>([1, 1]), groups = int32(1)";

// A row holds, in order, its name, the inputs and the weights with their shapes, the statements,
// the outputs, the numpy reference and the ops expected to run; two rows add a trailing true.
// Statements refer to weights as @name, while the numpy text uses the bare name. An expected entry
// such as "linear+relu" is one op that also carries out the activation. In the first row x [2, 10,
// 24] times the transposed w1 [24, 16] gives [2, 10, 16], b1 broadcasts over the last axis, and w2
// keeps the shape, so seven statements come down to two ops.
std::vector<miltest::RewriteCase> layoutCases() {
    // Rows that must change sit beside near misses that must not, so a condition loosened in the
    // pass shows up as a changed op list. In the grouped row outputs 4 to 7 read only channels 4
    // to 7, which one full product over the rows would not respect. Where b is [1, 16, 1, 1] its
    // channel axis has to move last, and sub takes the conv as its second operand, so swapped
    // operands would flip the sign before relu. For composed transposes, [0, 2, 1] followed by [2,
    // 1, 0] picks x's axes 1, 2, 0, turning [2, 3, 4] into [3, 4, 2].
    return {
        {"a [B, C, 1, S] block between channel-last rows",
         {{"x", {2, 10, 24}}},
         {{"w1", {16, 24, 1, 1}}, {"b1", {16}}, {"w2", {16, 16, 1, 1}}},
         {"tensor<fp32, [2, 24, 10]> t = transpose(x = x, perm = tensor<int32, [3]>([0, 2, 1]))",
          "tensor<fp32, [2, 24, 1, 10]> e = expand_dims(x = t, axes = tensor<int32, [1]>([2]))",
          std::string("tensor<fp32, [2, 16, 1, 10]> c1 = conv(x = e, weight = @w1, bias = @b1, ") + conv1x1 + ")",
          "tensor<fp32, [2, 16, 1, 10]> r = relu(x = c1)", std::string("tensor<fp32, [2, 16, 1, 10]> c2 = conv(x = r, weight = @w2, ") + conv1x1 + ")",
          "tensor<fp32, [2, 16, 10]> q = squeeze(x = c2, axes = tensor<int32, [1]>([2]))",
          "tensor<fp32, [2, 10, 16]> y = transpose(x = q, perm = tensor<int32, [3]>([0, 2, 1]))"},
         {"y"},
         "outputs['y'] = np.maximum(x @ w1[:, :, 0, 0].T + b1, 0) @ w2[:, :, 0, 0].T",
         {"linear+relu", "linear"}},
        {"a bias added per channel of [B, C, 1, S] moves with the elementwise ops",
         {{"x", {2, 10, 24}}},
         {{"w", {16, 24, 1, 1}}, {"b", {1, 16, 1, 1}}},
         {"tensor<fp32, [2, 24, 10]> t = transpose(x = x, perm = tensor<int32, [3]>([0, 2, 1]))",
          "tensor<fp32, [2, 24, 1, 10]> e = expand_dims(x = t, axes = tensor<int32, [1]>([2]))",
          std::string("tensor<fp32, [2, 16, 1, 10]> c = conv(x = e, weight = @w, ") + conv1x1 + ")",
          "tensor<fp32, [2, 16, 1, 10]> a = sub(x = @b, y = c)", "tensor<fp32, [2, 16, 1, 10]> r = relu(x = a)",
          "tensor<fp32, [2, 16, 10]> q = squeeze(x = r, axes = tensor<int32, [1]>([2]))",
          "tensor<fp32, [2, 10, 16]> y = transpose(x = q, perm = tensor<int32, [3]>([0, 2, 1]))"},
         {"y"},
         "outputs['y'] = np.maximum(b.reshape(16) - x @ w[:, :, 0, 0].T, 0)",
         {"linear+sub+relu"}},
        {"a widening 1x1 conv whose output the transposes after it give back",
         {{"x", {3, 7, 8}}},
         {{"w", {20, 8, 1, 1}}},
         {"tensor<fp32, [3, 8, 7]> t = transpose(x = x, perm = tensor<int32, [3]>([0, 2, 1]))",
          "tensor<fp32, [3, 8, 1, 7]> e = expand_dims(x = t, axes = tensor<int32, [1]>([2]))",
          std::string("tensor<fp32, [3, 20, 1, 7]> c = conv(x = e, weight = @w, ") + conv1x1 + ")",
          "tensor<fp32, [3, 20, 1, 7]> g = sigmoid(x = c)", "tensor<fp32, [3, 20, 7]> q = squeeze(x = g, axes = tensor<int32, [1]>([2]))",
          "tensor<fp32, [3, 7, 20]> y = transpose(x = q, perm = tensor<int32, [3]>([0, 2, 1]))"},
         {"y"},
         "outputs['y'] = 1 / (1 + np.exp(-(x @ w[:, :, 0, 0].T)))",
         {"linear+sigmoid"}},
        {"a widening 1x1 conv read by ops other than layout ones stays",
         {{"x", {1, 9, 8}}},
         {{"w", {16, 8, 1}}},
         {"tensor<fp32, [1, 8, 9]> t = transpose(x = x, perm = tensor<int32, [3]>([0, 2, 1]))",
          "tensor<fp32, [1, 16, 9]> c = conv(x = t, weight = @w, strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
          "dilations = tensor<int32, [1]>([1]), groups = int32(1))",
          "tensor<fp32, [1, 8, 9]> a, tensor<fp32, [1, 8, 9]> b = split(x = c, num_splits = int32(2), axis = int32(1))",
          "tensor<fp32, [1, 8, 9]> y = add(x = a, y = b)"},
         {"y"},
         "c = np.einsum('oc,nct->not', w[:, :, 0], x.transpose(0, 2, 1))\noutputs['y'] = c[:, :8] + c[:, 8:]",
         {"conv", "split", "add"}},
        {"1-D pointwise convs read the rows a transpose gave them and write the rows a transpose takes",
         {{"x", {2, 9, 8}}},
         {{"w1", {12, 8, 1}}, {"b1", {12}}, {"w2", {8, 12, 1}}, {"b2", {8}}},
         {"tensor<fp32, [2, 8, 9]> t = transpose(x = x, perm = tensor<int32, [3]>([0, 2, 1]))",
          "tensor<fp32, [2, 12, 9]> c1 = conv(x = t, weight = @w1, bias = @b1, strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
          "dilations = tensor<int32, [1]>([1]), groups = int32(1))",
          "tensor<fp32, [2, 12, 9]> g = sigmoid(x = c1)",
          "tensor<fp32, [2, 8, 9]> c2 = conv(x = g, weight = @w2, bias = @b2, strides = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), "
          "pad = tensor<int32, [2]>([0, 0]), dilations = tensor<int32, [1]>([1]), groups = int32(1))",
          "tensor<fp32, [2, 9, 8]> r = transpose(x = c2, perm = tensor<int32, [3]>([0, 2, 1]))", "tensor<fp32, [2, 9, 8]> y = add(x = x, y = r)"},
         {"y"},
         "g = 1 / (1 + np.exp(-(x @ w1[:, :, 0].T + b1)))\noutputs['y'] = x + g @ w2[:, :, 0].T + b2",
         {"conv+sigmoid", "conv+add"},
         true},
        {"widening pointwise convs from rows and to rows, shared out by blocks of channels, the last one short",
         {{"x", {2, 40, 16}}, {"z", {2, 40, 150}}},
         {{"w1", {130, 16, 1}}, {"b1", {130}}, {"w2", {150, 130, 1}}, {"b2", {150}}},
         {"tensor<fp32, [2, 16, 40]> t = transpose(x = x, perm = tensor<int32, [3]>([0, 2, 1]))",
          "tensor<fp32, [2, 130, 40]> c1 = conv(x = t, weight = @w1, bias = @b1, strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
          "dilations = tensor<int32, [1]>([1]), groups = int32(1))",
          "tensor<fp32, [2, 130, 40]> g = sigmoid(x = c1)",
          "tensor<fp32, [2, 150, 40]> c2 = conv(x = g, weight = @w2, bias = @b2, strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
          "dilations = tensor<int32, [1]>([1]), groups = int32(1))",
          "tensor<fp32, [2, 40, 150]> r = transpose(x = c2, perm = tensor<int32, [3]>([0, 2, 1]))", "tensor<fp32, [2, 40, 150]> y = add(x = z, y = r)"},
         {"y"},
         "g = 1 / (1 + np.exp(-(x @ w1[:, :, 0].T + b1)))\noutputs['y'] = z + g @ w2[:, :, 0].T + b2",
         {"conv+sigmoid", "conv+add"},
         true},
        {"a pointwise conv of two groups keeps its transposes",
         {{"x", {1, 7, 8}}},
         {{"w", {8, 4, 1}}},
         {"tensor<fp32, [1, 8, 7]> t = transpose(x = x, perm = tensor<int32, [3]>([0, 2, 1]))",
          "tensor<fp32, [1, 8, 7]> c = conv(x = t, weight = @w, strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
          "dilations = tensor<int32, [1]>([1]), groups = int32(2))",
          "tensor<fp32, [1, 8, 7]> s = sigmoid(x = c)", "tensor<fp32, [1, 7, 8]> y = transpose(x = s, perm = tensor<int32, [3]>([0, 2, 1]))"},
         {"y"},
         "g = [x[:, :, 4 * k:4 * k + 4] @ w[4 * k:4 * k + 4, :, 0].T for k in range(2)]\noutputs['y'] = 1 / (1 + np.exp(-np.concatenate(g, -1)))",
         {"transpose", "conv+sigmoid", "transpose"}},
        {"a transposed key read through the product's flag",
         {{"q", {2, 5, 8}}, {"k", {2, 7, 8}}},
         {},
         {"tensor<fp32, [2, 8, 7]> kt = transpose(x = k, perm = tensor<int32, [3]>([0, 2, 1]))",
          "tensor<fp32, [2, 5, 7]> y = matmul(x = q, y = kt, transpose_x = bool(false), transpose_y = bool(false))"},
         {"y"},
         "outputs['y'] = q @ k.transpose(0, 2, 1)",
         {"matmul"}},
        {"two transposes that undo each other around an activation",
         {{"x", {3, 4, 5}}},
         {},
         {"tensor<fp32, [4, 3, 5]> a = transpose(x = x, perm = tensor<int32, [3]>([1, 0, 2]))",
          "tensor<fp32, [3, 4, 5]> b = transpose(x = a, perm = tensor<int32, [3]>([1, 0, 2]))", "tensor<fp32, [3, 4, 5]> y = tanh(x = b)"},
         {"y"},
         "outputs['y'] = np.tanh(x)",
         {"tanh"}},
        {"two transposes composed into one",
         {{"x", {2, 3, 4}}},
         {},
         {"tensor<fp32, [2, 4, 3]> a = transpose(x = x, perm = tensor<int32, [3]>([0, 2, 1]))",
          "tensor<fp32, [3, 4, 2]> y = transpose(x = a, perm = tensor<int32, [3]>([2, 1, 0]))"},
         {"y"},
         "outputs['y'] = x.transpose(1, 2, 0)",
         {"transpose"}},
        {"a 1x1 conv over data in [B, C, 1, S] from the start stays a conv",
         {{"x", {1, 16, 1, 10}}},
         {{"w", {8, 16, 1, 1}}},
         {std::string("tensor<fp32, [1, 8, 1, 10]> y = conv(x = x, weight = @w, ") + conv1x1 + ")"},
         {"y"},
         "outputs['y'] = np.einsum('oc,ncht->noht', w[:, :, 0, 0], x)",
         {"conv"}},
        {"a conv of kernel 3 after the same transpose stays",
         {{"x", {1, 10, 16}}},
         {{"w", {8, 16, 3}}},
         {"tensor<fp32, [1, 16, 10]> t = transpose(x = x, perm = tensor<int32, [3]>([0, 2, 1]))",
          "tensor<fp32, [1, 8, 10]> y = conv(x = t, weight = @w, strides = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), "
          "pad = tensor<int32, [2]>([1, 1]), dilations = tensor<int32, [1]>([1]), groups = int32(1))"},
         {"y"},
         "c = np.pad(x.transpose(0, 2, 1), ((0, 0), (0, 0), (1, 1)))\n"
         "outputs['y'] = sum(np.einsum('oc,nct->not', w[:, :, j], c[:, :, j:j + 10]) for j in range(3))",
         {"transpose", "conv"}},
        {"the transposed rows also returned keep their transpose and the conv",
         {{"x", {2, 6, 4}}},
         {{"w", {5, 4, 1, 1}}},
         {"tensor<fp32, [2, 4, 6]> t = transpose(x = x, perm = tensor<int32, [3]>([0, 2, 1]))",
          "tensor<fp32, [2, 4, 1, 6]> e = expand_dims(x = t, axes = tensor<int32, [1]>([2]))",
          std::string("tensor<fp32, [2, 5, 1, 6]> y = conv(x = e, weight = @w, ") + conv1x1 + ")"},
         {"y", "t"},
         "outputs['t'] = x.transpose(0, 2, 1)\noutputs['y'] = (x @ w[:, :, 0, 0].T).transpose(0, 2, 1)[:, :, None, :]",
         {"transpose", "expand_dims", "conv"}},
    };
}

// Both halves of a row's expectation are needed. A pass that did nothing would still give the
// right numbers, so only the op list shows that the layout ops went away; a pass that moved an
// activation or bias onto the wrong axis could still list the right ops, so only the values expose
// it. A new layout pattern needs just another row in the table, with its printed types, numpy text
// and op list kept in agreement, and no change here.
TEST(MilLayout, AcceleratorLayoutsRunAsRowsAndKeepTheirValues) {
    // This is a plain TEST without a fixture, so nothing else in it registers the backend, and the
    // call has to come before the cases are run. Other tests of the backend make the same call in
    // their own setup rather than relying on this one, which lets each test run alone under a
    // filter.
    registerMilProgramBackend();
    // Held as a local so that it outlives the call below, which is given only its path. Passing
    // the path of a temporary created inside a helper would leave the cases working with a folder
    // whose owner is already gone.
    testsupport::TemporaryFolder folder;
    // The table is built afresh for this call and destroyed when the statement ends, so references
    // into it must not be kept past that point. All rows share the one folder, so whatever is
    // written there for one row has to be kept apart from the files of the others.
    miltest::expectRewriteCases(folder.path(), layoutCases());
}

}  // namespace
}  // namespace platform::mil
