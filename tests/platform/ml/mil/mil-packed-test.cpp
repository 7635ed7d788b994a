// Compressed weights that only products read stay packed once loaded: linear, matmul (both
// layouts) and conv (pointwise, wide, grouped) over int8 and uint8 affine data, int4,
// uint4 and int8 blockwise data with their block sizes and offsets, and palettes of one
// table, of a table per group and of the ios16 form. Each product gives what it gives when
// the same weight is expanded (the program also returning it), to fp32 rounding, and
// what numpy computes from the weight as numpy compresses it; the graph holds the packed
// bytes, not the fp32 ones. fp16 weights that only products read stay as the bundle
// stores them too.

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/bundle-layout.hpp"
#include "platform/ml/mil/bundle-report.hpp"
#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/packed-weight.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/float16.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

// One stored tensor of a compressed weight. Its name serves three times: as the key the form's
// Python gives it in part, as the suffix of the script's output, and in braces as the placeholder
// in the form's statement. It must therefore not be x, y, dense or bound, which the test's script
// already uses as suffixes.
struct PackedPart {
    std::string name;
    // Decides how the blob stores the values and what the literal declares; the dtype numpy drew
    // them in plays no part, as packedPartLiteral converts them.
    MilDataType type;
};

// A compressed form of a weight of any shape S: Python setting part[...] and dense, and
// the statement defining w from the parts ({name} for each part's literal, {shape} for S).
struct PackedForm {
    // Shown in the failure trace, beside the product's name.
    std::string name;
    // Passed to ProgramBuilder, so it has to be an opset that knows the statement's constexpr op
    // and its argument style.
    const char* opset;
    // Runs once S is set and before the product's own Python, so it may read S and the helpers but
    // not x or y. It must leave dense with exactly the shape S, since the program's {shape} is
    // taken from dense.
    std::string python;
    // One entry for each key the Python puts in part and each placeholder in the statement; their
    // order here is the order in which they go into the blob file.
    std::vector<PackedPart> parts;
    // Must define the name w, which the products read and the expanded program returns.
    std::string statement;
    const char* type = "fp32";  // of w
};

// A product reading w: the weight's shape S, Python setting x and y, and the statement
// ({shape} for y's).
struct PackedProduct {
    // Second half of the failure trace, after the form's name.
    std::string name;
    // Must begin with the assignment of S, ended by the first semicolon of the text: the test cuts
    // there and puts the form's Python between the two pieces, so S itself cannot depend on dense,
    // and all that follows may.
    std::string python;
    // Reads the input x and the weight w, and must name its result y, the program's output.
    std::string statement;
};

// Shared by all the snippets of one script. The seeded generator runs on from one combination to
// the next, so adding or moving a form or product changes the random values of those after it.
// packed lays values out low bits first: 1 and 2 at 4 bits give the byte 0x21. fit lowers a block
// size until it divides the dimension, so 16 over 45 columns becomes 15, and scales then makes 3
// columns, which blocks repeats 15 times each. conv is a plain valid convolution with stride 1,
// one einsum per tap and group.
constexpr const char* packedHelpers = R"(
rng = np.random.default_rng(5)
def packed(values, bits):
    stream = ((values.reshape(-1, 1).astype(np.int64) >> np.arange(bits)) & 1).astype(np.uint8).ravel()
    return np.packbits(stream, bitorder='little')
def along0(v):
    return v.reshape((-1,) + (1,) * (len(S) - 1))
