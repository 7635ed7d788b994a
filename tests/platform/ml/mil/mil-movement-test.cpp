// The data-movement ops against numpy: reshaping, transposing, slicing, padding, gathering,
// tiling and the generated tensors, on ranks 1 to 5, each case run end to end as a bundle
// through Model and compared exactly. Then the relative-position shift of a conformer,
// parameters computed while a prediction runs, and gather indices outside their axis.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-plan.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

using miltest::CaseInput;
using MovementCase = miltest::OpCase;

// Gives the list as MIL literal text, which the op strings below splice in where an op takes a
// constant list such as a shape, a permutation or a set of bounds.
std::string ints(const std::vector<int>& values) { return miltest::intsLiteral(values); }
// The same for masks. One entry belongs to each axis of x, so a mask must be as long as the begin
// and end lists beside it.
std::string bools(const std::vector<bool>& values) { return miltest::boolsLiteral(values); }

// Each case lists, in order, a name, the inputs, the op lines whose results are compared, one
// numpy expression per result, and optionally the opset and op lines that run first. Expressions
// pair with results by position, not with lines: a split line declares two results, so the four
// lines of "split and stack" need six expressions. Every expected value has to be a single
// expression, which is why slice_update builds a tuple of a copy, an in-place assignment and the
// copy again, and picks element 2.
std::vector<MovementCase> movementCases() {
    // The digit in each of these names is the rank, and a case reuses them wherever the exact
    // shape doesn't matter. Inputs used as indices are written out with a dtype and values
    // instead, because each value has to stay inside the axis it selects from: j = {3, 0, 1} picks
    // from the axis of size 4 in a3.
    const CaseInput a1{"a1", {7}}, a2{"a2", {5, 6}}, a3{"a3", {3, 4, 5}}, a4{"a4", {2, 3, 4, 5}}, a5{"a5", {2, 1, 3, 2, 4}};
    // The types in the op lines are worked out by hand and must agree with the parameters. For
    // reshape with shape {1, 0, -1, 0} on [3, 4, 5], the zeros take 5 and 3 from the right and the
    // -1 becomes 60 / (1 * 3 * 5) = 4. Pad amounts come in before and after pairs for the last
    // axes only: {1, 2, 2, 1} on [3, 4, 5] leaves axis 0 alone and gives 4 + 3 = 7 and 5 + 3 = 8.
    // Scalars are hexadecimal floats, so 0x1.8p+0 is the 1.5 in the numpy expression.
    std::vector<MovementCase> cases = {
        {"reshape",
         {a3, a5},
         {"tensor<fp32, [4, 15]> r1 = reshape(x = a3, shape = " + ints({4, -1}) + ")",
          "tensor<fp32, [60]> r2 = reshape(x = a3, shape = " + ints({60}) + ")",
          // From ios17 a 0 copies the size of x it is aligned with from the right.
          "tensor<fp32, [1, 3, 4, 5]> r3 = reshape(x = a3, shape = " + ints({1, 0, -1, 0}) + ")",
          "tensor<fp32, [6, 8]> r4 = reshape(x = a5, shape = " + ints({6, 8}) + ")",
          "tensor<fp32, [3, 4, 5]> r5 = reshape(x = t, shape = " + ints({3, 4, 5}) + ")"},
         {"a3.reshape(4, 15)", "a3.reshape(60)", "a3.reshape(1, 3, 4, 5)", "a5.reshape(6, 8)", "np.maximum(a3.reshape(3, 20), 0).reshape(3, 4, 5)"},
         "ios18",
         {"tensor<fp32, [2, 1, 3, 2, 4]> ee = exp(x = a5)", "tensor<fp32, [3, 20]> flat = reshape(x = a3, shape = " + ints({3, 20}) + ")",
          "tensor<fp32, [3, 20]> t = relu(x = flat)"}},
        {"reshape before ios17",
         {a3},
         {"tensor<fp32, [3, 4, 5]> r = reshape(x = a3, shape = " + ints({0, -1, 5}) + ")"},
         {"a3.reshape(3, 4, 5)"},
         "ios16"},
        {"transpose",
         {a1, a2, a3, CaseInput{"b", {2, 3, 40, 50}}, a5},
         {"tensor<fp32, [7]> t1 = transpose(x = a1, perm = " + ints({0}) + ")", "tensor<fp32, [6, 5]> t2 = transpose(x = a2, perm = " + ints({1, 0}) + ")",
          "tensor<fp32, [5, 3, 4]> t3 = transpose(x = a3, perm = " + ints({2, 0, 1}) + ")",
          "tensor<fp32, [2, 3, 50, 40]> t4 = transpose(x = b, perm = " + ints({0, 1, 3, 2}) + ")",
          "tensor<fp32, [50, 3, 2, 40]> t5 = transpose(x = b, perm = " + ints({3, 1, 0, 2}) + ")",
          "tensor<fp32, [4, 3, 2, 2, 1]> t6 = transpose(x = a5, perm = " + ints({4, 2, 0, 3, 1}) + ")"},
         {"a1", "a2.T", "a3.transpose(2, 0, 1)", "b.transpose(0, 1, 3, 2)", "b.transpose(3, 1, 0, 2)", "a5.transpose(4, 2, 0, 3, 1)"}},
        {"transpose of bools",
         {a3},
         {"tensor<bool, [5, 4, 3]> t = transpose(x = p, perm = " + ints({2, 1, 0}) + ")"},
         {"(a3 > 0).transpose(2, 1, 0)"},
         "ios18",
         {"tensor<bool, [3, 4, 5]> p = greater(x = a3, y = fp32(0x0p+0))"}},
        {"expand_dims, squeeze, flatten2d and identity",
         {a3, CaseInput{"s", {2, 1, 3, 1}}, a4},
         {"tensor<fp32, [1, 3, 4, 5, 1]> e1 = expand_dims(x = a3, axes = " + ints({0, -1}) + ")",
          "tensor<fp32, [3, 4, 1, 5]> e2 = expand_dims(x = a3, axes = " + ints({2}) + ")",
          "tensor<fp32, [2, 3, 1]> q1 = squeeze(x = s, axes = " + ints({1}) + ")", "tensor<fp32, [2, 3]> q2 = squeeze(x = s)",
          "tensor<fp32, [6, 20]> f1 = flatten2d(x = a4, axis = int32(2))", "tensor<fp32, [24, 5]> f2 = flatten2d(x = a4, axis = int32(-1))",
          "tensor<fp32, [1, 120]> f3 = flatten2d(x = a4, axis = int32(0))", "tensor<fp32, [3, 4, 5]> i = identity(x = a3)"},
         {"a3[None, :, :, :, None]", "a3[:, :, None, :]", "s.squeeze(1)", "s.squeeze()", "a4.reshape(6, 20)", "a4.reshape(24, 5)", "a4.reshape(1, 120)", "a3"}},
        {"concat",
         {CaseInput{"a", {2, 3}}, CaseInput{"b", {2, 5}}, CaseInput{"c", {2, 3, 4, 1}}, CaseInput{"d", {2, 3, 4, 2}}, a1},
         {"tensor<fp32, [2, 11]> c1 = concat(values = (a, b, a), axis = int32(1), interleave = bool(false))",
          "tensor<fp32, [2, 3, 4, 3]> c2 = concat(values = (c, d), axis = int32(-1), interleave = bool(false))",
          "tensor<fp32, [4, 3]> c3 = concat(values = (a, a), axis = int32(0), interleave = bool(false))",
          "tensor<fp32, [2, 6]> c4 = concat(values = (a, r), axis = int32(1), interleave = bool(true))",
          "tensor<fp32, [14]> c5 = concat(values = (a1, a1), axis = int32(0), interleave = bool(false))"},
         {"np.concatenate([a, b, a], 1)", "np.concatenate([c, d], -1)", "np.concatenate([a, a], 0)", "np.stack([a, np.maximum(a, 0)], 2).reshape(2, 6)",
          "np.concatenate([a1, a1])"},
         "ios18",
         {"tensor<fp32, [2, 3]> r = relu(x = a)"}},
        {"split and stack",
         {CaseInput{"a", {2, 4, 3}}, a5, CaseInput{"b", {2, 3}}},
         {"tensor<fp32, [2, 2, 3]> s1, tensor<fp32, [2, 2, 3]> s2 = split(x = a, num_splits = int32(2), axis = int32(1))",
          "tensor<fp32, [2, 1, 3, 2, 1]> s3, tensor<fp32, [2, 1, 3, 2, 3]> s4 = split(x = a5, split_sizes = " + ints({1, 3}) + ", axis = int32(-1))",
          "tensor<fp32, [2, 2, 3]> k1 = stack(values = (b, b), axis = int32(0))",
          "tensor<fp32, [2, 3, 3]> k2 = stack(values = (b, r, b), axis = int32(-1))"},
         {"a[:, :2]", "a[:, 2:]", "a5[..., :1]", "a5[..., 1:]", "np.stack([b, b], 0)", "np.stack([b, np.maximum(b, 0), b], -1)"},
         "ios18",
         {"tensor<fp32, [2, 3]> r = relu(x = b)"}},
        {"slice_by_index",
         {a2, a3, a5},
         {"tensor<fp32, [3, 2]> i1 = slice_by_index(x = a2, begin = " + ints({1, -4}) + ", end = " + ints({4, 6}) + ", stride = " + ints({1, 2}) + ")",
          // Open bounds with negative strides walk from the end.
          "tensor<fp32, [5, 2]> i2 = slice_by_index(x = a2, begin = " + ints({0, 4}) + ", end = " + ints({0, 0}) + ", stride = " + ints({-1, -2}) +
              ", begin_mask = " + bools({true, false}) + ", end_mask = " + bools({true, false}) + ")",
          // Bounds beyond the axis clamp; the squeezed axis takes one element and goes.
          "tensor<fp32, [3, 3]> i3 = slice_by_index(x = a3, begin = " + ints({0, 2, -100}) + ", end = " + ints({100, 0, 100}) + ", stride = " +
              ints({1, 1, 2}) + ", squeeze_mask = " + bools({false, true, false}) + ")",
          "tensor<fp32, [2, 1, 2, 2, 2]> i4 = slice_by_index(x = a5, begin = " + ints({0, 0, 1, 1, 3}) + ", end = " + ints({2, 1, 3, 0, 0}) +
              ", stride = " + ints({1, 1, 1, -1, -2}) + ", end_mask = " + bools({false, false, false, true, true}) + ")",
          "tensor<fp32, []> i5 = slice_by_index(x = a2, begin = " + ints({2, -1}) + ", end = " + ints({0, 0}) + ", squeeze_mask = " + bools({true, true}) + ")",
          "tensor<fp32, [0, 6]> i6 = slice_by_index(x = a2, begin = " + ints({3, 0}) + ", end = " + ints({1, 6}) + ")"},
         {"a2[1:4, -4:6:2]", "a2[::-1, 4:0:-2]", "a3[0:100, 2, -100:100:2]", "a5[0:2, 0:1, 1:3, 1::-1, 3::-2]", "a2[2, -1]", "a2[3:1, 0:6]"}},
        // The third update is x's whole extent and dies there, so that the plan may give the
        // output its storage rather than x's.
        {"slice_update",
         {a3, CaseInput{"u", {2, 4, 2}}, a2, CaseInput{"r", {6}}, CaseInput{"w", {5, 6}}},
         {"tensor<fp32, [3, 4, 5]> s1 = slice_update(x = a3, update = u, begin = " + ints({1, 0, 1}) + ", end = " + ints({3, 4, 5}) + ", stride = " +
              ints({1, 1, 2}) + ")",
          "tensor<fp32, [5, 6]> s2 = slice_update(x = a2, update = r, begin = " + ints({2, 0}) + ", end = " + ints({0, 6}) + ", squeeze_mask = " +
              bools({true, false}) + ")",
          "tensor<fp32, [5, 6]> s3 = slice_update(x = a2, update = rw, begin = " + ints({0, 0}) + ", end = " + ints({5, 6}) + ")"},
         {"(y := a3.copy(), y.__setitem__((slice(1, 3), slice(None), slice(1, 5, 2)), u), y)[2]",
          "(y := a2.copy(), y.__setitem__(2, r), y)[2]", "np.maximum(w, 0)"},
         "ios18",
         {"tensor<fp32, [5, 6]> rw = relu(x = w)"}},
        {"slice_by_size and reverse",
         {a3, a5, a2},
         {"tensor<fp32, [2, 4, 3]> z1 = slice_by_size(x = a3, begin = " + ints({1, 0, 2}) + ", size = " + ints({2, -1, 3}) + ")",
          "tensor<fp32, [1, 1, 2, 1, 2]> z2 = slice_by_size(x = a5, begin = " + ints({1, 0, 1, -1, 1}) + ", size = " + ints({1, 1, 2, 1, 2}) + ")",
          "tensor<fp32, [3, 4, 5]> v1 = reverse(x = a3, axes = " + ints({0, -1}) + ")", "tensor<fp32, [5, 6]> v2 = reverse(x = a2)",
          "tensor<fp32, [2, 1, 3, 2, 4]> v3 = reverse(x = a5, axes = " + ints({2}) + ")"},
         {"a3[1:3, :, 2:5]", "a5[1:2, 0:1, 1:3, 1:2, 1:3]", "a3[::-1, :, ::-1]", "a2[::-1, ::-1]", "a5[:, :, ::-1]"}},
        {"pad",
         {CaseInput{"a", {2, 3}}, a3, a4, a1, a5},
         {"tensor<fp32, [2, 6]> p1 = pad(x = a, pad = " + ints({1, 2}) + ", mode = string(\"constant\"), constant_val = fp32(0x1.8p+0))",
          "tensor<fp32, [4, 4, 8]> p2 = pad(x = a3, pad = " + ints({1, 0, 0, 0, 2, 1}) + ", mode = string(\"constant\"), constant_val = fp32(0x0p+0))",
          "tensor<fp32, [3, 7, 8]> p3 = pad(x = a3, pad = " + ints({1, 2, 2, 1}) + ", mode = string(\"reflect\"), constant_val = fp32(0x0p+0))",
          "tensor<fp32, [2, 3, 8, 9]> p4 = pad(x = a4, pad = " + ints({4, 0, 1, 3}) + ", mode = string(\"replicate\"), constant_val = fp32(0x0p+0))",
          "tensor<fp32, [13]> p5 = pad(x = a1, pad = " + ints({6, 0}) + ", mode = string(\"reflect\"), constant_val = fp32(0x0p+0))",
          "tensor<fp32, [2, 1, 5, 2, 5]> p6 = pad(x = a5, pad = " + ints({1, 1, 0, 0, 0, 1}) + ", mode = string(\"constant\"), constant_val = fp32(-0x1p+1))"},
         {"np.pad(a, ((0, 0), (1, 2)), constant_values=1.5)", "np.pad(a3, ((1, 0), (0, 0), (2, 1)))", "np.pad(a3, ((0, 0), (1, 2), (2, 1)), 'reflect')",
          "np.pad(a4, ((0, 0), (0, 0), (4, 0), (1, 3)), 'edge')", "np.pad(a1, (6, 0), 'reflect')",
          "np.pad(a5, ((0, 0), (0, 0), (1, 1), (0, 0), (0, 1)), constant_values=-2)"}},
        {"gather",
         {CaseInput{"a", {5, 3}}, CaseInput{"i", {2, 2}, "int32", {0, 4, 2, 2}}, a3, CaseInput{"j", {3}, "int32", {3, 0, 1}},
          CaseInput{"b", {2, 4, 3}}, CaseInput{"k", {2, 3}, "int32", {0, 3, 3, 1, 2, 0}}, a5, CaseInput{"m", {2}, "int32", {3, 0}}},
         {"tensor<fp32, [2, 2, 3]> g1 = gather(x = a, indices = i, axis = int32(0), batch_dims = int32(0))",
          "tensor<fp32, [3, 3, 5]> g2 = gather(x = a3, indices = j, axis = int32(1), batch_dims = int32(0))",
          "tensor<fp32, [2, 3, 3]> g3 = gather(x = b, indices = k, axis = int32(1), batch_dims = int32(1))",
          "tensor<fp32, [2, 1, 3, 2, 2]> g4 = gather(x = a5, indices = m, axis = int32(-1), batch_dims = int32(0))",
          "tensor<fp32, [3, 4, 2, 2]> g5 = gather(x = a3, indices = i, axis = int32(2), batch_dims = int32(0))"},
         {"np.take(a, i, 0)", "np.take(a3, j, 1)", "np.stack([np.take(b[n], k[n], 0) for n in range(2)])", "np.take(a5, m, -1)", "np.take(a3, i, 2)"}},
        {"gather with negative indices before ios17",
         {CaseInput{"a", {5, 3}}, CaseInput{"i", {3}, "int32", {-1, 0, -5}}},
         {"tensor<fp32, [3, 3]> g = gather(x = a, indices = i, axis = int32(0))"},
         {"np.take(a, i, 0)"},
         "ios16"},
        {"gather_along_axis",
         {CaseInput{"a", {3, 4}}, CaseInput{"i", {3, 2}, "int32", {3, 0, 1, 1, 2, 3}}, a4,
          CaseInput{"j", {2, 3, 4, 2}, "int32", {4, 0, 1, 1, 2, 3, 0, 4, 2, 2, 3, 1, 0, 0, 4, 4, 1, 2, 3, 0, 2, 4, 1, 3,
                                                   0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3}},
          CaseInput{"k", {1, 4}, "int32", {2, 0, 1, 2}}},
         {"tensor<fp32, [3, 2]> t1 = gather_along_axis(x = a, indices = i, axis = int32(1))",
          "tensor<fp32, [2, 3, 4, 2]> t2 = gather_along_axis(x = a4, indices = j, axis = int32(-1))",
          "tensor<fp32, [1, 4]> t3 = gather_along_axis(x = a, indices = k, axis = int32(0))"},
         {"np.take_along_axis(a, i, 1)", "np.take_along_axis(a4, j, -1)", "np.take_along_axis(a, k, 0)"}},
        {"tile",
         {CaseInput{"a", {2, 3}}, a4, a1, CaseInput{"i", {2, 3}, "int32", {1, -2, 3, 4, 5, -6}}},
         {"tensor<fp32, [4, 3]> r1 = tile(x = a, reps = " + ints({2, 1}) + ")", "tensor<fp32, [2, 6, 4, 15]> r2 = tile(x = a4, reps = " + ints({1, 2, 1, 3}) + ")",
          "tensor<fp32, [21]> r3 = tile(x = a1, reps = " + ints({3}) + ")", "tensor<int32, [6, 6]> r4 = tile(x = i, reps = " + ints({3, 2}) + ")"},
         {"np.tile(a, (2, 1))", "np.tile(a4, (1, 2, 1, 3))", "np.tile(a1, 3)", "np.tile(i, (3, 2))"}},
        {"fill, fill_like, range_1d and shape",
         {a4},
         {"tensor<fp32, [2, 3]> f1 = fill(shape = " + ints({2, 3}) + ", value = fp32(0x1.8p+0))",
          "tensor<int32, [4, 1, 2]> f2 = fill(shape = " + ints({4, 1, 2}) + ", value = int32(-7))",
          "tensor<fp32, [2, 3, 4, 5]> f3 = fill_like(ref_tensor = a4, value = fp32(0x1p+1))",
          "tensor<int32, [3]> n1 = range_1d(end = int32(10), start = int32(1), step = int32(3))",
          "tensor<fp32, [12]> n2 = range_1d(end = fp32(0x1p+1), start = fp32(-0x1p+0), step = fp32(0x1p-2))",
          "tensor<int32, [4]> n3 = range_1d(end = int32(-3), start = int32(5), step = int32(-2))", "tensor<int32, [4]> s = shape(x = a4)"},
         {"np.full((2, 3), 1.5)", "np.full((4, 1, 2), -7)", "np.full(a4.shape, 2.0)", "np.arange(1, 10, 3)", "np.arange(-1, 2, 0.25)", "np.arange(5, -3, -2)",
          "np.array(a4.shape)"}},
        {"band_part",
         {CaseInput{"a", {3, 4, 5}}, CaseInput{"b", {6, 4}}, CaseInput{"c", {2, 1, 2, 3, 4}}},
         {"tensor<fp32, [3, 4, 5]> b1 = band_part(x = a, lower = int32(1), upper = int32(0))",
          "tensor<fp32, [6, 4]> b2 = band_part(x = b, lower = int32(-1), upper = int32(1))",
          "tensor<fp32, [6, 4]> b3 = band_part(x = b, lower = int32(2), upper = int32(-1))",
          "tensor<fp32, [2, 1, 2, 3, 4]> b4 = band_part(x = c, lower = int32(0), upper = int32(0))"},
         {"np.triu(np.tril(a, 0), -1)", "np.tril(b, 1)", "np.triu(b, -2)", "np.triu(np.tril(c, 0), 0)"}},
    };
    return cases;
}

