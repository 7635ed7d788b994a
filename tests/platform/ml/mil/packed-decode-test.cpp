// Decoding compressed weights against numpy, bit for bit: the inner loops of every build
// this processor runs (palette entries gathered by indices of each width, 8-bit integers
// scaled) over runs that start and end anywhere, and the decoders the graph keeps for
// palettised and quantised weights read as panels of odd shapes.

#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/bundle-layout.hpp"
#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/mil-tensor.hpp"
#include "platform/ml/mil/packed-decode.hpp"
#include "platform/ml/mil/packed-weight.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

// packed() lays each value's bits lowest first, back to back, and pads the last byte with zeros.
// At 3 bits, the values 5 and 3 give the bits 1,0,1,1,1,0, which is 29 or 5 | 3 << 3. The seed is
// fixed and the generator is shared by a whole script, so a draw added early changes every array
// drawn after it.
constexpr const char* decodeHelpers = R"(
rng = np.random.default_rng(23)
def packed(values, bits):
    stream = ((values.reshape(-1, 1).astype(np.int64) >> np.arange(bits)) & 1).astype(np.uint8).ravel()
    return np.packbits(stream, bitorder='little')
)";

// Asks decodeBuildRuns before listing a build, so the avx2 loops are left out on a processor that
// cannot run them. A further build is covered by the two loop tests only once it is named here.
std::vector<DecodeBuild> runnableBuilds() {
    std::vector<DecodeBuild> builds;
    for (auto build : {DecodeBuild::baseline, DecodeBuild::avx2}) {
        if (decodeBuildRuns(build)) builds.push_back(build);
    }
    return builds;
}

// Converts element by element, so every value must already lie in 0 to 255. The scripts see to
// that by packing indices into bytes or masking with 255.
std::vector<std::uint8_t> bytesOf(const miltest::Array& array) { return {array.values.begin(), array.values.end()}; }

// Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 differ, while a NaN
// matches an identical NaN. The memcpy reads the bits without breaking the aliasing rules.
std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// Runs [first, first + count) of a stream: whole, from inside a byte, shorter than a
// vector, across one vector's end, leaving each length of remainder, empty, and up to
// the stream's last byte.
std::vector<std::pair<std::size_t, std::size_t>> runsOf(std::size_t n) {
    // Each pair is a first element and a count, not an end. The stream needs at least 713
    // elements, because {13, 700} ends there and the unsigned n - 21 would wrap for a very small
    // n.
    return {{0, n}, {1, n - 1}, {3, 5}, {0, 7}, {7, 9}, {8, 16}, {2, 15}, {11, 30}, {5, 0}, {13, 700}, {n - 21, 21}, {n - 1, 1}, {100, 8}, {n - 9, 9}};
}

TEST(PackedDecode, GatheredEntriesAreNumpysTableLookupAtEveryWidth) {
    // An odd length leaves a partly filled last byte at most widths: 1037 indices of 3 bits take
    // 3111 bits, so 389 bytes with one bit spare.
    constexpr std::size_t n = 1037;
    std::string script = decodeHelpers;
    const int widths[] = {1, 2, 3, 4, 6, 8};
    for (int bits : widths) {
        // The table has exactly 1 << bits entries, so each index that can be drawn, and each one
        // the width can hold, finds an entry. The dense answer is numpy's own lookup t[i].
        script += fmt::format("i = rng.integers(0, {0}, {1}); t = rng.standard_normal({0}).astype(np.float32)\n"
                              "outputs['p{2}'] = packed(i, {2}); outputs['t{2}'] = t; outputs['d{2}'] = t[i]\n",
                              1 << bits, n, bits);
    }
    // One script covers all widths and runs before the loop over builds, so every build is held to
    // the same arrays.
    const auto arrays = miltest::runPython(script, {});
    for (const auto build : runnableBuilds()) {
        for (int bits : widths) {
            SCOPED_TRACE(fmt::format("{} bits, build {}", bits, static_cast<int>(build)));
            const auto bytes = bytesOf(arrays.at(fmt::format("p{}", bits)));
            // Checks the script's packing against the rounded-up byte count before the decoder is
            // given the stream. At 6 bits that is (6222 + 7) / 8 = 778 bytes.
            ASSERT_EQ(bytes.size(), (n * static_cast<std::size_t>(bits) + 7) / 8);
            std::vector<std::uint32_t> table;
            // The table is passed as 32-bit patterns and the output is compared as integers, so no
            // float arithmetic or comparison comes between the entries and the check.
            for (float entry : arrays.at(fmt::format("t{}", bits)).values) table.push_back(bitsOf(entry));
            const auto& dense = arrays.at(fmt::format("d{}", bits)).values;
            for (const auto& [first, count] : runsOf(n)) {
                SCOPED_TRACE(fmt::format("elements {} to {}", first, first + count));
                // One element more than the run, which must stay as it was.
                std::vector<std::uint32_t> out(count + 1, 0xDEADBEEFu);
                // The stream is passed from its start, with the run's first element as a separate
                // argument, because a run may begin inside a byte: at 3 bits, element 3 begins at
                // bit 9, the second bit of byte 1.
                gatherPackedWith(build, bytes.data(), bytes.size(), bits, first, count, table.data(), out.data());
                std::size_t wrong = 0;
                // Mismatches are counted and checked once, so a broken loop gives one failure for
                // a run instead of hundreds.
                for (std::size_t k = 0; k < count; ++k) wrong += out[k] != bitsOf(dense[first + k]);
                EXPECT_EQ(wrong, 0u);
                EXPECT_EQ(out[count], 0xDEADBEEFu);
            }
        }
    }
}

