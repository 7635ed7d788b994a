// Resizing, rearranging and quantising ops end to end as bundles through Model: the
// resizes against torch's interpolate where it has the same sampling and otherwise a numpy
// resize written from the sampling rules (itself checked on the rules' own table), the
// block rearrangements against torch's pixel_shuffle and numpy reshapes, sliding_windows
// against torch's unfold, reverse_sequence and quantize/dequantize against numpy.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

using miltest::CaseInput;
using miltest::OpCase;

// numpy's separable resize: coordinate(i, n, m) per mode, clamped, then linear or nearest.
constexpr const char* resizeReference = R"(
def coordinate(mode, i, n, m):
    if mode == 'STRICT_ALIGN_CORNERS': c = 0.0 if m == 1 else i * (n - 1) / (m - 1)
    elif mode == 'ALIGN_CORNERS': c = (n - 1) / 2 if m == 1 else i * (n - 1) / (m - 1)
    elif mode == 'DEFAULT': c = i * n / m
    elif mode == 'UNALIGN_CORNERS': c = (i + 0.5) * n / m - 0.5
    else:
        d = max(1, n - 1) / m
        c = 0.5 * d + i * d
    return min(max(c, 0.0), n - 1)
def resized(x, sizes, mode, nearest=False):
    out = x.astype(np.float64)
    for k, m in enumerate(sizes):
        axis = x.ndim - len(sizes) + k
        n = out.shape[axis]
        parts = []
        for i in range(m):
            c = coordinate(mode, i, n, m)
            if nearest:
                j = i * n // m if mode == 'DEFAULT' else int(np.floor(c + 0.5))
                parts.append(np.take(out, [min(j, n - 1)], axis=axis))
            else:
                lo = int(np.floor(c)); hi = min(lo + 1, n - 1); w = c - lo
                parts.append((1 - w) * np.take(out, [lo], axis=axis) + w * np.take(out, [hi], axis=axis))
        out = np.concatenate(parts, axis=axis)
    return out
)";