// GoogleTest builds a new fixture object for every test, so each test has its own folder and
// bundle names need to be unique only within one test.
class MilMovement : public ::testing::Test {
protected:
    // The backend has to be registered before a test loads a program. This runs ahead of every
    // test, so the registration is repeated when several tests share a process and must tolerate
    // that.
    void SetUp() override { registerMilProgramBackend(); }
    // Holds the bundles a test writes. It is a member so that it outlives the models, which are
    // locals of the test body.
    testsupport::TemporaryFolder folder;
};

// Exact equality is a fair demand here because the compared ops copy or generate values without
// rounding. The relu steps only replace negatives by zero, and the constants and steps, such as
// 1.5 and 0.25, are exact in binary. An op that does rounding arithmetic would not belong in this
// list.
TEST_F(MilMovement, EveryOpAgreesExactlyWithNumpy) { miltest::expectCasesMatch(folder.path(), movementCases()); }

// Why the steps amount to the definition, for T = 5: after the pad a row has 10 entries, and
// dropping the first row of the [10, 5] view removes 5 entries from the front. Entry (i, j) of the
// final [5, 9] view is therefore padded entry 9i + j + 5 = 10i + (5 - i + j), which is column 4 -
// i + j of x once the pad column is taken off. For i = 2, j = 1 that is entry 24, row 2, padded
// column 4, so x[2][3]. The padded column stays within 1 to 9, so no padding zero reaches the
// output.
TEST_F(MilMovement, TheRelativePositionShiftOfAConformerMatchesItsDefinition) {
    // Scores [B, H, T, 2T - 1] over relative positions T - 1 ... -(T - 1) shift into
    // [B, H, T, T]: out[i][j] = x[i][T - 1 - i + j]. The converters write it as a pad, two
    // reshapes and two slices.
    constexpr int batch = 2, heads = 3, frames = 5, relative = 2 * frames - 1;
    miltest::ProgramBuilder program;
    // The pad list has a pair for each of the four axes and adds a single zero before the last
    // one. Each reshape must keep the element count: 5 * 10 = 10 * 5 = 50 before the slice and 9 *
    // 5 = 5 * 9 = 45 after it. The 0 in the first slice's end is ignored because end_mask opens
    // that axis, so rows 1 to 9 remain.
    program.input(fmt::format("tensor<fp32, [{}, {}, {}, {}]>", batch, heads, frames, relative), "x")
        .op(fmt::format("tensor<fp32, [{}, {}, {}, {}]> padded = pad(x = x, pad = {}, mode = string(\"constant\"), constant_val = fp32(0x0p+0))", batch, heads,
                        frames, 2 * frames, ints({0, 0, 0, 0, 0, 0, 1, 0})))
        .op(fmt::format("tensor<fp32, [{}, {}, {}, {}]> tall = reshape(x = padded, shape = {})", batch, heads, 2 * frames, frames,
                        ints({batch, heads, 2 * frames, frames})))
        .op(fmt::format("tensor<fp32, [{}, {}, {}, {}]> dropped = slice_by_index(x = tall, begin = {}, end = {}, end_mask = {})", batch, heads, relative, frames,
                        ints({0, 0, 1, 0}), ints({batch, heads, 0, frames}), bools({false, false, true, false})))
        .op(fmt::format("tensor<fp32, [{}, {}, {}, {}]> back = reshape(x = dropped, shape = {})", batch, heads, frames, relative,
                        ints({batch, heads, frames, relative})))
        .op(fmt::format("tensor<fp32, [{}, {}, {}, {}]> y = slice_by_index(x = back, begin = {}, end = {})", batch, heads, frames, frames, ints({0, 0, 0, 0}),
                        ints({batch, heads, frames, frames})))
        .output("y");
    auto model = miltest::writeAndLoad(folder / "Shift.mlmodelc", program);
    const auto x = miltest::randomArray({batch, heads, frames, relative}, 5);
    // The expected values come from a plain loop over the definition, not from the same pad and
    // reshape trick, so a mistake in the trick can't cancel out. The script reads and writes
    // arrays by name through the inputs and outputs dictionaries.
    const auto expected = miltest::runPython(
        "x = inputs['x']\nT = x.shape[2]\ny = np.empty(x.shape[:3] + (T,), np.float32)\n"
        "for i in range(T):\n    for j in range(T):\n        y[:, :, i, j] = x[:, :, i, T - 1 - i + j]\noutputs['y'] = y\n",
        {{"x", x}});
    const auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}}));
    // Compares the flat values exactly, which holds because every value of y is a copy of one in
    // x.
    EXPECT_EQ(readFloats(*outputs.requiredFeature("y")), expected.at("y").values);
}