TEST(PackedDecode, ScaledBytesAreNumpysFloat32Arithmetic) {
    constexpr std::size_t n = 1037;
    // Masking with 255 stores signed values as their two's complement byte: -3 becomes 253, which
    // the int8 decode has to read back as -3. The expected values subtract the zero first and then
    // multiply, all in float32. Expanding this to scale * v - scale * zero would round differently
    // and fail the bitwise check.
    const auto arrays = miltest::runPython(std::string(decodeHelpers) + fmt::format(R"(
for name, low, high in (('s', -128, 128), ('u', 0, 256)):
    v = rng.integers(low, high, {0})
    scale = np.float32(rng.random() * 0.1); zero = np.float32(rng.standard_normal() * 3)
    scales = (rng.random({0}) * 0.1).astype(np.float32); zeros = (rng.standard_normal({0}) * 3).astype(np.float32)
    outputs[name + 'v'] = (v & 255).astype(np.int32)
    outputs[name + 'sz'] = np.array([scale, zero], dtype=np.float32)
    outputs[name + 'scales'] = scales; outputs[name + 'zeros'] = zeros
    outputs[name + 'one'] = scale * (v.astype(np.float32) - zero)
    outputs[name + 'each'] = scales * (v.astype(np.float32) - zeros)
)",
                                                                                     n),
                                           {});
    for (const auto build : runnableBuilds()) {
        for (const bool isSigned : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, build {}", isSigned ? "int8" : "uint8", static_cast<int>(build)));
            const std::string name = isSigned ? "s" : "u";
            const auto bytes = bytesOf(arrays.at(name + "v"));
            const auto& sz = arrays.at(name + "sz").values;
            const auto& scales = arrays.at(name + "scales").values;
            const auto& zeros = arrays.at(name + "zeros").values;
            for (const auto& [first, count] : runsOf(n)) {
                SCOPED_TRACE(fmt::format("elements {} to {}", first, first + count));
                std::vector<float> one(count + 1, -7.0f), each(count + 1, -7.0f);
                // An element is a whole byte here, so a run is chosen by moving the pointer. sz
                // holds the scale first and the zero second, in the order the script wrote them.
                scaleBytesWith(build, bytes.data() + first, isSigned, count, sz[0], sz[1], one.data());
                // The scales and zeros move by the same first as the bytes. Otherwise element k
                // would be scaled with another element's pair.
                scaleBytesEachWith(build, bytes.data() + first, isSigned, count, scales.data() + first, zeros.data() + first, each.data());
                std::size_t wrong = 0;
                for (std::size_t k = 0; k < count; ++k) {
                    wrong += bitsOf(one[k]) != bitsOf(arrays.at(name + "one").values[first + k]);
                    wrong += bitsOf(each[k]) != bitsOf(arrays.at(name + "each").values[first + k]);
                }
                EXPECT_EQ(wrong, 0u);
                EXPECT_EQ(one[count], -7.0f);
                EXPECT_EQ(each[count], -7.0f);
            }
        }
    }
}