def blocks(small):
    for axis, size in enumerate(S):
        small = np.repeat(small, size // small.shape[axis], axis=axis)
    return small
def fit(size, block):
    while size % block:
        block -= 1
    return block
def scales(rows, columns):
    shape = (S[0] // fit(S[0], rows), S[1] // fit(S[1], columns)) + tuple(S[2:])
    return (rng.random(shape) * 0.05 + 0.01).astype(np.float32)
def f64(v):
    return v.astype(np.float64)
def conv(x, w, groups):
    n, c, t = x.shape
    k = w.shape[2]
    frames = t - k + 1
    per = w.shape[0] // groups
    out = []
    for g in range(groups):
        xg = x[:, g * w.shape[1]:(g + 1) * w.shape[1]]
        out.append(sum(np.einsum('oc,nct->not', w[g * per:(g + 1) * per, :, j], xg[:, :, j:j + frames]) for j in range(k)))
    return np.concatenate(out, 1)
)";

// Each form draws the stored parts at random and works out dense from them in numpy by the op's
// own arithmetic, widening fp16 parts to fp32 first. The program gets the parts alone, so dense is
// an independent account of what w should be.
std::vector<PackedForm> packedForms() {
    using T = MilDataType;
    // The shapes in packedProducts have to suit all of these. The 2-bit palette makes S[0] // 8
    // tables and repeats each over 8 rows, so the first dimension must be a multiple of 8, as 72,
    // 24, 520, 48, 64 and 40 are. The blockwise forms adapt through fit instead, and keep separate
    // scales for each tap of a conv. The ios16 palette stores its indices as a flat run of bytes,
    // which is why its statement also needs the shape.
    return {
        {"int8 affine per output channel", "ios16",
         "q = rng.integers(-128, 128, S); s = (rng.random(S[0]) * 0.02 + 0.001).astype(np.float32); zp = rng.integers(-8, 8, S[0])\n"
         "part.update(q=q, s=s, zp=zp); dense = along0(s) * (q.astype(np.float32) - along0(zp).astype(np.float32))",
         {{"q", T::int8}, {"s", T::fp32}, {"zp", T::int8}},
         "tensor<fp32, {shape}> w = constexpr_affine_dequantize()[quantized_data = {q}, scale = {s}, zero_point = {zp}, axis = int32(0), name = string(\"w\")]"},
        {"uint8 affine per input channel with fp16 scales", "ios16",
         "q = rng.integers(0, 256, S); s = (rng.random(S[1]) * 0.02 + 0.001).astype(np.float16); zp = rng.integers(120, 136, S[1])\n"
         "part.update(q=q, s=s, zp=zp)\n"
         "sh = [1] * len(S); sh[1] = S[1]\n"
         "dense = s.astype(np.float32).reshape(sh) * (q.astype(np.float32) - zp.reshape(sh).astype(np.float32))",
         {{"q", T::uint8}, {"s", T::fp16}, {"zp", T::uint8}},
         "tensor<fp16, {shape}> w = constexpr_affine_dequantize()[quantized_data = {q}, scale = {s}, zero_point = {zp}, axis = int32(1), name = string(\"w\")]",
         "fp16"},
        {"int4 blockwise in blocks of 1 x 16 (or what divides the shape)", "ios18",
         "d = rng.integers(-8, 8, S); s = scales(1, 16); part.update(d=d, s=s); dense = blocks(s) * d.astype(np.float32)",
         {{"d", T::int4}, {"s", T::fp32}},
         "tensor<fp32, {shape}> w = constexpr_blockwise_shift_scale(data = {d}, scale = {s})[name = string(\"w\")]"},
        {"uint4 blockwise in blocks of 8 x 8 with a uint4 offset", "ios18",
         "d = rng.integers(0, 16, S); s = scales(8, 8); o = rng.integers(0, 16, s.shape); part.update(d=d, s=s, o=o)\n"
         "dense = blocks(s) * (d.astype(np.float32) - blocks(o).astype(np.float32))",
         {{"d", T::uint4}, {"s", T::fp32}, {"o", T::uint4}},
         "tensor<fp32, {shape}> w = constexpr_blockwise_shift_scale(data = {d}, scale = {s}, offset = {o})[name = string(\"w\")]"},
        {"int8 blockwise per output channel with an fp32 offset", "ios18",
         "d = rng.integers(-128, 128, S); s = scales(1, S[1]); o = rng.random(s.shape).astype(np.float32); part.update(d=d, s=s, o=o)\n"
         "dense = blocks(s) * (d.astype(np.float32) - blocks(o))",
         {{"d", T::int8}, {"s", T::fp32}, {"o", T::fp32}},
         "tensor<fp32, {shape}> w = constexpr_blockwise_shift_scale(data = {d}, scale = {s}, offset = {o})[name = string(\"w\")]"},
        {"4-bit palette, one table", "ios18",
         "i = rng.integers(0, 16, S); l = (rng.random((1,) * len(S) + (16, 1)) - 0.5).astype(np.float32); part.update(i=i, l=l)\n"
         "dense = l.reshape(16)[i]",
         {{"i", T::uint4}, {"l", T::fp32}},
         "tensor<fp32, {shape}> w = constexpr_lut_to_dense(indices = {i}, lut = {l})[name = string(\"w\")]"},
        {"2-bit palette, a table per 8 output channels in fp16", "ios18",
         "i = rng.integers(0, 4, S); l = (rng.random((S[0] // 8,) + (1,) * (len(S) - 1) + (4, 1)) - 0.5).astype(np.float16); part.update(i=i, l=l)\n"
         "dense = np.take_along_axis(np.repeat(l.reshape(S[0] // 8, 4), 8, 0).astype(np.float32), i.reshape(S[0], -1), 1).reshape(S)",
         {{"i", T::uint2}, {"l", T::fp16}},
         "tensor<fp16, {shape}> w = constexpr_lut_to_dense(indices = {i}, lut = {l})[name = string(\"w\")]",
         "fp16"},
        {"ios16 4-bit palette", "ios16",
         "i = rng.integers(0, 16, S); l = (rng.random(16) - 0.5).astype(np.float32); part.update(i=packed(i.ravel(), 4), l=l); dense = l[i]",
         {{"i", T::uint8}, {"l", T::fp32}},
         "tensor<fp32, {shape}> w = constexpr_lut_to_dense()[indices = {i}, lut = {l}, shape = {uintshape}, name = string(\"w\")]"},
    };
}

// Each sets x, the product y in float64, mag (the same product over magnitudes, which
// bounds its rounding) and k (the terms of each sum).
std::vector<PackedProduct> packedProducts() {
    // The shapes are picked for their edges. With S = (24, 45) a row of 4-bit values takes 180
    // bits, or 22.5 bytes, so each second row starts in the middle of a byte. k counts the terms
    // behind one output element: the columns for linear, the rows (64) for the matmul that reads
    // the weight as it lies, and input channels times taps for conv, 16 * 3 = 48 in the last case.
    return {
        {"linear over many rows", "S = (72, 96); x = rng.random((37, 96)).astype(np.float32) - 0.5; y = f64(x) @ f64(dense).T; mag = abs(x) @ abs(dense).T; k = 96",
         "tensor<fp32, {shape}> y = linear(x = x, weight = w)"},
        {"linear over an odd width, its rows starting inside bytes",
         "S = (24, 45); x = rng.random((5, 45)).astype(np.float32) - 0.5; y = f64(x) @ f64(dense).T; mag = abs(x) @ abs(dense).T; k = 45",
         "tensor<fp32, {shape}> y = linear(x = x, weight = w)"},
        {"linear of three rows over several panels",
         "S = (520, 64); x = rng.random((3, 64)).astype(np.float32) - 0.5; y = f64(x) @ f64(dense).T; mag = abs(x) @ abs(dense).T; k = 64",
         "tensor<fp32, {shape}> y = linear(x = x, weight = w)"},
        {"matmul with the weight transposed",
         "S = (48, 32); x = rng.random((2, 5, 32)).astype(np.float32) - 0.5; y = f64(x) @ f64(dense).T; mag = abs(x) @ abs(dense).T; k = 32",
         "tensor<fp32, {shape}> y = matmul(x = x, y = w, transpose_x = bool(false), transpose_y = bool(true))"},
        {"matmul with the weight as it lies",
         "S = (64, 400); x = rng.random((6, 64)).astype(np.float32) - 0.5; y = f64(x) @ f64(dense); mag = abs(x) @ abs(dense); k = 64",
         "tensor<fp32, {shape}> y = matmul(x = x, y = w, transpose_x = bool(false), transpose_y = bool(false))"},
        {"pointwise conv",
         "S = (40, 32, 1); x = rng.random((2, 32, 70)).astype(np.float32) - 0.5; y = conv(f64(x), f64(dense), 1); mag = conv(abs(x), abs(dense), 1); k = 32",
         "tensor<fp32, {shape}> y = conv(x = x, weight = w, strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
         "dilations = tensor<int32, [1]>([1]), groups = int32(1))"},
        {"conv of kernel 3 in two groups",
         "S = (24, 16, 3); x = rng.random((1, 32, 45)).astype(np.float32) - 0.5; y = conv(f64(x), f64(dense), 2); mag = conv(abs(x), abs(dense), 2); k = 48",
         "tensor<fp32, {shape}> y = conv(x = x, weight = w, strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
         "dilations = tensor<int32, [1]>([1]), groups = int32(2))"},
    };
}

// Writes a shape as MIL text: {72, 96} becomes "[72, 96]", and an empty shape "[]".
std::string packedShape(const std::vector<std::int64_t>& shape) {
    std::string text;
    // The separator goes before each size but the first, which is told by the text still being
    // empty.
    for (auto size : shape) text += (text.empty() ? "" : ", ") + std::to_string(size);
    return "[" + text + "]";
}

// Adds the part's values to the blob file and returns a literal that points at them. The offset
// holds for this blobs object alone, so the same one has to be written into the bundle that uses
// the literal.
std::string packedPartLiteral(const PackedPart& part, const miltest::Array& array, miltest::BlobFileWriter& blobs) {
    const std::string type = fmt::format("tensor<{}, {}>", milTypeName(part.type), packedShape(array.shape));
    // fp16 and fp32 parts share this path; addFloats is told the type to store.
    if (isFloatingType(part.type)) return miltest::blobLiteral(type, blobs.addFloats(part.type, array.values));
    // Python's results arrive as floats. The integers drawn here lie between -128 and 255, which a
    // float holds exactly, so the cast loses nothing.
    return miltest::blobLiteral(type, blobs.addIntegers(part.type, std::vector<std::int64_t>(array.values.begin(), array.values.end())));
}

// Builds the graph of the bundle's first function directly, without a Model, because the byte
// counts the tests compare are fields of the graph. No memory budget is given here.
MilGraph packedGraph(const std::filesystem::path& bundle) {
    const auto layout = BundleLayout::detect(bundle);
    return MilGraph::build(readBundleProgram(layout, bundle.string()).functions.at(0), {.loadBlob = bundleBlobLoader(layout.root, bundle.string())});
}

// Takes the other route to the same bundle: a loaded Model with one input x and the output y. The
// caller registers the backend beforehand.
std::vector<float> packedPrediction(const std::filesystem::path& bundle, const miltest::Array& x) {
    const auto model = Model::load(bundle);
    return readFloats(*model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}})).requiredFeature("y"));
}