// With 6 frames and keep 2, s is {6, 4}, target becomes {6, 2, 2} and end becomes {2, 2, 2}, so y
// is [2, 2, 2] while r counts 0 to 5. The reshape always fits because each row of x has 4 = 2 * 2
// elements.
TEST_F(MilMovement, ParametersComputedFromShapesAndFromDataAreReadWhenThePredictionRuns) {
    // The reshape's shape comes from x's own shape (folded in each length's plan); the
    // slice's end comes from the data of an input, so its output's shape is known only
    // while the prediction runs.
    miltest::ProgramBuilder program;
    // The frame count is gathered twice because the rank of the indices decides the rank of the
    // result. The one-element list gives a [1] tensor that concat can join with {2, 2}, and the
    // scalar index gives the rank 0 value that range_1d takes as its end.
    program.input("tensor<fp32, [?, 4]>", "x")
        .input("tensor<int32, [1]>", "keep")
        .op("tensor<int32, [2]> s = shape(x = x)")
        .op("tensor<int32, [1]> frames = gather(x = s, indices = " + ints({0}) + ", axis = int32(0))")
        .op("tensor<int32, []> count = gather(x = s, indices = int32(0), axis = int32(0))")
        .op("tensor<int32, [3]> target = concat(values = (frames, " + ints({2, 2}) + "), axis = int32(0), interleave = bool(false))")
        .op("tensor<fp32, [?, 2, 2]> cube = reshape(x = x, shape = target)")
        .op("tensor<fp32, [?, 2, 2]> t = transpose(x = cube, perm = " + ints({0, 2, 1}) + ")")
        .op("tensor<int32, [3]> end = concat(values = (keep, " + ints({2, 2}) + "), axis = int32(0), interleave = bool(false))")
        .op("tensor<fp32, [?, 2, 2]> y = slice_by_index(x = t, begin = " + ints({0, 0, 0}) + ", end = end)")
        // range_1d over the frame count: its end is a scalar gathered from the shape.
        .op("tensor<int32, [?]> r = range_1d(end = count, start = int32(0), step = int32(1))")
        .output("y")
        .output("r");
    // The description is derived from the program first and then narrowed, so everything except
    // the constraint on x stays as derived.
    auto description = miltest::describeProgram(program.program());
    // The program leaves the first axis of x open, and this sets the lengths the model accepts, 1
    // to 64. The second axis has equal bounds, which fixes it at 4. The frame counts in the loop
    // below must stay within this range.
    description.topLevel.inputs["x"].multiArrayConstraint = MultiArrayConstraint::ranged({{.lowerBound = 1, .upperBound = 64}, {.lowerBound = 4, .upperBound = 4}});
    // Loaded once, ahead of the loop, so that the same model serves changing lengths and changing
    // values of keep.
    auto model = miltest::writeAndLoad(folder / "Computed.mlmodelc", program, description);
    // The first two pairs share a length but differ in keep, so a slice end remembered from the
    // earlier run would show up as a wrong shape. {9, 9} ends exactly at the axis, and {3, 100}
    // goes past it and must clamp to 3.
    for (const auto& [frames, keep] : std::vector<std::pair<int, int>>{{6, 2}, {6, 5}, {9, 9}, {3, 100}}) {
        SCOPED_TRACE(fmt::format("{} frames, keep {}", frames, keep));
        const auto x = miltest::randomArray({frames, 4}, static_cast<std::uint32_t>(frames));
        // Array holds its values as floats whatever the dtype says, so the integer is converted
        // here. The program declares keep as int32, which is why the dtype is given here and again
        // when the feature is made.
        const miltest::Array keepArray{.shape = {1}, .values = {static_cast<float>(keep)}, .dtype = "int32"};
        // Python's [:k] also clamps a k beyond the end, so it needs no special case for 100. The
        // range is cast to float32 because the results are compared as floats.
        const auto expected = miltest::runPython(
            "x = inputs['x']\nk = int(inputs['keep'][0])\noutputs['y'] = x.reshape(-1, 2, 2).transpose(0, 2, 1)[:k]\n"
            "outputs['r'] = np.arange(x.shape[0]).astype(np.float32)\n",
            {{"x", x}, {"keep", keepArray}});
        const auto outputs = model.prediction(DictionaryFeatureProvider(
            {{"x", miltest::multiArray(x)}, {"keep", miltest::multiArray(keepArray, MultiArrayDataType::int32)}}));
        const auto& y = *outputs.requiredFeature("y");
        // The shape is checked apart from the values because readFloats gives them as a flat list.
        // For 3 frames and keep 100, min gives 3 and the shape must be {3, 2, 2}.
        EXPECT_EQ(y.shape(), (MultiArray::Shape{static_cast<std::size_t>(std::min(frames, keep)), 2, 2}));
        EXPECT_EQ(readFloats(y), expected.at("y").values);
        // r is an int32 output read as floats. Its values stay below 9, so the conversion loses
        // nothing.
        EXPECT_EQ(readFloats(*outputs.requiredFeature("r")), expected.at("r").values);
    }
}

