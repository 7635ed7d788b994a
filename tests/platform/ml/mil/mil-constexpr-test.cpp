// The constexpr ops against numpy: the script compresses random tensors the way a
// converter does (quantised, palettised, sparse, and the two chained forms) and gives the
// dense result; the test writes the compressed parts into a weight file, loads the
// program's graph, and compares the folded constant with numpy's.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/bundle-layout.hpp"
#include "platform/ml/mil/bundle-report.hpp"
#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/mil-parser.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/model-error.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

// One compressed part of a case, written as a blob of its program type or, inline, as a
// literal.
struct ConstexprPart {
    // Key of the part in the script's part dictionary and, in braces, its placeholder in the
    // statements. All three spellings must agree, or the test finds no array for the part or
    // nothing to replace.
    std::string name;
    MilDataType type;
    // True spells the values out in the program text, as the cases do for scalar scales and zero
    // points; false puts them in the weight file and leaves only an offset in the text.
    bool inlineLiteral = false;
};

// One row of the table that EveryCompressedFormDecodesAsNumpyDecompressesIt walks. The script
// makes the compressed values and the dense answer together, so the expectation comes from the
// very numbers the program is given.
struct ConstexprCase {
    std::string name;
    // Goes between the angle brackets of the function's header. The ios16 cases pass their
    // operands as attributes in square brackets, the ios18 ones as arguments in parentheses, so
    // this has to match the form the statements use.
    const char* opset;
    std::string python;      // sets part[name] for each part, and dense
    std::vector<ConstexprPart> parts;
    // The test replaces the first occurrence of each placeholder and no more, so a part may be
    // named only once here. The lines carry their own indentation and final newline, since
    // constexprProgram adds neither.
    std::string statements;  // {name} stands for the part's literal; the output is w
};

// Spells a part as MIL text. The dimensions are those of the numpy array, so the program declares
// what the script produced, and the element type alone comes from the part. For a part that is not
// inline this also appends to blobs, so it must run once per part and before the weight file is
// written.
std::string partLiteral(const ConstexprPart& part, const miltest::Array& array, miltest::BlobFileWriter& blobs) {
    std::string dims = "[";
    // A shape of {8, 16} gives "[8, 16]"; a scalar has no dimensions and gives "[]".
    for (std::size_t d = 0; d < array.shape.size(); ++d) dims += (d ? ", " : "") + std::to_string(array.shape[d]);
    dims += "]";
    const std::string type = fmt::format("tensor<{}, {}>", milTypeName(part.type), dims);
    if (part.inlineLiteral) {
        if (isFloatingType(part.type)) return type + "(" + miltest::floatsLiteral(array.shape, array.values) + ")";
        std::string values;
        // The values arrive as floats and are cast back, or the text would hold "-3.000000" where
        // an int8 literal is wanted. There is one level of brackets at most, so this serves
        // scalars and one-dimensional parts; the table's inline zero point becomes tensor<int8,
        // []>(-3).
        for (std::size_t k = 0; k < array.values.size(); ++k) values += (k ? ", " : "") + std::to_string(static_cast<std::int64_t>(array.values[k]));
        return type + "(" + (array.shape.empty() ? values : "[" + values + "]") + ")";
    }
    std::uint64_t offset = 0;
    if (isFloatingType(part.type)) {
        offset = blobs.addFloats(part.type, array.values);
    } else {
        // The integers of the table lie between -128 and 255, which a float holds exactly, so
        // nothing is lost on the way through array.values. The writer gets the part's type as
        // well, because a uint4 part is stored in fewer bits than the int64 it is handed over in.
        std::vector<std::int64_t> integers(array.values.begin(), array.values.end());
        offset = blobs.addIntegers(part.type, integers);
    }
    return miltest::blobLiteral(type, offset);
}

// The bundle of a case's program with its weight file, and the graph of its function.
struct ConstexprBundle {
    // Held as a member because graph() goes back to the weight file in it long after the
    // constructor has returned.
    testsupport::TemporaryFolder folder;
    std::filesystem::path root;
    MilProgram program;