// Goes through every form with every product, 8 * 7 = 56 pairs, in two rounds: the first gathers
// all the Python into one script, the second writes two bundles for each pair, compares their
// graphs' byte counts, and checks the predictions against each other and against numpy.
TEST(MilPacked, ProductsReadCompressedWeightsPackedAndGiveTheExpandedValues) {
    registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto forms = packedForms();
    const auto products = packedProducts();
    // One script for all pairs starts the interpreter once rather than 56 times; the price is that
    // an error in one snippet fails them all.
    std::string script = packedHelpers;
    for (std::size_t f = 0; f < forms.size(); ++f) {
        for (std::size_t p = 0; p < products.size(); ++p) {
            // The product fixes S and x; the form then compresses a weight of shape S.
            const std::string& python = products[p].python;
            // For "S = (72, 96); x = ..." the cut leaves "S = (72, 96)" before the form's Python
            // and "x = ..." after it.
            const auto split = python.find(';');
            // part is emptied first, or the previous form's entries would be written out under
            // this pair's keys. The spaces after the semicolon are skipped because Python would
            // take them for an indent.
            script += fmt::format("part = {{}}\n{}\n{}\n{}\n", python.substr(0, split), forms[f].python, python.substr(python.find_first_not_of(' ', split + 1)));
            // Outputs are keyed by form and product index, so the pairs cannot overwrite each
            // other. The bound is k fp32 epsilons (2^-23 each) of the summed magnitudes: with k =
            // 96 about 1.1e-5 of mag. The tiny constant added keeps it above zero where mag is
            // zero.
            script += fmt::format("outputs['{0}_{1}_x'] = x\noutputs['{0}_{1}_y'] = y\noutputs['{0}_{1}_dense'] = dense\n"
                                  "outputs['{0}_{1}_bound'] = mag * k * np.finfo(np.float32).eps + 1e-30\n"
                                  "for name, value in part.items():\n    outputs['{0}_{1}_' + name] = np.asarray(value)\n",
                                  f, p);
        }
    }
    const auto arrays = miltest::runPython(script, {});
    int bundles = 0;
    for (std::size_t f = 0; f < forms.size(); ++f) {
        for (std::size_t p = 0; p < products.size(); ++p) {
            const auto& form = forms[f];
            SCOPED_TRACE(form.name + ", " + products[p].name);
            // Must spell keys just as the script does: the third form with the fifth product has
            // its input under "2_4_x".
            const auto key = [&](const std::string& name) { return fmt::format("{}_{}_{}", f, p, name); };
            ASSERT_TRUE(arrays.count(key("y")));
            const auto& x = arrays.at(key("x"));
            const auto& y = arrays.at(key("y"));
            const auto& dense = arrays.at(key("dense"));
            miltest::BlobFileWriter blobs;
            std::string weight = form.statement;
            // Replaces the first occurrence alone and leaves the text as it is when there is none,
            // so {uintshape} can be offered to all forms though one uses it. As the braces are
            // part of the search, {s} does not match inside {shape}.
            auto put = [](std::string& text, const std::string& placeholder, const std::string& value) {
                if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
            };
            put(weight, "{shape}", packedShape(dense.shape));
            std::string uints;
            for (auto size : dense.shape) uints += (uints.empty() ? "" : ", ") + std::to_string(size);
            // The shape as a value rather than a type: for a 72 by 96 weight, tensor<uint32,
            // [2]>([72, 96]).
            put(weight, "{uintshape}", fmt::format("tensor<uint32, [{}]>([{}])", dense.shape.size(), uints));
            // Fills blobs once for the pair; both bundles below are written from it, so their
            // stored weights are the same and a difference in values can come only from how the
            // weight is read.
            for (const auto& part : form.parts) put(weight, "{" + part.name + "}", packedPartLiteral(part, arrays.at(key(part.name)), blobs));
            std::string product = products[p].statement;
            put(product, "{shape}", packedShape(y.shape));

            // Indexed by the loop's bool: 0 is the bundle whose weight stays packed, 1 the one
            // that also returns w.
            std::filesystem::path paths[2];
            for (const bool expanded : {false, true}) {
                miltest::ProgramBuilder program(form.opset);
                program.input(fmt::format("tensor<fp32, {}>", packedShape(x.shape)), "x").op(weight).op(product).output("y");
                // Returning the weight too makes the graph expand it.
                if (expanded) program.output("w");
                // The counter runs on across all pairs, so no bundle is written over an earlier
                // one.
                paths[expanded] = folder / fmt::format("Packed{}.mlmodelc", bundles++);
                miltest::MilBundleWriter writer(paths[expanded]);
                writer.writeProgram(program.text());
                writer.writeDescription(miltest::describeProgram(program.program()));
                writer.writeWeights(blobs);
            }
            // The counts are read from graphs built for that purpose; the predictions further down
            // load the same two bundles again as models.
            const auto packedBytes = packedGraph(paths[0]);
            const auto expandedBytes = packedGraph(paths[1]);
            // What is held is what is stored (less the op's own small parameters), well below fp32.
            EXPECT_GT(packedBytes.packedConstantBytes, 0u);
            EXPECT_LE(packedBytes.constantBytes, packedBytes.storedConstantBytes);
            // Two thirds leaves room for scales and offsets beside the data. The int8 form with
            // fp32 offsets over the (24, 16, 3) weight stores 1,152 bytes of data, 288 of scales
            // and 288 of offsets, 1,728 in all, against a limit of 3,072.
            EXPECT_LT(packedBytes.constantBytes, dense.count() * 4 * 2 / 3);
            // The contrast that gives the check above its meaning: once w is an output nothing
            // stays packed, and the graph holds at least 4 bytes for each element.
            EXPECT_EQ(expandedBytes.packedConstantBytes, 0u);
            EXPECT_GE(expandedBytes.constantBytes, dense.count() * 4);

            const auto actual = packedPrediction(paths[0], x);
            const auto expanded = packedPrediction(paths[1], x);
            // The sizes are asserted, not just expected, because the loop below indexes all three
            // arrays by the same i.
            ASSERT_EQ(actual.size(), y.count());
            ASSERT_EQ(expanded.size(), y.count());
            // A sum of k products in fp32 rounds by at most k float steps of its terms' magnitudes.
            const auto& bound = arrays.at(key("bound"));
            // The packed result is held to the bound twice, against the expanded run and against
            // numpy. The first tells an error in reading packed data from one in the product
            // itself, which would show in both runs.
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < actual.size(); ++i) {
                const bool near = std::fabs(actual[i] - expanded[i]) <= bound.values[i] && std::fabs(actual[i] - y.values[i]) <= bound.values[i];
                // Reports the first three bad elements in full and merely counts the others, so a
                // wrong kernel does not flood the log; the expectation after the loop gives the
                // total.
                if (!near && ++wrong <= 3) ADD_FAILURE() << "element " << i << ": " << actual[i] << " packed, " << expanded[i] << " expanded, " << y.values[i] << " numpy";
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// Needs no backend, since it loads no model: the report is made from the bundle on disk.
TEST(MilPacked, TheInspectorPrintsTheBytesHeldOnceLoaded) {
    testsupport::TemporaryFolder folder;
    miltest::BlobFileWriter blobs;
    std::vector<std::int64_t> indices(64 * 32);
    // As 7 and 16 share no factor, the indices step through all of 0 to 15 before they repeat, so
    // they fit uint4 and use each table entry.
    for (std::size_t k = 0; k < indices.size(); ++k) indices[k] = static_cast<std::int64_t>(k * 7 % 16);
    const auto indicesAt = blobs.addIntegers(MilDataType::uint4, indices);
    // Declared as [1, 1, 16, 1] below: one table for the whole weight, with 16 entries of one
    // value each.
    const auto tableAt = blobs.addFloats(MilDataType::fp32, miltest::randomValues(16, 3));
    miltest::ProgramBuilder program("ios18");
    program.input("tensor<fp32, [2, 32]>", "x")
        .op("tensor<fp32, [64, 32]> w = constexpr_lut_to_dense(indices = " + miltest::blobLiteral("tensor<uint4, [64, 32]>", indicesAt) +
            ", lut = " + miltest::blobLiteral("tensor<fp32, [1, 1, 16, 1]>", tableAt) + ")")
        .op("tensor<fp32, [2, 64]> y = linear(x = x, weight = w)")
        .output("y");
    // Program, description and weights all have to be in the bundle before the report reads it.
    miltest::MilBundleWriter writer(folder / "Palette.mlmodelc");
    writer.writeProgram(program.text());
    writer.writeDescription(miltest::describeProgram(program.program()));
    writer.writeWeights(blobs);
    // 2,048 four-bit indices and 16 fp32 entries: 1,024 + 64 bytes, where fp32 would hold 8,192.
    EXPECT_NE(bundleReport(writer.bundle()).find("  constants: 1088 bytes stored, 1088 bytes held once loaded (1088 of them compressed weights kept packed)\n"),
              std::string::npos)
        << bundleReport(writer.bundle());
}

// An fp16 program whose weights are fp16 blobs: those only linear, matmul and conv read
// are held as stored (2 bytes an element) and widened a panel at a time; one an add reads
// is decoded. The outputs agree with numpy over the same fp16 values.
TEST(MilPacked, HalfWeightsThatOnlyProductsReadStayAsStored) {
    testsupport::TemporaryFolder folder;
    miltest::BlobFileWriter blobs;
    // Rounds values to fp16 and widens them again, so the floats given to numpy are exactly those
    // the blob stores. Without this numpy would work from unrounded weights and the comparison
    // would include the rounding of each one.
    auto half = [](std::vector<float> values) {
        for (float& value : values) value = floatFromFloat16(float16FromFloat(value));
        return values;
    };
    const miltest::Array x{.shape = {2, 32}, .values = half(miltest::randomValues(64, 1))};
    const miltest::Array signal{.shape = {1, 8, 20}, .values = half(miltest::randomValues(160, 2))};
    const miltest::Array wl{.shape = {64, 32}, .values = half(miltest::randomValues(64 * 32, 3, -0.2f, 0.2f))};
    const miltest::Array wm{.shape = {32, 48}, .values = half(miltest::randomValues(32 * 48, 4, -0.2f, 0.2f))};
    const miltest::Array wc{.shape = {16, 8, 3}, .values = half(miltest::randomValues(16 * 8 * 3, 5, -0.2f, 0.2f))};
    // Shaped like the linear's output, because the add reads it; it is the one weight here that no
    // product reads.
    const miltest::Array wa{.shape = {2, 64}, .values = half(miltest::randomValues(128, 6))};
    // Appends the weight to the blob file as fp16, 2 bytes an element, and returns where it went.
    const auto at = [&](const miltest::Array& weight) { return blobs.addFloats(MilDataType::fp16, weight.values); };
    const auto linearAt = at(wl), matmulAt = at(wm), convAt = at(wc), addAt = at(wa);
    miltest::ProgramBuilder program("ios18");
    // Three products, each with a weight of its own, so that linear, matmul and conv are each seen
    // to leave theirs packed; the add follows the linear, which puts a packed and a decoded
    // constant behind the same output.
    program.input("tensor<fp16, [2, 32]>", "x")
        .input("tensor<fp16, [1, 8, 20]>", "signal")
        .op("tensor<fp16, [64, 32]> wl = const()[name = string(\"wl\"), val = " + miltest::blobLiteral("tensor<fp16, [64, 32]>", linearAt) + "]")
        .op("tensor<fp16, [32, 48]> wm = const()[name = string(\"wm\"), val = " + miltest::blobLiteral("tensor<fp16, [32, 48]>", matmulAt) + "]")
        .op("tensor<fp16, [16, 8, 3]> wc = const()[name = string(\"wc\"), val = " + miltest::blobLiteral("tensor<fp16, [16, 8, 3]>", convAt) + "]")
        .op("tensor<fp16, [2, 64]> wa = const()[name = string(\"wa\"), val = " + miltest::blobLiteral("tensor<fp16, [2, 64]>", addAt) + "]")
        .op("tensor<fp16, [2, 64]> l = linear(x = x, weight = wl)")
        .op("tensor<fp16, [2, 64]> y = add(x = l, y = wa)")
        .op("tensor<fp16, [2, 48]> m = matmul(x = x, y = wm, transpose_x = bool(false), transpose_y = bool(false))")
        .op("tensor<fp16, [1, 16, 18]> c = conv(x = signal, weight = wc, strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
            "dilations = tensor<int32, [1]>([1]), groups = int32(1))")
        .output("y")
        .output("m")
        .output("c");
    miltest::MilBundleWriter writer(folder / "Half.mlmodelc");
    writer.writeProgram(program.text());
    writer.writeDescription(miltest::describeProgram(program.program()));
    writer.writeWeights(blobs);

    const auto layout = BundleLayout::detect(writer.bundle());
    const auto parsed = readBundleProgram(layout, "bundle");
    const auto graph = MilGraph::build(parsed.functions[0], {.loadBlob = bundleBlobLoader(layout.root, "bundle"), .subject = "bundle"});
    // 2 * (2,048 + 1,536 + 384) = 7,936 bytes: fp16 size, for the three weights that products
    // read.
    const std::size_t productBytes = 2 * (wl.count() + wm.count() + wc.count());
    EXPECT_EQ(graph.packedConstantBytes, productBytes);
    // Only wa is widened (by its own 256 bytes); everything else is held as stored.
    EXPECT_EQ(graph.constantBytes, graph.storedConstantBytes + 2 * wa.count());

    // Comes this late because the graph above is built directly; loading a model is what calls for
    // the backend.
    registerMilProgramBackend();
    const auto model = Model::load(writer.bundle());
    // The program declares its inputs as fp16, so they are passed in that type; having been
    // rounded by half, they lose nothing on the way.
    const auto outputs = model.prediction(DictionaryFeatureProvider(
        {{"x", miltest::multiArray(x, MultiArrayDataType::float16)}, {"signal", miltest::multiArray(signal, MultiArrayDataType::float16)}}));
    // linear multiplies by the transposed weight, matmul by the weight as it lies. The conv adds
    // up three taps over windows of 18 frames, as 20 - 3 + 1 = 18, and np.stack over a list of one
    // puts back the batch dimension.
    const auto expected = miltest::runPython(R"(
f = lambda n: inputs[n].astype(np.float64)
outputs['y'] = f('x') @ f('wl').T + f('wa')
outputs['m'] = f('x') @ f('wm')
s, w = f('signal')[0], f('wc')
outputs['c'] = np.stack([sum(w[:, :, t] @ s[:, t:t + 18] for t in range(3))])
)",
                                             {{"x", x}, {"signal", signal}, {"wl", wl}, {"wm", wm}, {"wc", wc}, {"wa", wa}});
    for (const char* name : {"y", "m", "c"}) {
        SCOPED_TRACE(name);
        const auto actual = readFloats(*outputs.requiredFeature(name));
        const auto& wanted = expected.at(name).values;
        ASSERT_EQ(actual.size(), wanted.size());
        // The outputs are rounded to fp16 at the edge: half a step of 2^-10 relative.
        for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], wanted[i], 1e-3 * std::max(1.0f, std::fabs(wanted[i]))) << i;
    }
}