// Indices are inputs, so a bad one can be found only while the prediction runs. The bundle must
// load without complaint, and the error must give both the offending index and the op.
TEST_F(MilMovement, AGatherIndexOutsideItsAxisFailsThePredictionNamingTheOp) {
    struct OutOfRange {
        const char* opset;
        // Floats because Array stores them so. Each list holds exactly one distinct value outside
        // the axis, which leaves no doubt about the index the message must name.
        std::vector<float> indices;
        // Only a part of the error text, looked up as a substring, so wording around it may
        // change.
        const char* message;
    };
    // The opset decides the lower limit. For ios18 the valid indices on an axis of size 5 are 0 to
    // 4, so 5 and -1 are the nearest values outside. For ios16 negatives count from the end, so -5
    // is still valid and -6 is the first to fail. The message must show the index as it was given,
    // -6, and not a value shifted by the axis size.
    for (const auto& [opset, indices, message] : std::vector<OutOfRange>{{"ios18", {0, 5}, "the index 5 lies outside an axis of size 5"},
                                                                         {"ios18", {-1, 0}, "the index -1 lies outside an axis of size 5"},
                                                                         {"ios16", {-6, 0}, "the index -6 lies outside an axis of size 5"}}) {
        for (const char* op : {"gather", "gather_along_axis"}) {
            SCOPED_TRACE(fmt::format("{} {} {}", op, opset, indices[0]));
            miltest::ProgramBuilder program(opset);
            // gather_along_axis needs indices of the same rank as x, while gather takes a plain
            // list, so the input type and its data differ between the two.
            const bool along = std::string(op) == "gather_along_axis";
            // Both ops give [2, 2] here: gather replaces axis 0 by its two indices and keeps the
            // axis of size 2, and gather_along_axis takes the shape of its indices. The result is
            // called g because the error is searched for that name.
            program.input("tensor<fp32, [5, 2]>", "x")
                .input(along ? "tensor<int32, [2, 2]>" : "tensor<int32, [2]>", "i")
                .op(std::string(along ? "tensor<fp32, [2, 2]>" : "tensor<fp32, [2, 2]>") + " g = " + op + "(x = x, indices = i, axis = int32(0))")
                .output("g");
            // The op, the opset and the first index together give each combination its own bundle
            // in the shared folder. Loading stays outside the try block, so an exception at this
            // point fails the test and isn't taken for the expected one.
            auto model = miltest::writeAndLoad(folder / fmt::format("{}{}{}.mlmodelc", op, opset, indices[0]), program);
            miltest::Array i{.shape = {2}, .values = indices, .dtype = "int32"};
            // Spreads the two values over a [2, 2] tensor: {0, 5} becomes rows {0, 5} and {5, 5},
            // and {-1, 0} becomes {-1, 0} and {0, 0}. The out-of-range value is kept in each case
            // and no other is added.
            if (along) i = {.shape = {2, 2}, .values = {indices[0], indices[1], indices[1], indices[1]}, .dtype = "int32"};
            try {
                model.prediction(DictionaryFeatureProvider(
                    {{"x", miltest::multiArray(miltest::randomArray({5, 2}, 1))}, {"i", miltest::multiArray(i, MultiArrayDataType::int32)}}));
                // Reached only when the prediction returns normally. ADD_FAILURE records the
                // failure without leaving the test, so the other combinations still run.
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& error) {
                // The whole error text is printed on a mismatch, since the substring check alone
                // wouldn't show what was thrown. An exception of a type not derived from
                // std::runtime_error passes this handler by and fails the test.
                EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
                // The closing parenthesis matters: without it, the text for gather would also
                // match an error that names gather_along_axis.
                EXPECT_NE(std::string(error.what()).find(fmt::format("op g ({})", op)), std::string::npos) << error.what();
            }
        }
    }
}

}  // namespace
}  // namespace platform::mil