// A compressed weight of shape S that only a linear reads: Python setting part[...] and
// dense, the statement defining w ({name} for each part's literal, {shape} for S).
struct DecodedForm {
    std::string name;
    // Given to ProgramBuilder, so it has to suit the form of constexpr operation written in the
    // statement.
    const char* opset;
    // Two sizes, rows and then columns. The panel test reads just these two, and they also become
    // S in the Python.
    std::vector<std::int64_t> shape;
    // Runs with S set and part empty. It has to put every array named in parts into part, and
    // leave the expected float32 weight in dense.
    std::string python;
    // Each name is both a key of part and a placeholder in the statement. The type is the one the
    // values are stored and declared with, whatever numpy's type was.
    std::vector<std::pair<std::string, MilDataType>> parts;
    std::string statement;
};

std::vector<DecodedForm> decodedForms() {
    using T = MilDataType;
    std::vector<DecodedForm> forms;
    // A table per 3 rows, rows of an odd width so that most start inside a byte.
    for (auto [bits, type] : {std::pair{1, T::uint1}, {2, T::uint2}, {3, T::uint3}, {4, T::uint4}, {6, T::uint6}, {8, T::uint8}}) {
        // At 1 bit, row 1 starts at bit 203, which is bit 3 of byte 25. The three tables are
        // repeated to one per row, so row 4 looks its indices up in table 1. The fp16 entries
        // widen to float32 exactly, so a bitwise comparison still holds.
        forms.push_back({fmt::format("ios18 {}-bit palette, a table per 3 rows", bits), "ios18", {9, 203},
                         fmt::format("i = rng.integers(0, {0}, S); l = rng.standard_normal((3, 1, {0}, 1)).astype(np.float16)\n"
                                     "part.update(i=i, l=l); dense = np.take_along_axis(np.repeat(l.reshape(3, {0}), 3, 0).astype(np.float32), i, 1)",
                                     1 << bits),
                         {{"i", type}, {"l", T::fp16}},
                         "tensor<fp16, {shape}> w = constexpr_lut_to_dense(indices = {i}, lut = {l})"});
    }
    // The indices only reach 0 to 3, so entries 4 to 15 are never picked. The form covers a table
    // that is larger than its index width implies.
    forms.push_back({"ios18 2-bit indices into a table of 16", "ios18", {7, 45},
                     "i = rng.integers(0, 4, S); l = rng.standard_normal((1, 1, 16, 1)).astype(np.float32); part.update(i=i, l=l); dense = l.reshape(16)[i]",
                     {{"i", T::uint2}, {"l", T::fp32}},
                     "tensor<fp32, {shape}> w = constexpr_lut_to_dense(indices = {i}, lut = {l})"});
    for (int bits : {1, 2, 4, 6, 8}) {
        // The script packs these indices itself, as one stream over the whole weight with no
        // padding between rows. At 1 bit, row 1 starts at bit 37. The stored array is a flat run
        // of bytes (306 of them for 407 indices of 6 bits), so the statement has to give the
        // weight's shape separately.
        forms.push_back({fmt::format("ios16 {}-bit palette", bits), "ios16", {11, 37},
                         fmt::format("i = rng.integers(0, {0}, S); l = rng.standard_normal({0}).astype(np.float32)\n"
                                     "part.update(i=packed(i.ravel(), {1}), l=l); dense = l[i]",
                                     1 << bits, bits),
                         {{"i", T::uint8}, {"l", T::fp32}},
                         "tensor<fp32, {shape}> w = constexpr_lut_to_dense()[indices = {i}, lut = {l}, shape = {uintshape}]"});
    }
    // Each of the 13 rows has one scale and one zero point, so the pair stays the same along a
    // row.
    forms.push_back({"int8 affine per row", "ios16", {13, 75},
                     "q = rng.integers(-128, 128, S); s = (rng.random(S[0]) * 0.02).astype(np.float32); zp = rng.integers(-8, 8, S[0])\n"
                     "part.update(q=q, s=s, zp=zp); dense = s[:, None] * (q.astype(np.float32) - zp[:, None].astype(np.float32))",
                     {{"q", T::int8}, {"s", T::fp32}, {"zp", T::int8}},
                     "tensor<fp32, {shape}> w = constexpr_affine_dequantize()[quantized_data = {q}, scale = {s}, zero_point = {zp}, axis = int32(0)]"});
    // With axis 1 the scale and zero point change at each column, so a panel that starts at column
    // 5 must also start at entry 5 of both.
    forms.push_back({"uint8 affine per column", "ios16", {6, 41},
                     "q = rng.integers(0, 256, S); s = (rng.random(S[1]) * 0.02).astype(np.float32); zp = rng.integers(100, 150, S[1])\n"
                     "part.update(q=q, s=s, zp=zp); dense = s[None, :] * (q.astype(np.float32) - zp[None, :].astype(np.float32))",
                     {{"q", T::uint8}, {"s", T::fp32}, {"zp", T::uint8}},
                     "tensor<fp32, {shape}> w = constexpr_affine_dequantize()[quantized_data = {q}, scale = {s}, zero_point = {zp}, axis = int32(1)]"});
    // 112 columns in blocks of 16 give 7 scales a row, and column 17 takes the second. A panel
    // starting at column 5 begins inside a block and, with two values to a byte, inside a byte
    // too.
    forms.push_back({"int4 blockwise in blocks of 1 x 16 with an offset", "ios18", {5, 112},
                     "d = rng.integers(-8, 8, S); s = (rng.random((5, 7)) * 0.1).astype(np.float32); o = rng.standard_normal((5, 7)).astype(np.float32)\n"
                     "part.update(d=d, s=s, o=o); dense = np.repeat(s, 16, 1) * (d.astype(np.float32) - np.repeat(o, 16, 1))",
                     {{"d", T::int4}, {"s", T::fp32}, {"o", T::fp32}},
                     "tensor<fp32, {shape}> w = constexpr_blockwise_shift_scale(data = {d}, scale = {s}, offset = {o})"});
    // Blocks span rows as well: 9 / 3 by 65 / 13 gives a 3 x 5 grid, so element (4, 30) uses the
    // scale and offset at (1, 2).
    forms.push_back({"uint8 blockwise in blocks of 3 x 13", "ios18", {9, 65},
                     "d = rng.integers(0, 256, S); s = (rng.random((3, 5)) * 0.1).astype(np.float32); o = rng.integers(0, 256, (3, 5))\n"
                     "part.update(d=d, s=s, o=o)\n"
                     "dense = np.repeat(np.repeat(s, 3, 0), 13, 1) * (d.astype(np.float32) - np.repeat(np.repeat(o, 3, 0), 13, 1).astype(np.float32))",
                     {{"d", T::uint8}, {"s", T::fp32}, {"o", T::uint8}},
                     "tensor<fp32, {shape}> w = constexpr_blockwise_shift_scale(data = {d}, scale = {s}, offset = {o})"});
    return forms;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text;
    // The separator goes before every size but the first: {9, 203} becomes "[9, 203]".
    for (auto size : shape) text += (text.empty() ? "" : ", ") + std::to_string(size);
    return "[" + text + "]";
}