// Writes the program and its weights as a bundle at path, and builds its graph under budget.
MilGraph writtenGraph(const std::filesystem::path& path, miltest::ProgramBuilder& program, const miltest::BlobFileWriter& blobs,
                      std::size_t budget = static_cast<std::size_t>(-1)) {
    // The bundle stays on disk after the call, so the tests load it again as a model to check its
    // values. The budget holds for this graph alone; such a later load goes by its own
    // configuration. Left out, the budget is the largest size_t, which no constant here comes
    // near.
    miltest::MilBundleWriter writer(path);
    writer.writeProgram(program.text());
    writer.writeDescription(miltest::describeProgram(program.program()));
    writer.writeWeights(blobs);
    const auto layout = BundleLayout::detect(path);
    return MilGraph::build(readBundleProgram(layout, "bundle").functions.at(0),
                           {.loadBlob = bundleBlobLoader(layout.root, "bundle"), .subject = "bundle", .memoryBudget = budget});
}

// Whether the graph holds the constant named so packed as the products' kernel reads it.
bool heldAsProductsRead(const MilGraph& graph, const std::string& name) {
    // Looks a value up by name. The result is false when no constant of that name is packed, and
    // also when there is one whose productOperand is null, so false alone does not tell a decoded
    // weight from one kept in its stored form.
    for (const auto& value : graph.values) {
        if (value.name == name && value.constant && value.constant->packedWeight()) return value.constant->packedWeight()->productOperand() != nullptr;
    }
    return false;
}