    // The text is both written to the bundle and parsed from memory. The blobs must be complete by
    // now: an offset already in the text refers to a blob that has to be in the file.
    explicit ConstexprBundle(const std::string& text, const miltest::BlobFileWriter& blobs) {
        miltest::MilBundleWriter writer(folder / "Model.mlmodelc");
        writer.writeProgram(text);
        writer.writeWeights(blobs);
        root = writer.bundle();
        program = parseMilProgram(text);
    }

    // Builds anew on every call, folding the constants as it goes, and throws ModelError when the
    // weights do not fit the ops. The index counts the functions in the order of the program text.
    MilGraph graph(std::size_t function = 0) const {
        // Each call makes its own blob loader, so two graphs that share a constant do not owe it
        // to a common loader object.
        return MilGraph::build(program.functions.at(function), {.loadBlob = bundleBlobLoader(root, root.string()), .subject = root.string()});
    }
};

std::string constexprProgram(const char* opset, const std::string& statements, const std::string& outputs = "w") {
    return fmt::format("program(1.3)\n{{\n    func main<{}>(tensor<fp32, [1]> x) {{\n{}    }} -> ({});\n}}\n", opset, statements, outputs);
}

// The outputs of a graph are ids, looked up here in its values. The reference points into the
// graph, so the graph must outlive it.
const GraphValue& outputValue(const MilGraph& graph, std::size_t k = 0) { return graph.value(graph.body.outputs.at(k)); }

// Reads a constant element by element as float, whatever its element type, so that int8 and fp16
// results can be compared with the script's arrays by one comparison.
std::vector<float> constantValues(const ConstantData& data) {
    std::vector<float> values(data.count());
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(data.number(k));
    return values;
}

// The script's helpers: sub-byte values of each type, the ios16 packing of b-bit indices
// (least significant bit first, as the definition states it), and the ios18 palettes
// with groups and vectors as the converter's reference decompression reads them.
constexpr const char* constexprHelpers = R"(
rng = np.random.default_rng(11)
def packed(values, bits):
    stream = ((values.reshape(-1, 1).astype(np.int64) >> np.arange(bits)) & 1).astype(np.uint8).ravel()
    return np.packbits(stream, bitorder='little')