// The last field of a case tells where its expected values come from. Cases that set it to true
// use torch expressions and are dropped where torch is not installed; the others are numpy
// expressions, most of them calls of resized. Expected expressions stand in the order of the ops,
// the first for a and the second for b, so a new op needs its expression at the same place in the
// second list.
std::vector<OpCase> resizeCases() {
    // Height and width differ in each input, so swapping the two axes changes the result's shape
    // or its values. Scaled sizes round down: height 3 by 1.5 is 4.5 and gives 4, width 5 by 2.5
    // is 12.5 and gives 12. The expected values are then sampled by the whole sizes, so that last
    // width steps by 5/12 of an element, not by 1/2.5.
    const CaseInput x{"x", {2, 3, 4, 5}}, small{"x", {1, 2, 3, 4}}, cube{"x", {1, 2, 3, 4, 5}};
    // Blended values are compared within this tolerance because the program and the reference
    // round their weights differently; resized works in float64. The nearest cases that pass 0
    // instead copy elements without arithmetic, so a difference there means a wrong source index.
    const float loose = 1e-5f;
    // ALIGN_CORNERS parts from STRICT_ALIGN_CORNERS at an output of one element: height 4 to 1
    // samples at 3 / 2 = 1.5, the mean of rows 1 and 2, where the strict mode would take row 0.
    // Nearest with UNALIGN_CORNERS rounds the half-pixel coordinate: from 4 to 8 rows, row 2 lies
    // at 2.5 * 4 / 8 - 0.5 = 0.75 and copies row 1, which is what torch calls nearest-exact. crop
    // takes amounts off both ends: [1, 2] of height 4 leaves row 1, [0, 3] of width 5 leaves
    // columns 0 and 1.
    std::vector<OpCase> cases = {
        {"upsample_nearest_neighbor against torch's nearest",
         {small},
         {"tensor<fp32, [1, 2, 6, 12]> a = upsample_nearest_neighbor(x = x, scale_factor_height = int32(2), scale_factor_width = int32(3))",
          "tensor<fp32, [1, 2, 4, 10]> b = upsample_nearest_neighbor(x = x, scale_factor_height = fp32(1.5), scale_factor_width = fp32(2.5))"},
         {"F.interpolate(t(x), size=(6, 12), mode='nearest').numpy()", "F.interpolate(t(x), size=(4, 10), mode='nearest').numpy()"},
         "ios18", {}, 0, true},
        {"upsample_bilinear against torch's bilinear",
         {x},
         {"tensor<fp32, [2, 3, 8, 15]> a = upsample_bilinear(x = x, scale_factor_height = int32(2), scale_factor_width = int32(3), align_corners = bool(true))",
          "tensor<fp32, [2, 3, 8, 15]> b = upsample_bilinear(x = x, scale_factor_height = int32(2), scale_factor_width = int32(3), align_corners = bool(false))",
          "tensor<fp32, [2, 3, 6, 12]> c = upsample_bilinear(x = x, scale_factor_height = fp32(1.5), scale_factor_width = fp32(2.5), align_corners = bool(false))"},
         {"F.interpolate(t(x), size=(8, 15), mode='bilinear', align_corners=True).numpy()",
          "F.interpolate(t(x), size=(8, 15), mode='bilinear', align_corners=False).numpy()",
          "F.interpolate(t(x), size=(6, 12), mode='bilinear', align_corners=False).numpy()"},
         "ios15", {}, loose, true},
        // ios16's half_pixel_centers = false without align_corners samples at i·in/out.
        {"upsample_bilinear without half-pixel centres",
         {x},
         {"tensor<fp32, [2, 3, 8, 10]> a = upsample_bilinear(x = x, scale_factor_height = int32(2), scale_factor_width = int32(2), align_corners = bool(false), "
          "half_pixel_centers = bool(false))",
          "tensor<fp32, [2, 3, 8, 10]> b = upsample_bilinear(x = x, scale_factor_height = int32(2), scale_factor_width = int32(2), align_corners = bool(false))"},
         {"resized(x, [8, 10], 'DEFAULT')", "resized(x, [8, 10], 'UNALIGN_CORNERS')"},
         "ios16", {}, loose},
        {"resize_bilinear in each sampling mode",
         {x},
         {"tensor<fp32, [2, 3, 7, 3]> a = resize_bilinear(x = x, target_size_height = int32(7), target_size_width = int32(3), sampling_mode = string(\"STRICT_ALIGN_CORNERS\"))",
          "tensor<fp32, [2, 3, 1, 9]> b = resize_bilinear(x = x, target_size_height = int32(1), target_size_width = int32(9), sampling_mode = string(\"ALIGN_CORNERS\"))",
          "tensor<fp32, [2, 3, 7, 3]> c = resize_bilinear(x = x, target_size_height = int32(7), target_size_width = int32(3), sampling_mode = string(\"DEFAULT\"))",
          "tensor<fp32, [2, 3, 7, 3]> d = resize_bilinear(x = x, target_size_height = int32(7), target_size_width = int32(3), sampling_mode = string(\"UNALIGN_CORNERS\"))",
          "tensor<fp32, [2, 3, 7, 3]> e = resize_bilinear(x = x, target_size_height = int32(7), target_size_width = int32(3), sampling_mode = string(\"OFFSET_CORNERS\"))"},
         {"resized(x, [7, 3], 'STRICT_ALIGN_CORNERS')", "resized(x, [1, 9], 'ALIGN_CORNERS')", "resized(x, [7, 3], 'DEFAULT')",
          "resized(x, [7, 3], 'UNALIGN_CORNERS')", "resized(x, [7, 3], 'OFFSET_CORNERS')"},
         "ios18", {}, loose},
        {"resize_bilinear's aligned and half-pixel modes against torch",
         {x},
         {"tensor<fp32, [2, 3, 7, 9]> a = resize_bilinear(x = x, target_size_height = int32(7), target_size_width = int32(9), sampling_mode = string(\"STRICT_ALIGN_CORNERS\"))",
          "tensor<fp32, [2, 3, 3, 9]> b = resize_bilinear(x = x, target_size_height = int32(3), target_size_width = int32(9), sampling_mode = string(\"UNALIGN_CORNERS\"))"},
         {"F.interpolate(t(x), size=(7, 9), mode='bilinear', align_corners=True).numpy()",
          "F.interpolate(t(x), size=(3, 9), mode='bilinear', align_corners=False).numpy()"},
         "ios18", {}, loose, true},
        {"resize_nearest_neighbor against torch's nearest",
         {x},
         {"tensor<fp32, [2, 3, 9, 3]> a = resize_nearest_neighbor(x = x, target_size_height = int32(9), target_size_width = int32(3))"},
         {"F.interpolate(t(x), size=(9, 3), mode='nearest').numpy()"},
         "ios18", {}, 0, true},
        // resize sizes any trailing axes; a 0 in shape keeps the size; int32 goes by nearest.
        {"resize over two and three axes",
         {cube, {"n", {2, 3, 4}, "int32", {}, -50, 50}},
         {"tensor<fp32, [1, 2, 6, 7, 3]> a = resize(x = x, shape = tensor<int32, [3]>([6, 7, 3]), resized_dims = uint32(3), interpolation_mode = string(\"LINEAR\"), "
          "sampling_mode = string(\"UNALIGN_CORNERS\"))",
          "tensor<fp32, [1, 2, 3, 4, 8]> b = resize(x = x, shape = tensor<int32, [2]>([0, 8]), resized_dims = uint32(2), interpolation_mode = string(\"LINEAR\"), "
          "sampling_mode = string(\"ALIGN_CORNERS\"))",
          "tensor<int32, [2, 7, 2]> c = resize(x = n, shape = tensor<int32, [2]>([7, 2]), resized_dims = uint32(2), interpolation_mode = string(\"NEAREST_NEIGHBOR\"), "
          "sampling_mode = string(\"DEFAULT\"))",
          "tensor<fp32, [1, 2, 3, 8, 9]> d = resize(x = x, shape = tensor<int32, [2]>([8, 9]), resized_dims = uint32(2), interpolation_mode = string(\"NEAREST_NEIGHBOR\"), "
          "sampling_mode = string(\"UNALIGN_CORNERS\"))"},
         {"resized(x, [6, 7, 3], 'UNALIGN_CORNERS')", "resized(x, [4, 8], 'ALIGN_CORNERS')", "resized(n, [7, 2], 'DEFAULT', True)",
          "resized(x, [8, 9], 'UNALIGN_CORNERS', True)"},
         "ios17", {}, loose},
        {"resize with half-pixel sampling against torch's trilinear and nearest-exact",
         {cube},
         {"tensor<fp32, [1, 2, 6, 7, 3]> a = resize(x = x, shape = tensor<int32, [3]>([6, 7, 3]), resized_dims = uint32(3), interpolation_mode = string(\"LINEAR\"), "
          "sampling_mode = string(\"UNALIGN_CORNERS\"))",
          "tensor<fp32, [1, 2, 3, 8, 9]> b = resize(x = x, shape = tensor<int32, [2]>([8, 9]), resized_dims = uint32(2), interpolation_mode = string(\"NEAREST_NEIGHBOR\"), "
          "sampling_mode = string(\"UNALIGN_CORNERS\"))"},
         {"F.interpolate(t(x), size=(6, 7, 3), mode='trilinear', align_corners=False).numpy()",
          "F.interpolate(t(x[0]), size=(8, 9), mode='nearest-exact').numpy()[None]"},
         "ios17", {}, loose, true},
        {"crop",
         {x},
         {"tensor<fp32, [2, 3, 1, 2]> a = crop(x = x, crop_height = tensor<int32, [2]>([1, 2]), crop_width = tensor<int32, [2]>([0, 3]))",
          "tensor<fp32, [2, 3, 4, 5]> b = crop(x = x, crop_height = tensor<int32, [2]>([0, 0]), crop_width = tensor<int32, [2]>([0, 0]))"},
         {"x[:, :, 1:2, 0:2]", "x"}},
    };
    for (auto& c : cases) {
        // Torch cases do not call resized and go without its text. For nearest in DEFAULT mode the
        // text takes the integer quotient i * n // m, so no floating-point error can push a
        // coordinate below a whole number: from 3 to 7 rows, row 5 copies 15 // 7 = 2.
        if (!c.torch) c.definitions = resizeReference;
    }
    return cases;
}