// An fp32 weight that only products read, all as the same B, is held packed as their
// kernel reads it, in place of the stored form: no more bytes than stored, counted against
// the budget, and read as stored where the budget has no room for it. One that another op
// reads, or that products read both transposed and plain, stays as stored. Each program
// agrees with numpy, and its fp16 form stays as the bundle stores it.
TEST(MilPacked, Fp32WeightsOnlyProductsReadAreHeldAsTheirKernelReadsThem) {
    // One way of reading w. Each case runs twice, with {t} replaced by fp32 and by fp16.
    struct Case {
        std::string name;
        std::vector<std::string> ops;  // of x [70, 40] and w [40, 40], the last giving y
        // An expression over float64 x and w that must give the same result as the ops.
        std::string numpy;
        // What is expected of the fp32 run; in the fp16 run w is never expected in the kernel's
        // form.
        bool packed;
        // Limits the graph built for the byte counts, not the model loaded for the values.
        std::size_t budget = static_cast<std::size_t>(-1);
    };
    // w is square so the same weight can be read plain or transposed without changing any shape,
    // and random so that mixing up the two changes the values. The last budget is 6,399 bytes, one
    // less than the 6,400 that w takes as fp32.
    const std::vector<Case> cases{
        {"a linear", {"tensor<{t}, [70, 40]> y = linear(x = x, weight = w)"}, "x @ w.T", true},
        {"two linears and a matmul transposing it",
         {"tensor<{t}, [70, 40]> a = linear(x = x, weight = w)", "tensor<{t}, [70, 40]> b = linear(x = a, weight = w)",
          "tensor<{t}, [70, 40]> y = matmul(x = b, y = w, transpose_x = bool(false), transpose_y = bool(true))"},
         "x @ w.T @ w.T @ w.T", true},
        {"a matmul as stored", {"tensor<{t}, [70, 40]> y = matmul(x = x, y = w, transpose_x = bool(false), transpose_y = bool(false))"}, "x @ w", true},
        {"a linear and an add",
         {"tensor<{t}, [70, 40]> a = linear(x = x, weight = w)",
          "tensor<{t}, [40, 40]> s = slice_by_size(x = a, begin = tensor<int32, [2]>([0, 0]), size = tensor<int32, [2]>([40, 40]))",
          "tensor<{t}, [40, 40]> y = add(x = s, y = w)"},
         "(x @ w.T)[:40] + w", false},
        {"a linear and a matmul as stored",
         {"tensor<{t}, [70, 40]> a = linear(x = x, weight = w)", "tensor<{t}, [70, 40]> y = matmul(x = a, y = w, transpose_x = bool(false), transpose_y = bool(false))"},
         "x @ w.T @ w", false},
        {"a matmul as its left side", {"tensor<{t}, [40, 70]> y = matmul(x = w, y = x, transpose_x = bool(true), transpose_y = bool(true))"}, "w.T @ x.T", false},
        {"a linear, past the budget", {"tensor<{t}, [70, 40]> y = linear(x = x, weight = w)"}, "x @ w.T", false, 40 * 40 * 4 - 1},
    };
    testsupport::TemporaryFolder folder;
    registerMilProgramBackend();
    const miltest::Array x{.shape = {70, 40}, .values = miltest::randomValues(70 * 40, 21)};
    const miltest::Array w{.shape = {40, 40}, .values = miltest::randomValues(40 * 40, 22, -0.5f, 0.5f)};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto& test = cases[c];
        SCOPED_TRACE(test.name);
        for (const char* type : {"fp32", "fp16"}) {
            SCOPED_TRACE(type);
            const bool half = std::string(type) == "fp16";
            miltest::BlobFileWriter blobs;
            // The same values in both runs; the fp16 one rounds them as they are stored.
            const auto at = blobs.addFloats(half ? MilDataType::fp16 : MilDataType::fp32, w.values);
            // Replaces every {t}. The loop ends because neither type name contains the
            // placeholder.
            const auto typed = [&](std::string text) {
                for (std::size_t k; (k = text.find("{t}")) != std::string::npos;) text.replace(k, 3, type);
                return text;
            };
            miltest::ProgramBuilder program("ios18");
            program.input(typed("tensor<{t}, [70, 40]>"), "x").op(typed("tensor<{t}, [40, 40]> w = const()[name = string(\"w\"), val = ") +
                                                                   miltest::blobLiteral(typed("tensor<{t}, [40, 40]>"), at) + "]");
            for (const auto& op : test.ops) program.op(typed(op));
            program.output("y");
            // Case index and type together keep the bundles apart.
            const auto bundle = folder / fmt::format("Fp32Weight{}{}.mlmodelc", c, type);
            const auto graph = writtenGraph(bundle, program, blobs, test.budget);
            const bool packedForProducts = heldAsProductsRead(graph, "w");
            EXPECT_EQ(packedForProducts, test.packed && !half);
            // Allows a tenth over the stored size. The fp16 run is also allowed all of w widened
            // to fp32, 6,400 bytes, because the cases in which another op reads w may decode it.
            EXPECT_LE(graph.constantBytes, graph.storedConstantBytes * 11 / 10 + (half ? w.count() * 4 : 0));
            if (packedForProducts) {
                // What the packed weight allocates, beside the ops' flags.
                EXPECT_GE(graph.computedConstantBytes, w.count() * 4);
                EXPECT_LT(graph.computedConstantBytes, w.count() * 4 + 64);
            }
            // Where products alone read w in one orientation, that allowance is withdrawn: the
            // fp16 graph must hold exactly what is stored.
            if (half && test.packed) {
                EXPECT_EQ(graph.constantBytes, graph.storedConstantBytes) << "fp16 weights stay as stored";
            }

            const auto model = Model::load(bundle);
            // The input has to be of the type that this run's program declares.
            const auto actual = readFloats(*model.prediction(DictionaryFeatureProvider(
                {{"x", miltest::multiArray(x, half ? MultiArrayDataType::float16 : MultiArrayDataType::float32)}})).requiredFeature("y"));
            // Casting x and w to the run's type before widening them makes numpy start from the
            // values the model sees. The products are then taken in float64, so the difference
            // left is the model's own rounding.
            const auto expected = miltest::runPython(fmt::format("t = np.float16 if {} else np.float32\n"
                                                                 "x, w = (inputs[n].astype(t).astype(np.float64) for n in ('x', 'w'))\n"
                                                                 "outputs['y'] = np.asarray({})\n",
                                                                 half ? "True" : "False", test.numpy),
                                                     {{"x", x}, {"w", w}});
            const auto& wanted = expected.at("y").values;
            ASSERT_EQ(actual.size(), wanted.size());
            std::size_t wrong = 0;
            // The tolerance is relative for values above 1 and absolute below, and 200 times wider
            // for fp16, whose programs pass fp16 values from op to op.
            for (std::size_t i = 0; i < actual.size(); ++i) wrong += std::fabs(actual[i] - wanted[i]) > (half ? 2e-2 : 1e-4) * std::max(1.0f, std::fabs(wanted[i]));
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// Packing a weight only saves time, so it takes no room a constant the model must hold
// needs, whichever of the two the program declares first, and at most half the budget, the
// rest being left to predictions: w (6,400 bytes packed) beside a cast of an fp16 v to fp32
// (11,200 bytes held), under budgets that fit v alone, and v and w within half or just not.
TEST(MilPacked, PackingTakesNoRoomAHeldConstantOrHalfTheBudgetNeeds) {
    // A memory budget, and whether packing w still fits under it.
    struct Case {
        std::size_t budget;
        bool wanted;  // w held packed
    };
    // v widened takes 70 * 40 * 4 = 11,200 bytes and w 6,400, together 17,600. A budget of 11,300
    // holds v with 100 bytes to spare. Half of 35,199 is 17,599, one byte short of both, and half
    // of 35,200 is exactly 17,600.
    const std::vector<Case> cases{{11300, false}, {2 * 17600 - 1, false}, {2 * 17600, true}};
    testsupport::TemporaryFolder folder;
    registerMilProgramBackend();
    const miltest::Array x{.shape = {70, 40}, .values = miltest::randomValues(70 * 40, 31)};
    const miltest::Array w{.shape = {40, 40}, .values = miltest::randomValues(40 * 40, 32, -0.5f, 0.5f)};
    miltest::Array v{.shape = {70, 40}, .values = miltest::randomValues(70 * 40, 33)};
    // Makes v a set of fp16 values held as floats, so that storing it as fp16 and casting it back
    // gives numpy's v unchanged.
    for (float& value : v.values) value = floatFromFloat16(float16FromFloat(value));
    for (const auto& test : cases) {
        // Both orders matter for the smallest budget: if w took its 6,400 bytes merely for being
        // declared first, 4,900 would be left for the 11,200 that v needs.
        for (const bool weightFirst : {true, false}) {
            SCOPED_TRACE(fmt::format("budget {}, {} first", test.budget, weightFirst ? "w" : "v"));
            miltest::BlobFileWriter blobs;
            // The blob order is the same in both runs; just the order of the two declarations
            // changes.
            const auto wAt = blobs.addFloats(MilDataType::fp32, w.values);
            const auto vAt = blobs.addFloats(MilDataType::fp16, v.values);
            const std::string wOp = "tensor<fp32, [40, 40]> w = const()[name = string(\"w\"), val = " + miltest::blobLiteral("tensor<fp32, [40, 40]>", wAt) + "]";
            const std::string vOp = "tensor<fp16, [70, 40]> v = const()[name = string(\"v\"), val = " + miltest::blobLiteral("tensor<fp16, [70, 40]>", vAt) + "]";
            miltest::ProgramBuilder program("ios18");
            program.input("tensor<fp32, [70, 40]>", "x").op(weightFirst ? wOp : vOp).op(weightFirst ? vOp : wOp);
            // v is constant, so the result of its cast is a constant as well, one that the graph
            // has to hold because the add reads it.
            program.op("tensor<fp32, [70, 40]> vf = cast(x = v, dtype = string(\"fp32\"))")
                .op("tensor<fp32, [70, 40]> l = linear(x = x, weight = w)")
                .op("tensor<fp32, [70, 40]> y = add(x = l, y = vf)")
                .output("y");
            const auto bundle = folder / fmt::format("Room{}{}.mlmodelc", test.budget, weightFirst ? "W" : "V");
            const auto graph = writtenGraph(bundle, program, blobs, test.budget);
            EXPECT_EQ(heldAsProductsRead(graph, "w"), test.wanted);
            // When w is packed the limit is half the budget, 17,600 bytes, which v and w at 4
            // bytes an element fill completely. Otherwise the whole budget is the limit.
            EXPECT_LE(graph.computedConstantBytes, test.wanted ? test.budget / 2 : test.budget);

            // All three budgets lie below 1 MiB, so the model is loaded with 1 MiB each time. The
            // small budgets test what the graph keeps; the values are checked with room to run.
            const auto model = Model::load(bundle, ModelConfiguration{.memoryBudget = std::max<std::size_t>(test.budget, 1 << 20)});
            const auto actual = readFloats(*model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}})).requiredFeature("y"));
            const auto expected = miltest::runPython("f = lambda n: inputs[n].astype(np.float64)\noutputs['y'] = f('x') @ f('w').T + f('v')\n",
                                                     {{"x", x}, {"w", w}, {"v", v}});
            const auto& wanted = expected.at("y").values;
            ASSERT_EQ(actual.size(), wanted.size());
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < actual.size(); ++i) wrong += std::fabs(actual[i] - wanted[i]) > 1e-4 * std::max(1.0f, std::fabs(wanted[i]));
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// Graphs built from one bundle (a model's with its passes and without them) hold each
// packed weight once, though each reads the weight file anew.
TEST(MilPacked, GraphsOfOneBundleHoldAPackedWeightOnce) {
    // Compares byte counts alone and predicts nothing, so it registers no backend.
    testsupport::TemporaryFolder folder;
    miltest::BlobFileWriter blobs;
    const auto at = blobs.addFloats(MilDataType::fp32, miltest::randomValues(64 * 40, 70));
    miltest::ProgramBuilder program("ios18");
    program.input("tensor<fp32, [70, 40]>", "x")
        .op("tensor<fp32, [64, 40]> w = const()[name = string(\"w\"), val = " + miltest::blobLiteral("tensor<fp32, [64, 40]>", at) + "]")
        .op("tensor<fp32, [70, 64]> y = linear(x = x, weight = w)")
        .output("y");
    const auto bundle = folder / "Twice.mlmodelc";
    // Built with the passes on, and still alive when the second graph is built from the same
    // files.
    const auto first = writtenGraph(bundle, program, blobs);
    const auto layout = BundleLayout::detect(bundle);
    // Gets a blob loader of its own and leaves the passes out, so the two graphs have neither the
    // loader nor the rewritten program in common.
    const auto second = MilGraph::build(readBundleProgram(layout, "bundle").functions.at(0),
                                        {.loadBlob = bundleBlobLoader(layout.root, "bundle"), .subject = "bundle", .rewrite = false});
    // Without this the equalities below could hold for graphs that had packed nothing.
    ASSERT_TRUE(heldAsProductsRead(first, "w") && heldAsProductsRead(second, "w"));
    // Counting over both graphs must give no more than either has alone. Two copies of the packed
    // 64 by 40 weight would add a further 10,240 bytes to the sum.
    EXPECT_EQ(computedConstantBytesOf({&first, &second}), first.computedConstantBytes);
    EXPECT_EQ(computedConstantBytesOf({&first, &second}), second.computedConstantBytes);
}