def palette(indices, lut, axis=None):
    groups = lut.shape[:indices.ndim]
    size = [s // g for s, g in zip(indices.shape, groups)]
    vector = lut.shape[-1]
    shape = list(indices.shape)
    if vector > 1:
        shape[axis] *= vector
    out = np.zeros(shape, dtype=np.float32)
    for p in np.ndindex(*shape):
        q = list(p)
        k = 0
        if vector > 1:
            q[axis], k = divmod(p[axis], vector)
        g = tuple(c // s for c, s in zip(q, size))
        out[p] = lut[g + (indices[tuple(q)], k)]
    return out
def blocks(small, shape):
    for axis, size in enumerate(shape):
        small = np.repeat(small, size // small.shape[axis], axis=axis)
    return small
def mask(shape, density=0.4):
    return rng.random(shape) < density
)";

// The order of the table matters in two ways: a case's position is the prefix of its arrays'
// names, and all cases draw from one generator, so a case put in the middle changes the random
// numbers of those after it. The expected values change along with them.
std::vector<ConstexprCase> constexprCases() {
    using T = MilDataType;
    // Some shapes worked out: a scale of [2, 3] over data of [8, 12] makes blocks of 4 by 4, so
    // element (5, 7) takes scale (1, 1). A vector palette of 2 along axis 0 turns indices of [3,
    // 4] into [6, 4], and row 5 is entry 1 of the vector that index row 2 picks, by divmod(5, 2).
    // In the sparse vector case each mask bit covers two neighbouring columns, hence the np.repeat
    // of the mask.
    std::vector<ConstexprCase> cases = {
        {"affine per tensor (ios16 attributes)", "ios16",
         "q = rng.integers(-128, 128, (8, 16)); part['q'] = q; part['s'] = np.float32(0.037); part['zp'] = np.int8(-3)\n"
         "dense = np.float32(0.037) * (q.astype(np.float32) - np.float32(-3))",
         {{"q", T::int8}, {"s", T::fp32, true}, {"zp", T::int8, true}},
         "        tensor<fp32, [?, ?]> w = constexpr_affine_dequantize()[quantized_data = {q}, scale = {s}, zero_point = {zp}, "
         "axis = int32(0), name = string(\"w\")];\n"},
        {"affine per channel with fp16 scales", "ios16",
         "q = rng.integers(0, 256, (6, 5)); s = rng.random(5).astype(np.float16); zp = rng.integers(0, 256, 5)\n"
         "part['q'] = q; part['s'] = s; part['zp'] = zp\n"
         "dense = s.astype(np.float32) * (q.astype(np.float32) - zp.astype(np.float32))",
         {{"q", T::uint8}, {"s", T::fp16}, {"zp", T::uint8}},
         "        tensor<fp16, [?, ?]> w = constexpr_affine_dequantize()[quantized_data = {q}, scale = {s}, zero_point = {zp}, "
         "axis = int32(-1), name = string(\"w\")];\n"},
        {"blockwise int4 per block with an offset", "ios18",
         "d = rng.integers(-8, 8, (8, 12)); s = rng.random((2, 3)).astype(np.float32); o = rng.random((2, 3)).astype(np.float32)\n"
         "part['d'] = d; part['s'] = s; part['o'] = o\n"
         "dense = blocks(s, d.shape) * (d.astype(np.float32) - blocks(o, d.shape))",
         {{"d", T::int4}, {"s", T::fp32}, {"o", T::fp32}},
         "        tensor<fp32, [?, ?]> w = constexpr_blockwise_shift_scale(data = {d}, scale = {s}, offset = {o})[name = string(\"w\")];\n"},
        {"blockwise uint4 per channel with a uint4 offset", "ios18",
         "d = rng.integers(0, 16, (6, 8)); s = rng.random((6, 1)).astype(np.float16); o = rng.integers(0, 16, (6, 1))\n"
         "part['d'] = d; part['s'] = s; part['o'] = o\n"
         "dense = blocks(s.astype(np.float32), d.shape) * (d.astype(np.float32) - blocks(o, d.shape).astype(np.float32))",
         {{"d", T::uint4}, {"s", T::fp16}, {"o", T::uint4}},
         "        tensor<fp16, [?, ?]> w = constexpr_blockwise_shift_scale(data = {d}, scale = {s}, offset = {o})[name = string(\"w\")];\n"},
        {"blockwise int8 per tensor", "ios18",
         "d = rng.integers(-128, 128, (4, 5)); part['d'] = d; part['s'] = np.array([[0.5]], dtype=np.float32)\n"
         "dense = np.float32(0.5) * d.astype(np.float32)",
         {{"d", T::int8}, {"s", T::fp32, true}},
         "        tensor<fp32, [?, ?]> w = constexpr_blockwise_shift_scale(data = {d}, scale = {s})[name = string(\"w\")];\n"},
        {"vector palette of 2 along axis 0", "ios18",
         "i = rng.integers(0, 4, (3, 4)); l = rng.random((1, 1, 4, 2)).astype(np.float32); part['i'] = i; part['l'] = l\n"
         "dense = palette(i, l, 0)",
         {{"i", T::uint2}, {"l", T::fp32}},
         "        tensor<fp32, [?, ?]> w = constexpr_lut_to_dense(indices = {i}, lut = {l}, vector_axis = int32(0))[name = string(\"w\")];\n"},
        {"vector palette of 4 along axis 1, a table per row", "ios18",
         "i = rng.integers(0, 16, (2, 3)); l = rng.random((2, 1, 16, 4)).astype(np.float32); part['i'] = i; part['l'] = l\n"
         "dense = palette(i, l, 1)",
         {{"i", T::uint4}, {"l", T::fp32}},
         "        tensor<fp32, [?, ?]> w = constexpr_lut_to_dense(indices = {i}, lut = {l}, vector_axis = int32(-1))[name = string(\"w\")];\n"},
        {"sparse with a packed mask (ios16)", "ios16",
         "m = mask((5, 9)); v = rng.random(int(m.sum())).astype(np.float32); part['m'] = packed(m.ravel(), 1); part['v'] = v\n"
         "dense = np.zeros((5, 9), dtype=np.float32); dense[m] = v",
         {{"m", T::uint8}, {"v", T::fp32}},
         "        tensor<fp32, [?, ?]> w = constexpr_sparse_to_dense()[nonzero_data = {v}, mask = {m}, shape = tensor<uint32, [2]>([5, 9]), "
         "name = string(\"w\")];\n"},
        {"sparse int8 with a uint1 mask", "ios18",
         "m = mask((6, 7)); v = rng.integers(-128, 128, int(m.sum())); part['m'] = m.astype(np.int32); part['v'] = v\n"
         "dense = np.zeros((6, 7), dtype=np.float32); dense[m] = v",
         {{"m", T::uint1}, {"v", T::int8}},
         "        tensor<int8, [?, ?]> w = constexpr_sparse_to_dense(nonzero_data = {v}, mask = {m})[name = string(\"w\")];\n"},
        {"sparse and palettised", "ios18",
         "m = mask((4, 6)); i = rng.integers(0, 4, int(m.sum())); l = rng.random((1, 2, 4, 1)).astype(np.float32)\n"
         "part['m'] = m.astype(np.int32); part['i'] = i; part['l'] = l\n"
         "full = np.zeros((4, 6), dtype=np.int64); full[m] = i\n"
         "dense = np.where(m, palette(full, l), 0).astype(np.float32)",
         {{"m", T::uint1}, {"i", T::uint2}, {"l", T::fp32}},
         "        tensor<uint1, [?, ?]> sm, tensor<fp32, [?]> sv = constexpr_lut_to_sparse(indices_mask = {m}, indices_nonzero_data = {i}, "
         "lut = {l})[name = string(\"s\")];\n"
         "        tensor<fp32, [?, ?]> w = constexpr_sparse_to_dense(nonzero_data = sv, mask = sm)[name = string(\"w\")];\n"},
        {"sparse and palettised with vectors of 2", "ios18",
         "m = mask((4, 3)); i = rng.integers(0, 8, int(m.sum())); l = rng.random((2, 1, 8, 2)).astype(np.float32)\n"
         "part['m'] = m.astype(np.int32); part['i'] = i; part['l'] = l\n"
         "full = np.zeros((4, 3), dtype=np.int64); full[m] = i\n"
         "dense = np.where(np.repeat(m, 2, axis=1), palette(full, l, 1), 0).astype(np.float32)",
         {{"m", T::uint1}, {"i", T::uint3}, {"l", T::fp32}},
         "        tensor<uint1, [?, ?]> sm, tensor<fp32, [?]> sv = constexpr_lut_to_sparse(indices_mask = {m}, indices_nonzero_data = {i}, "
         "lut = {l}, vector_axis = int32(1))[name = string(\"s\")];\n"
         "        tensor<fp32, [?, ?]> w = constexpr_sparse_to_dense(nonzero_data = sv, mask = sm)[name = string(\"w\")];\n"},
        {"sparse and quantised", "ios18",
         "m = mask((4, 8)); v = rng.integers(-128, 128, int(m.sum())); s = rng.random((2, 2)).astype(np.float32)\n"
         "o = rng.integers(-128, 128, (2, 2)); part['m'] = m.astype(np.int32); part['v'] = v; part['s'] = s; part['o'] = o\n"
         "full = np.zeros((4, 8)); full[m] = v\n"
         "dense = np.where(m, blocks(s, (4, 8)) * (full.astype(np.float32) - blocks(o, (4, 8)).astype(np.float32)), 0).astype(np.float32)",
         {{"m", T::uint1}, {"v", T::int8}, {"s", T::fp32}, {"o", T::int8}},
         "        tensor<uint1, [?, ?]> sm, tensor<fp32, [?]> sv = constexpr_sparse_blockwise_shift_scale(data_mask = {m}, nonzero_data = {v}, "
         "scale = {s}, offset = {o})[name = string(\"s\")];\n"
         "        tensor<fp32, [?, ?]> w = constexpr_sparse_to_dense(nonzero_data = sv, mask = sm)[name = string(\"w\")];\n"},
        {"fp16 widened by constexpr_cast", "ios18",
         "v = rng.standard_normal((3, 5)).astype(np.float16); part['v'] = v; dense = v.astype(np.float32)", {{"v", T::fp16}},
         "        tensor<fp32, [?, ?]> w = constexpr_cast(source_val = {v}, output_dtype = string(\"fp32\"))[name = string(\"w\")];\n"},
    };
    // ios16 palettes of every size it allows, one table over the whole tensor, indices packed
    // into bytes. The bit order of that packing is least significant first, as the
    // definition states; a real bundle that disagrees changes the op's one reading loop.
    for (int bits : {1, 2, 4, 6, 8}) {
        // The table holds 1 << bits entries, and the index width is not stated anywhere else in
        // the op. The 35 indices do not always end on a byte boundary: at 6 bits they take 210
        // bits, which np.packbits pads with zeros to 27 bytes. The shape attribute is needed
        // because the packed bytes no longer show the 5 by 7 of the result.
        cases.push_back({fmt::format("ios16 palette of {} bits", bits), "ios16",
                         fmt::format("i = rng.integers(0, {0}, 35); l = rng.random({0}).astype(np.float32)\n"
                                     "part['i'] = packed(i, {1}); part['l'] = l; dense = l[i].reshape(5, 7)",
                                     1 << bits, bits),
                         {{"i", T::uint8}, {"l", T::fp32}},
                         "        tensor<fp32, [?, ?]> w = constexpr_lut_to_dense()[indices = {i}, lut = {l}, "
                         "shape = tensor<uint32, [2]>([5, 7]), name = string(\"w\")];\n"});
    }
    // ios18 palettes of every index width, a table per group of three columns.
    for (auto [bits, type] : {std::pair{1, T::uint1}, {2, T::uint2}, {3, T::uint3}, {4, T::uint4}, {6, T::uint6}, {8, T::uint8}}) {
        // A table of shape [1, 2, entries, 1] splits the six columns into two groups of three, so
        // columns 0 to 2 read the first table and columns 3 to 5 the second. The script widens the
        // fp16 entries to fp32, which is exact, so the comparison stays exact too.
        cases.push_back({fmt::format("ios18 palette of {} bits per group", bits), "ios18",
                         fmt::format("i = rng.integers(0, {0}, (4, 6)); l = rng.random((1, 2, {0}, 1)).astype(np.float16)\n"
                                     "part['i'] = i; part['l'] = l; dense = palette(i, l.astype(np.float32))",
                                     1 << bits),
                         {{"i", type}, {"l", T::fp16}},
                         "        tensor<fp16, [?, ?]> w = constexpr_lut_to_dense(indices = {i}, lut = {l})[name = string(\"w\")];\n"});
    }
    return cases;
}

// Runs in two passes: one script computes every case, then each case is written, loaded and
// compared on its own. The arrays of the two passes meet through names such as 3_dense and 3_q.
TEST(MilConstexpr, EveryCompressedFormDecodesAsNumpyDecompressesIt) {
    const auto cases = constexprCases();
    std::string script = constexprHelpers;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // The dictionary is emptied for each case; otherwise the parts of the case before would be
        // put out again under this case's number.
        script += "part = {}\n" + cases[k].python + "\n";
        // The number is filled in here, while name is joined on when the script runs. np.asarray
        // turns scalars such as np.float32(0.037) into arrays without dimensions, which
        // partLiteral then writes with an empty shape.
        script += fmt::format("outputs['{0}_dense'] = dense\nfor name, value in part.items():\n    outputs['{0}_' + name] = np.asarray(value)\n", k);
    }
    const auto arrays = miltest::runPython(script, {});
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& test = cases[k];
        SCOPED_TRACE(test.name);
        miltest::BlobFileWriter blobs;
        std::string statements = test.statements;
        for (const auto& part : test.parts) {
            const auto found = arrays.find(fmt::format("{}_{}", k, part.name));
            ASSERT_NE(found, arrays.end()) << part.name;
            const std::string placeholder = "{" + part.name + "}";
            // The placeholder has to be present: a find that fails gives npos, and replace throws
            // on it. The part's literal may itself add a blob, so the blobs end up in the order of
            // the parts list.
            statements.replace(statements.find(placeholder), placeholder.size(), partLiteral(part, found->second, blobs));
        }
        // Must come after the loop over the parts, which fills both the statements and the blobs.
        const ConstexprBundle bundle(constexprProgram(test.opset, statements), blobs);
        MilGraph graph;
        try {
            graph = bundle.graph();
        } catch (const ModelError& error) {
            // A case that does not load is recorded with its program text and the next one still
            // runs, so one broken op does not hide the results of the others.
            ADD_FAILURE() << error.what() << "\n" << statements;
            continue;
        }
        const auto& w = outputValue(graph);
        // An assertion and not an expectation, because the constant is dereferenced below.
        ASSERT_TRUE(w.constant) << "folded at load";
        const auto& dense = arrays.at(fmt::format("{}_dense", k));
        // The statements declare their results with question marks, so these dimensions come from
        // the op's operands and not from the declaration.
        EXPECT_EQ(w.type.dims.vector(), dense.shape);
        // Compared without tolerance, so the script must do its arithmetic in fp32 and in the same
        // order: the offset is taken off first, then the scale applied. Results declared fp16 are
        // also expected at fp32 precision, as their dense arrays are not rounded back.
        EXPECT_EQ(constantValues(*w.constant), dense.values);
        // In the chained cases this covers the first op as well, whose mask and values feed
        // constexpr_sparse_to_dense.
        EXPECT_TRUE(graph.body.nodes.empty()) << "nothing is left to run";
    }
}