// The expected values here are constants, so the sampling rules are pinned without a second
// implementation that could share a mistake with the first. This works because blending 0 and 1
// with weight w gives w.
TEST(MilResize, SamplingModesMatchTheirTable) {
    // Resizing [0, 1] to five elements gives each mode's source coordinates themselves.
    registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    // Worked for element 1 with n = 2 and m = 5: UNALIGN_CORNERS gives 1.5 * 2 / 5 - 0.5 = 0.1,
    // both aligned modes 1 * 1 / 4 = 0.25, DEFAULT 1 * 2 / 5 = 0.4 and OFFSET_CORNERS 0.1 + 0.2 =
    // 0.3. Coordinates are clamped to the input, so the 1.2 and 1.6 of DEFAULT both read as 1 and
    // the -0.3 of UNALIGN_CORNERS reads as 0.
    const std::vector<std::pair<std::string, std::vector<float>>> table{
        {"UNALIGN_CORNERS", {0, 0.1f, 0.5f, 0.9f, 1}},   {"STRICT_ALIGN_CORNERS", {0, 0.25f, 0.5f, 0.75f, 1}},
        {"ALIGN_CORNERS", {0, 0.25f, 0.5f, 0.75f, 1}},   {"DEFAULT", {0, 0.4f, 0.8f, 1, 1}},
        {"OFFSET_CORNERS", {0.1f, 0.3f, 0.5f, 0.7f, 0.9f}},
    };
    for (const auto& [mode, expected] : table) {
        SCOPED_TRACE(mode);
        miltest::ProgramBuilder program;
        // Height stays at one row in and out, so the width axis alone decides the values. The
        // input has rank 3, which also shows that the op works on the last two axes without a
        // batch axis in front.
        program.input("tensor<fp32, [1, 1, 2]>", "x")
            .op("tensor<fp32, [1, 1, 5]> y = resize_bilinear(x = x, target_size_height = int32(1), target_size_width = int32(5), sampling_mode = string(\"" + mode +
                "\"))")
            .output("y");
        // The mode is part of the bundle's name, so the five bundles lie side by side in the
        // folder and none is written over another.
        auto model = miltest::writeAndLoad(folder / (mode + ".mlmodelc"), program);
        const auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray({{1, 1, 2}, {0, 1}})}}));
        const auto actual = readFloats(*outputs.requiredFeature("y"));
        // A wrong element count must end the test here, because the loop below indexes expected by
        // the size of actual.
        ASSERT_EQ(actual.size(), expected.size());
        // Values such as 0.1f and 0.7f have no exact binary form, hence a small tolerance instead
        // of equality.
        for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6) << i;
    }
}