TEST(PackedDecode, PackedWeightsReadAsPanelsAreNumpysDenseWeights) {
    testsupport::TemporaryFolder folder;
    const auto forms = decodedForms();
    std::string script = decodeHelpers;
    for (std::size_t f = 0; f < forms.size(); ++f) {
        // part is emptied for each form, so arrays of the previous form are not exported under
        // this one's number. The doubled braces come out as a plain {}, while the form's Python is
        // passed as an argument and its own braces are left alone.
        script += fmt::format("S = ({}, {}); part = {{}}\n{}\noutputs['{}_dense'] = dense\n", forms[f].shape[0], forms[f].shape[1], forms[f].python, f);
        script += fmt::format("for name, value in part.items():\n    outputs['{}_' + name] = np.asarray(value)\n", f);
    }
    const auto arrays = miltest::runPython(script, {});
    for (std::size_t f = 0; f < forms.size(); ++f) {
        const auto& form = forms[f];
        SCOPED_TRACE(form.name);
        const auto rows = static_cast<std::size_t>(form.shape[0]), width = static_cast<std::size_t>(form.shape[1]);
        miltest::BlobFileWriter blobs;
        std::string weight = form.statement;
        auto put = [&](const std::string& placeholder, const std::string& value) {
            // Replaces the first occurrence and leaves the text alone where there is none, since
            // only the ios16 palettes use {uintshape}. A placeholder written twice in a statement
            // would be filled once.
            if (const auto at = weight.find(placeholder); at != std::string::npos) weight.replace(at, placeholder.size(), value);
        };
        put("{shape}", shapeText(form.shape));
        put("{uintshape}", fmt::format("tensor<uint32, [2]>([{}, {}])", rows, width));
        for (const auto& [name, type] : form.parts) {
            const auto& part = arrays.at(fmt::format("{}_{}", f, name));
            // The literal's shape comes from the array numpy returned, so a table of rank 4 and a
            // flat byte stream need no separate cases.
            const std::string literal = fmt::format("tensor<{}, {}>", milTypeName(type), shapeText(part.shape));
            // The blob is added before its literal is written, because the literal refers to the
            // offset returned here.
            const auto offset = isFloatingType(type) ? blobs.addFloats(type, part.values)
                                                     : blobs.addIntegers(type, std::vector<std::int64_t>(part.values.begin(), part.values.end()));
            put("{" + name + "}", miltest::blobLiteral(literal, offset));
        }
        miltest::ProgramBuilder program(form.opset);
        // The weight is rows x width, so linear takes an input of width values and gives one
        // output for each row.
        program.input(fmt::format("tensor<fp32, [1, {}]>", width), "x").op(weight).op(fmt::format("tensor<fp32, [1, {}]> y = linear(x = x, weight = w)", rows)).output("y");
        miltest::MilBundleWriter writer(folder / fmt::format("Decoded{}.mlmodelc", f));
        writer.writeProgram(program.text());
        writer.writeDescription(miltest::describeProgram(program.program()));
        writer.writeWeights(blobs);
        const auto layout = BundleLayout::detect(writer.bundle());
        const auto graph = MilGraph::build(readBundleProgram(layout, writer.bundle().string()).functions.at(0), {.loadBlob = bundleBlobLoader(layout.root, writer.bundle().string())});
        const PackedWeight* packed = nullptr;
        // The program has a single weight, so whichever packed constant is found is the one under
        // test. The pointer comes from the graph's own values, so graph has to stay alive while
        // the panels are decoded.
        for (const auto& value : graph.values) {
            if (value.constant && value.constant->packedWeight()) packed = value.constant->packedWeight();
        }
        ASSERT_TRUE(packed) << "the weight is kept packed";
        const auto& dense = arrays.at(fmt::format("{}_dense", f)).values;
        ASSERT_EQ(dense.size(), rows * width);
        // The whole weight, a corner, a block from inside a row to inside another, one column.
        const struct {
            // A first row and a row count, then a first column and a column count. The fixed
            // panels need a weight of at least 5 rows and 18 columns: the last one reads rows 2 to
            // 4 of column 17.
            std::size_t row, rows, column, columns;
        } panels[] = {{0, rows, 0, width}, {0, 2, 0, 9}, {1, rows - 2, 5, width - 11}, {rows - 1, 1, width - 1, 1}, {2, 3, 17, 1}};
        for (const auto& panel : panels) {
            SCOPED_TRACE(fmt::format("rows {} to {}, columns {} to {}", panel.row, panel.row + panel.rows, panel.column, panel.column + panel.columns));
            // A stride wider than the panel: what lies between its rows stays as it was.
            const std::size_t stride = panel.columns + 3;
            std::vector<float> out(panel.rows * stride, -7.0f);
            // The width passed is that of the whole weight, which is needed to find where a row
            // begins. The stride applies only to the output.
            decodePanel(*packed, width, panel.row, panel.rows, panel.column, panel.columns, out.data(), stride);
            std::size_t wrong = 0;
            for (std::size_t r = 0; r < panel.rows; ++r) {
                for (std::size_t c = 0; c < stride; ++c) {
                    // Columns past the panel are expected to hold the filler, so this one
                    // comparison checks both the decoded values and the gaps between rows.
                    const float expected = c < panel.columns ? dense[(panel.row + r) * width + panel.column + c] : -7.0f;
                    wrong += bitsOf(out[r * stride + c]) != bitsOf(expected);
                }
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

}  // namespace
}  // namespace platform::mil