// Two functions name the same blobs, and the test checks that their graphs hold one decoded
// constant between them, and that nothing holds it once both graphs are destroyed.
TEST(MilConstexpr, FunctionsShareDecodedWeightsUntilTheLastGraphGoes) {
    miltest::BlobFileWriter blobs;
    std::vector<std::int64_t> indices(64);
    // As 7 and 16 have no common factor, the indices run through all sixteen entries, four times
    // over, instead of repeating a few.
    for (std::size_t k = 0; k < indices.size(); ++k) indices[k] = static_cast<std::int64_t>(k * 7 % 16);
    std::vector<float> table(16);
    // Quarters from 0 to 3.75 are exact in fp16, so the decoded values can be compared for
    // equality.
    for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<float>(k) / 4;
    const auto indicesAt = blobs.addIntegers(MilDataType::uint4, indices);
    const auto tableAt = blobs.addFloats(MilDataType::fp16, table);
    const std::string statement = "        tensor<fp16, [8, 8]> w = constexpr_lut_to_dense(indices = " +
                                  miltest::blobLiteral("tensor<uint4, [8, 8]>", indicesAt) + ", lut = " +
                                  miltest::blobLiteral("tensor<fp16, [1, 1, 16, 1]>", tableAt) + ")[name = string(\"w\")];\n";
    std::string text = constexprProgram("ios18", statement);
    // The last closing brace is the program's own. It is replaced by a second function followed by
    // a new brace, and that function repeats the statement with the same blob offsets.
    text.replace(text.rfind("}\n"), 2,
                 "    func other<ios18>(tensor<fp32, [1]> x) {\n" + statement + "    } -> (w);\n}\n");
    const ConstexprBundle bundle(text, blobs);
    // Watches the constant without keeping it alive, which a shared pointer here would do.
    std::weak_ptr<const ConstantData> shared;
    {
        const auto first = bundle.graph(0);
        const auto second = bundle.graph(1);
        ASSERT_TRUE(outputValue(first).constant);
        // Compares the pointers, so two equal copies would fail.
        EXPECT_EQ(outputValue(first).constant, outputValue(second).constant);
        shared = outputValue(first).constant;
        // Element 3 has index 21 % 16 = 5, and entry 5 of the table is 1.25.
        EXPECT_EQ(constantValues(*outputValue(first).constant)[3], table[21 % 16]);
        // 64 four-bit indices and 16 fp16 entries stored; 64 floats held.
        EXPECT_EQ(first.storedConstantBytes, 32u + 32u);
        EXPECT_EQ(first.constantBytes, 64u * 4);
    }
    // The bundle and its parsed program are still alive here, so whatever lets the functions share
    // the constant must not own it.
    EXPECT_TRUE(shared.expired());
}