TEST(MilResize, ResizesAgreeWithTorchAndTheirRules) {
    registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    auto cases = resizeCases();
    // The torch expressions cannot be evaluated without torch, so they have to go before the run.
    // The sampling modes stay covered, since the numpy cases are kept.
    if (!miltest::hasTorch()) std::erase_if(cases, [](const OpCase& c) { return c.torch; });
    miltest::expectCasesMatch(folder.path(), cases);
}


// depth_to_space reads the block's row and column as the outer part of the channel index, where
// torch's pixel_shuffle has them innermost. With 18 channels and blocks of 3, channel 2 lands in
// output channel 0 at block column 1 here, but at block column 2 in pixel_shuffle. In
// reverse_sequence, fixing the batch index drops that axis, so the flip axis moves down by one
// when the batch axis comes first. np.around rounds halves to even, and a list of scales is
// reshaped to lie along the given axis.
constexpr const char* rearrangeReference = R"(
def depth_to_space(x, b):
    n, c, h, w = x.shape
    return x.reshape(n, b, b, c // (b * b), h, w).transpose(0, 3, 4, 1, 5, 2).reshape(n, c // (b * b), h * b, w * b)
def space_to_depth(x, b):
    n, c, h, w = x.shape
    return x.reshape(n, c, h // b, b, w // b, b).transpose(0, 3, 5, 1, 2, 4).reshape(n, c * b * b, h // b, w // b)
def reverse_sequence(x, lengths, seq, batch):
    out = x.copy()
    for b, length in enumerate(lengths):
        index = [slice(None)] * x.ndim
        index[batch] = b
        index[seq] = slice(0, int(length))
        out[tuple(index)] = np.flip(x[tuple(index)], axis=seq - (batch < seq))
    return out
def quantized(x, scale, zero, low, high, axis=None):
    shape = [1] * x.ndim
    if axis is not None: shape[axis] = -1
    return np.clip(np.around(x / np.reshape(scale, shape).astype(np.float32)) + np.reshape(zero, shape), low, high)
)";

std::vector<OpCase> rearrangeCases() {
    // These shapes divide evenly: 18 channels split into 2 groups of 3 * 3, and 6 by 9 splits into
    // 2 by 3 blocks of 3.
    const CaseInput deep{"x", {2, 18, 3, 4}}, wide{"w", {2, 3, 6, 9}}, seq{"x", {3, 6, 4}};
    // The third op of the first case undoes the first and must give x back exactly. Window counts
    // are (length - size) / stride + 1: (6 - 4) / 2 + 1 = 2, (4 - 3) / 1 + 1 = 2 and (3 - 3) / 3 +
    // 1 = 1. Torch's unfold puts the window's elements last, whereas sliding_windows puts them
    // right after the count, hence the moveaxis. In a both arrangements have the shape [3, 2, 4,
    // 4], so a mix-up there shows in the values alone.
    return {
        {"pixel_shuffle and pixel_unshuffle against torch",
         {deep, wide},
         {"tensor<fp32, [2, 2, 9, 12]> a = pixel_shuffle(x = x, upscale_factor = uint32(3))",
          "tensor<fp32, [2, 27, 2, 3]> b = pixel_unshuffle(x = w, downscale_factor = uint32(3))",
          "tensor<fp32, [2, 18, 3, 4]> c = pixel_unshuffle(x = a, downscale_factor = uint32(3))"},
         {"F.pixel_shuffle(t(x), 3).numpy()", "F.pixel_unshuffle(t(w), 3).numpy()", "x"},
         "ios18", {}, 0, true},
        {"sliding_windows against torch's unfold",
         {seq},
         {"tensor<fp32, [3, 2, 4, 4]> a = sliding_windows(x = x, axis = int32(1), size = int32(4), stride = int32(2))",
          "tensor<fp32, [3, 6, 2, 3]> b = sliding_windows(x = x, axis = int32(-1), size = int32(3), stride = int32(1))",
          "tensor<fp32, [1, 3, 6, 4]> c = sliding_windows(x = x, axis = int32(0), size = int32(3), stride = int32(3))"},
         {"np.moveaxis(t(x).unfold(1, 4, 2).numpy(), -1, 2)", "t(x).unfold(2, 3, 1).numpy()", "np.moveaxis(t(x).unfold(0, 3, 3).numpy(), -1, 1)"},
         "ios18", {}, 0, true},
    };
}

std::vector<OpCase> rearrangeNumpyCases() {
    const CaseInput deep{"x", {2, 18, 3, 4}}, wide{"w", {2, 3, 6, 9}}, seq{"x", {3, 6, 4}};
    // The lengths cover a part of the axis, nothing, and the whole axis of 6. With length 3 the
    // rows 0, 1, 2 become 2, 1, 0 and rows 3 to 5 stay; with length 0 the sequence comes back
    // unchanged.
    const CaseInput lengths{"lengths", {3}, "int32", {3, 0, 6}}, batchLengths{"lengths", {4}, "int32", {1, 3, 2, 0}};
    // The range is wide enough to saturate int8 at a scale of 0.5: 70 / 0.5 + 3 = 143 is clipped
    // to 127.
    const CaseInput quarters{"x", {4, 6}, "fp32", {}, -80, 80};
    // In the quantize case the program itself floors x to quarters before quantising, and the
    // expected expressions repeat that step in float32 so both start from the same numbers. 0.25 /
    // 0.5 = 0.5 rounds to 0 and 0.75 / 0.5 = 1.5 rounds to 2; with the zero point 3 they store 3
    // and 5. Output d dequantizes without a zero point, so nothing is subtracted and a stored 3
    // becomes 1.5.
    std::vector<OpCase> cases = {
        {"depth_to_space and space_to_depth in their channel order",
         {deep, wide},
         {"tensor<fp32, [2, 2, 9, 12]> a = depth_to_space(x = x, block_size = uint32(3))",
          "tensor<fp32, [2, 27, 2, 3]> b = space_to_depth(x = w, block_size = uint32(3))",
          "tensor<fp32, [2, 18, 3, 4]> c = space_to_depth(x = a, block_size = uint32(3))"},
         {"depth_to_space(x, 3)", "space_to_depth(w, 3)", "x"}},
        {"reverse_sequence",
         {seq, lengths},
         {"tensor<fp32, [3, 6, 4]> a = reverse_sequence(x = x, lengths = lengths, seq_axis = int32(1), batch_axis = int32(0))",
          "tensor<fp32, [3, 6, 4]> b = reverse_sequence(x = x, lengths = tensor<int32, [4]>([1, 3, 2, 0]), seq_axis = int32(1), batch_axis = int32(2))",
          "tensor<fp32, [3, 6, 4]> c = reverse_sequence(x = x, lengths = tensor<int32, [3]>([4, 2, 1]), seq_axis = int32(-1), batch_axis = int32(0))"},
         {"reverse_sequence(x, lengths, 1, 0)", "reverse_sequence(x, [1, 3, 2, 0], 1, 2)", "reverse_sequence(x, [4, 2, 1], 2, 0)"}},
        // Quarters divided by a scale of 0.5 land on halves: they round to even, and the
        // range saturates.
        {"quantize and dequantize",
         {quarters},
         {"tensor<int32, [4, 6]> a = cast(x = qa, dtype = string(\"int32\"))", "tensor<int32, [4, 6]> b = cast(x = qb, dtype = string(\"int32\"))",
          "tensor<fp32, [4, 6]> c = dequantize(input = qb, zero_point = tensor<uint8, [6]>([0, 1, 2, 3, 128, 255]), scale = tensor<fp32, [6]>([1, 2, 0.5, 0.25, 4, 1]), "
          "axis = int32(1))",
          "tensor<fp32, [4, 6]> d = dequantize(input = qa, scale = fp32(0.5))"},
         {"quantized(np.floor(x * np.float32(4)) / np.float32(4), 0.5, 3, -128, 127)", "quantized(np.floor(x * np.float32(4)) / np.float32(4), [1, 2, 0.5, 0.25, 4, 1], [0, 1, 2, 3, 128, 255], 0, 255, 1)",
          "(quantized(np.floor(x * np.float32(4)) / np.float32(4), [1, 2, 0.5, 0.25, 4, 1], [0, 1, 2, 3, 128, 255], 0, 255, 1) - [0, 1, 2, 3, 128, 255]) * [1, 2, 0.5, 0.25, 4, 1]",
          "quantized(np.floor(x * np.float32(4)) / np.float32(4), 0.5, 3, -128, 127) * 0.5"},
         "ios17",
         {"tensor<fp32, [4, 6]> q4 = mul(x = x, y = fp32(4))", "tensor<fp32, [4, 6]> q = floor(x = q4)", "tensor<fp32, [4, 6]> q0 = real_div(x = q, y = fp32(4))",
          "tensor<int8, [4, 6]> qa = quantize(input = q0, zero_point = int8(3), scale = fp32(0.5), output_dtype = string(\"int8\"))",
          "tensor<uint8, [4, 6]> qb = quantize(input = q0, zero_point = tensor<uint8, [6]>([0, 1, 2, 3, 128, 255]), scale = tensor<fp32, [6]>([1, 2, 0.5, 0.25, 4, 1]), "
          "axis = int32(1), output_dtype = string(\"uint8\"))"}},
    };
    // None of these cases is a torch case, so the numpy text goes to the whole list without a
    // check of the flag.
    for (auto& c : cases) c.definitions = rearrangeReference;
    return cases;
}

TEST(MilResize, RearrangementsAgreeWithTorchAndNumpy) {
    registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    auto cases = rearrangeNumpyCases();
    if (miltest::hasTorch()) {
        // The torch cases are added after the numpy ones instead of replacing them, so both
        // channel orders are tested where torch is present. The loop owns the returned list for
        // its whole run, which is why its elements can be moved out.
        for (auto& c : rearrangeCases()) cases.push_back(std::move(c));
    }
    miltest::expectCasesMatch(folder.path(), cases);
}

// The two faults surface at different times. A shape that cannot work is known from the program
// and stops the load, while a bad value in an input shows itself during a prediction on a model
// that loaded well.
TEST(MilResize, FaultsOfTheseOpsAreReported) {
    registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    // Channels that do not split into blocks: a damaged bundle naming the op's fault.
    miltest::ProgramBuilder shuffle;
    // An upscale factor of 2 needs a multiple of 2 * 2 = 4 channels, and 6 is not one. The
    // declared output has 6 / 4 = 1 channel, rounded down.
    shuffle.input("tensor<fp32, [1, 6, 2, 2]>", "x").op("tensor<fp32, [1, 1, 4, 4]> y = pixel_shuffle(x = x, upscale_factor = uint32(2))").output("y");
    try {
        miltest::writeAndLoad(folder / "Shuffle.mlmodelc", shuffle);
        // Reached when the load succeeds; without this line the test would pass although nothing
        // was thrown.
        ADD_FAILURE() << "no error";
    } catch (const ModelError& error) {
        EXPECT_EQ(error.errorCase(), ModelError::Case::damagedBundle);
        // The message must carry the actual numbers, so that the reader of the error can find the
        // op at fault.
        EXPECT_NE(std::string(error.what()).find("6 channels do not split into blocks of 4"), std::string::npos) << error.what();
    }
    // A sequence length past the axis, computed while predicting: an error of that prediction.
    miltest::ProgramBuilder reverse;
    // The lengths come in as an input and not as a constant, so their values are unknown until the
    // prediction.
    reverse.input("tensor<fp32, [2, 3]>", "x")
        .input("tensor<int32, [2]>", "lengths")
        .op("tensor<fp32, [2, 3]> y = reverse_sequence(x = x, lengths = lengths, seq_axis = int32(1), batch_axis = int32(0))")
        .output("y");
    // The load stands outside the try block, so a failure to load cannot pass for the expected
    // prediction error.
    auto model = miltest::writeAndLoad(folder / "Reverse.mlmodelc", reverse);
    try {
        // On an axis of 3 the length 1 is valid and 4 is one past the largest allowed value, so
        // the error has to name sequence 1 and not sequence 0.
        model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(miltest::randomArray({2, 3}, 1))},
                                                    {"lengths", miltest::multiArray({{2}, {1, 4}, "int32"}, MultiArrayDataType::int32)}}));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        // The catch takes the general std::runtime_error, so it is the text that tells this fault
        // from others.
        EXPECT_NE(std::string(error.what()).find("the length 4 of sequence 1 lies outside 0 to 3"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace platform::mil