// A conv's fp32 weight that only convs read, all with the same groups, is held packed as
// the product's rows, on a pool of any size, and gives the bits the same conv gives reading the weight as stored (the program also
// returning it): strides, dilations and padding, groups whose rows end inside the kernel's
// groups of 4, and a depth of several panels. One that a conv too small for the shared
// product reads, or convs of other groups, stays as stored. All agree with numpy.
TEST(MilPacked, ConvWeightsAreHeldAsTheProductsRows) {
    // A weight, the convs that read it, and whether they let it be held as rows.
    struct Case {
        std::string name;
        std::int64_t channels, frames;  // of x
        // Output channels, input channels per group, taps. The channels of the conv's input must
        // equal the second number times its groups.
        std::vector<std::int64_t> weight;
        std::vector<std::int64_t> groups;  // a conv of x (or, for the second, of x2 of twice the channels) for each
        bool packed;
        // Shared by all the convs of the case; the defaults give a plain valid conv.
        std::int64_t stride = 1, dilation = 1, padBegin = 0, padEnd = 0;
    };
    // The second case sets stride, dilation and both paddings at once. In the third, each group
    // has 70 rows, which is 17 fours and 2 over. The fourth has a depth of 200 * 9 = 1,800 values
    // per output. In the last, the 8 input channels per group match x with one group and x2, of 16
    // channels, with two.
    const std::vector<Case> cases{
        {"one group", 40, 300, {96, 40, 5}, {1}, true},
        {"strided, dilated and padded", 40, 301, {72, 40, 5}, {1}, true, 2, 2, 3, 1},
        {"two groups of 70 rows", 40, 300, {140, 20, 3}, {2}, true},
        {"several panels of the depth", 200, 130, {96, 200, 9}, {1}, true},
        {"too small to share", 8, 20, {16, 8, 3}, {1}, false},
        {"read with other groups", 8, 200, {64, 8, 3}, {1, 2}, false},
    };
    testsupport::TemporaryFolder folder;
    registerMilProgramBackend();
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto& test = cases[c];
        SCOPED_TRACE(test.name);
        const miltest::Array x{.shape = {1, test.channels, test.frames}, .values = miltest::randomValues(test.channels * test.frames, 40 + c)};
        // Made and declared in each case, though it is read just where there is a second conv, so
        // the program's inputs are the same throughout.
        const miltest::Array x2{.shape = {1, 2 * test.channels, test.frames}, .values = miltest::randomValues(2 * test.channels * test.frames, 50 + c)};
        const auto count = test.weight[0] * test.weight[1] * test.weight[2];
        const miltest::Array w{.shape = test.weight, .values = miltest::randomValues(static_cast<std::size_t>(count), 60 + c, -0.3f, 0.3f)};
        const auto taps = test.weight[2];
        // The usual conv length, with the division rounding down. In the second case it is (301 +
        // 3 + 1 - 2 * 4 - 1) / 2 + 1 = 149 frames.
        const auto frames = (test.frames + test.padBegin + test.padEnd - test.dilation * (taps - 1) - 1) / test.stride + 1;
        // Indexed first by whether w is returned, then by conv.
        std::vector<std::vector<float>> results[2];
        // The two passes write the same weight and convs. Returning w in the second keeps it as
        // stored, which makes that run the reference for the bits.
        for (const bool returned : {false, true}) {
            miltest::BlobFileWriter blobs;
            const std::string weightType = fmt::format("tensor<fp32, {}>", packedShape(test.weight));
            miltest::ProgramBuilder program("ios17");
            program.input(fmt::format("tensor<fp32, [1, {}, {}]>", test.channels, test.frames), "x")
                .input(fmt::format("tensor<fp32, [1, {}, {}]>", 2 * test.channels, test.frames), "x2")
                .op(weightType + " w = const()[name = string(\"w\"), val = " + miltest::blobLiteral(weightType, blobs.addFloats(MilDataType::fp32, w.values)) + "]");
            // The first conv reads x and any later one x2; each gets an output of its own, so each
            // can be compared by itself.
            for (std::size_t k = 0; k < test.groups.size(); ++k) {
                program
                    .op(fmt::format("tensor<fp32, [1, {}, {}]> y{} = conv(x = {}, weight = w, strides = tensor<int32, [1]>([{}]), pad_type = string(\"custom\"), "
                                    "pad = tensor<int32, [2]>([{}, {}]), dilations = tensor<int32, [1]>([{}]), groups = int32({}))",
                                    test.weight[0], frames, k, k ? "x2" : "x", test.stride, test.padBegin, test.padEnd, test.dilation, test.groups[k]))
                    .output(fmt::format("y{}", k));
            }
            if (returned) program.output("w");
            const auto bundle = folder / fmt::format("Conv{}{}.mlmodelc", c, returned);
            const auto graph = writtenGraph(bundle, program, blobs);
            // Returning w counts as another reader, so the second pass must find it unpacked in
            // all cases.
            EXPECT_EQ(heldAsProductsRead(graph, "w"), test.packed && !returned);
            EXPECT_LE(graph.constantBytes, graph.storedConstantBytes * 11 / 10);
            const auto model = Model::load(bundle);
            const auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}, {"x2", miltest::multiArray(x2)}}));
            // Pushed in the order of the groups, so results[returned][k] belongs to conv k.
            for (std::size_t k = 0; k < test.groups.size(); ++k) results[returned].push_back(readFloats(*outputs.requiredFeature(fmt::format("y{}", k))));
        }
        std::string script = "w = inputs['w'].astype(np.float64)\n";
        for (std::size_t k = 0; k < test.groups.size(); ++k) {
            // Pads once, then adds up for each group one matrix product per tap, over samples
            // taken at the stride. The slice ends one past the last sample needed: in the second
            // case, tap 4 starts at 8 and stops at 8 + 2 * 148 + 1 = 305, the padded length, which
            // gives 149 frames. The final [None] restores the batch dimension.
            script += fmt::format("x = np.pad(inputs['{}'].astype(np.float64)[0], ((0, 0), ({}, {})))\ng = {}\nper, size = w.shape[0] // g, w.shape[1]\n"
                                  "outputs['y{}'] = np.concatenate([sum(w[i * per:(i + 1) * per, :, t] @ x[i * size:(i + 1) * size, t * {}:t * {} + {} * ({} - 1) + 1:{}] "
                                  "for t in range({})) for i in range(g)])[None]\n",
                                  k ? "x2" : "x", test.padBegin, test.padEnd, test.groups[k], k, test.dilation, test.dilation, test.stride, frames,
                                  test.stride, taps);
        }
        const auto expected = miltest::runPython(script, {{"x", x}, {"x2", x2}, {"w", w}});
        for (std::size_t k = 0; k < test.groups.size(); ++k) {
            const auto& wanted = expected.at(fmt::format("y{}", k)).values;
            // Both sizes are asserted first, since memcmp below reads that many floats from each.
            ASSERT_EQ(results[0][k].size(), wanted.size());
            ASSERT_EQ(results[1][k].size(), wanted.size());
            // Compares bytes rather than values, so even a zero of the other sign would count as a
            // difference. This holds the packed run to the stored one exactly; numpy, computing in
            // float64, can only be met within a tolerance.
            EXPECT_EQ(std::memcmp(results[0][k].data(), results[1][k].data(), wanted.size() * sizeof(float)), 0) << "the stored weight's bits";
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < wanted.size(); ++i) wrong += std::fabs(results[0][k][i] - wanted[i]) > 1e-4 * std::max(1.0f, std::fabs(wanted[i]));
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// The same in a process whose pool has one thread.
TEST(MilPacked, ConvWeightsAreHeldAsTheProductsRowsInAProcessOfOne) {
    // Runs this same test binary again with the variable set. The link is resolved here because
    // inside the child /proc/self/exe would name env instead. The filter has no wildcard, so it
    // selects the one test and not this one, whose name begins the same way and which would
    // otherwise start itself over and over.
    const auto result = testsupport::runCommand({"/usr/bin/env", "QUILLBAY_ML_THREADS=1", std::filesystem::read_symlink("/proc/self/exe").string(),
                                                 "--gtest_filter=MilPacked.ConvWeightsAreHeldAsTheProductsRows"});
    EXPECT_EQ(result.status, 0) << result.output << result.error;
    // The exit status is not enough by itself: by default googletest also exits with 0 when a
    // filter matches nothing. If the test above is renamed, this line fails until the filter
    // follows.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test."), std::string::npos) << result.output;
}

}  // namespace
}  // namespace platform::mil