TEST(MilConstexpr, InconsistentCompressedWeightsAreDamagedNamingTheOp) {
    // Each message is looked for as a part of the error's detail, so it holds the op and the
    // numbers of the fault but need not be the whole text.
    const struct {
        const char* name;
        std::string statement;
        std::string message;
    } cases[] = {
        {"a scale that does not divide the data",
         "        tensor<fp32, [8, 12]> w = constexpr_blockwise_shift_scale(data = {i8}, scale = tensor<fp32, [3, 3]>({s33}))"
         "[name = string(\"w\")];\n",
         "op w (constexpr_blockwise_shift_scale): scale [3, 3] does not divide data [8, 12] in dimension 0"},
        {"a mask with more set bits than values",
         "        tensor<fp32, [2, 3]> w = constexpr_sparse_to_dense(nonzero_data = tensor<fp32, [2]>([0x1p+0, 0x1p+1]), "
         "mask = {mask})[name = string(\"w\")];\n",
         "op w (constexpr_sparse_to_dense) at line 4: the mask sets more bits than nonzero_data holds values"},
        {"an index beyond its table",
         "        tensor<fp32, [2, 2]> w = constexpr_lut_to_dense(indices = {indices}, lut = tensor<fp32, [1, 1, 4, 1]>("
         "[[[[0x1p+0], [0x1p+1], [0x1p+2], [0x1p+3]]]]))[name = string(\"w\")];\n",
         "op w (constexpr_lut_to_dense) at line 4: the index 9 lies beyond a table of 4 entries"},
        {"packed indices of another length",
         "        tensor<fp32, [5, 7]> w = constexpr_lut_to_dense()[indices = tensor<uint8, [3]>([1, 2, 3]), "
         "lut = tensor<fp32, [4]>([0x1p+0, 0x1p+1, 0x1p+2, 0x1p+3]), shape = tensor<uint32, [2]>([5, 7]), name = string(\"w\")];\n",
         "op w (constexpr_lut_to_dense): 35 indices of 2 bits do not fill 3 bytes"},
    };
    for (const auto& [name, statement, message] : cases) {
        SCOPED_TRACE(name);
        miltest::BlobFileWriter blobs;
        std::string text = statement;
        // Does nothing where the statement lacks the placeholder. The literals are arguments and
        // so are built in any case, which means every case writes the same blobs and the offsets
        // do not depend on which of them it uses.
        auto put = [&](const std::string& placeholder, const std::string& literal) {
            if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), literal);
        };
        put("{i8}", miltest::blobLiteral("tensor<int8, [8, 12]>", blobs.addIntegers(MilDataType::int8, std::vector<std::int64_t>(96, 1))));
        // Three rows of scales cannot divide 8 rows of data, while three columns do divide 12, so
        // the fault lies in dimension 0 alone.
        put("{s33}", miltest::floatsLiteral({3, 3}, std::vector<float>(9, 1.0f)));
        // Three bits are set, against the two values that the statement gives.
        put("{mask}", miltest::blobLiteral("tensor<uint1, [2, 3]>", blobs.addIntegers(MilDataType::uint1, {1, 0, 1, 1, 0, 0})));
        // The 9 fits into four bits but not into a table of four entries; the other indices are in
        // range.
        put("{indices}", miltest::blobLiteral("tensor<uint4, [2, 2]>", blobs.addIntegers(MilDataType::uint4, {0, 3, 9, 1})));
        // The attribute form with its empty parentheses marks the ios16 statement. Its table of
        // four entries implies 2 bits per index, so 35 indices need 70 bits, or 9 bytes, and it is
        // given 3.
        const ConstexprBundle bundle(constexprProgram(statement.find("()[") != std::string::npos ? "ios16" : "ios18", text), blobs);
        try {
            bundle.graph();
            // Reached only when the damaged weights load without an error.
            ADD_FAILURE() << "loads";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.errorCase(), ModelError::Case::damagedBundle);
            EXPECT_NE(error.detail().find(message), std::string::npos) << error.detail();
        }
    }
}

TEST(MilConstexpr, TheInspectorListsOpsWhatIsLackingAndConstantBytes) {
    miltest::BlobFileWriter blobs;
    const auto indicesAt = blobs.addIntegers(MilDataType::uint4, std::vector<std::int64_t>(64, 3));
    const auto tableAt = blobs.addFloats(MilDataType::fp32, std::vector<float>(16, 0.5f));
    // The second function uses an op that the report is expected to list as lacking, so the report
    // has to cope with a function that cannot run and still describe the first one.
    const std::string text =
        "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [8, 8]> x) {\n"
        "        tensor<fp32, [8, 8]> w = constexpr_lut_to_dense(indices = " + miltest::blobLiteral("tensor<uint4, [8, 8]>", indicesAt) +
        ", lut = " + miltest::blobLiteral("tensor<fp32, [1, 1, 16, 1]>", tableAt) + ")[name = string(\"w\")];\n"
        "        tensor<fp32, [8, 8]> y = add(x = x, y = w)[name = string(\"y\")];\n    } -> (y);\n"
        "    func recurrent<ios17>(tensor<fp32, [8, 8]> x) {\n"
        "        tensor<fp32, [8, 8]> y = non_maximum_suppression(x = x)[name = string(\"y\")];\n    } -> (y);\n}\n";
    testsupport::TemporaryFolder folder;
    miltest::MilBundleWriter writer(folder / "Inspected.mlmodelc");
    writer.writeDescription(miltest::describeProgram(parseMilProgram(text)));
    writer.writeProgram(text);
    writer.writeWeights(blobs);
    const auto report = bundleReport(writer.bundle());
    // Each line is searched for by itself, so neither their order nor further lines in between are
    // checked.
    for (const char* line : {"program function main (ios18):\n", "  op add (ios18) x1\n", "  op constexpr_lut_to_dense (ios18) x1\n",
                             "  constants: 96 bytes stored, 256 bytes held once loaded (0 of them compressed weights kept packed)\n", "program function recurrent (ios17):\n", "  op non_maximum_suppression (ios17) x1\n",
                             "  this backend lacks: non_maximum_suppression (ios17) x1\n"}) {
        EXPECT_NE(report.find(line), std::string::npos) << "missing: " << line << "in:\n" << report;
    }
    writer.writeProgram("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [8, 8]> x) {\n        tensor<fp32, [8, 8]> y = add(x = x y = x);\n");
    EXPECT_NE(bundleReport(writer.bundle()).find("warning: model.mil:4:44: expected ',' or ')' after argument, found 'y'\n"), std::string::npos);
}

}  // namespace
}  // namespace platform::mil
