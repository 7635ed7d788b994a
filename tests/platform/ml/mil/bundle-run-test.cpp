// ml-inspect --run: a written bundle run from .npy inputs that numpy saved in several
// types, its dump read back by numpy and compared with the prediction's own outputs and
// with numpy's computation of every intermediate value; and the errors of the run form.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/ml/npy-file.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

// Runs the ml-inspect binary as a child process on bundles these tests write, and checks the npy
// reader and writer directly against numpy. The main test builds a small program, has Python save
// its inputs, runs the tool, then compares its dump with a prediction made in this process and
// with numpy's arithmetic. The bundle and input files must be on disk before the tool starts, and
// its dump is read after it exits. The binary is looked up beside the running test executable
// through /proc/self/exe, so it must be built into the same folder.
std::filesystem::path runInspector() { return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ml-inspect"; }

TEST(BundleRun, DumpHoldsTheOutputsAndEveryValue) {
    registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    // Shape [4, 3] is outputs by inputs: x of [2, 3] times the transposed weight gives h of [2,
    // 4]. The weight goes through the blob file and the bias is written inline, so the run reads
    // constants both ways.
    const auto weight = miltest::randomArray({4, 3}, 11);
    const auto bias = miltest::randomArray({4}, 12);
    miltest::BlobFileWriter blobs;
    const auto weightOffset = blobs.addFloats(MilDataType::fp32, weight.values);
    miltest::ProgramBuilder program;
    // The steps form a chain, h to r to p to picked, except that best reads h, before relu turns
    // negative entries into equal zeros. With pick = [1, 0] the gather swaps the two rows of p, so
    // an ignored index input would show.
    program.input("tensor<fp32, [2, 3]>", "x")
        .input("tensor<int32, [2]>", "pick")
        .op("tensor<fp32, [2, 4]> h = linear(x = x, weight = " + miltest::blobLiteral("tensor<fp32, [4, 3]>", weightOffset) +
            ", bias = tensor<fp32, [4]>(" + miltest::floatsLiteral({4}, bias.values) + "))")
        .op("tensor<fp32, [2, 4]> r = relu(x = h)")
        .op("tensor<fp32, [2, 4]> p = softmax(x = r, axis = int32(-1))")
        .op("tensor<fp32, [2, 4]> picked = gather(x = p, indices = pick, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<int32, [2]> best = reduce_argmax(x = h, axis = int32(-1), keep_dims = bool(false))")
        .output("picked")
        .output("best");
    auto model = miltest::writeAndLoad(folder / "Run.mlmodelc", program, miltest::describeProgram(program.program()), blobs.bytes());

    // numpy saves x as float64 and pick as int64: the run converts them to the declared types.
    const auto x = miltest::randomArray({2, 3}, 13, -2, 2);
    // The folder has to exist first, since np.save creates files but no directories. Each file is
    // named after the program input it feeds.
    const auto inputs = folder / "inputs";
    std::filesystem::create_directories(inputs);
    miltest::runPython(fmt::format("np.save('{0}/x.npy', inputs['x'].astype(np.float64))\nnp.save('{0}/pick.npy', np.array([1, 0], dtype=np.int64))\n",
                                   inputs.string()),
                       {{"x", x}});
    const auto dump = folder / "dump";
    const auto result = testsupport::runCommand({runInspector().string(), "--run", (folder / "Run.mlmodelc").string(), "--inputs", inputs.string(), "--dump",
                                                 dump.string(), "--all-values"});
    ASSERT_EQ(result.status, 0) << result.error;
    EXPECT_NE(result.output.find("output picked: float32 [2, 4]\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("output best: int32 [2]\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("value h: float32 [2, 4]\n"), std::string::npos) << result.output;

    // The prediction in this process, with the same inputs.
    const auto outputs = model.prediction(DictionaryFeatureProvider(
        {{"x", miltest::multiArray(x)}, {"pick", miltest::multiArray({{2}, {1, 0}, "int32"}, MultiArrayDataType::int32)}}));
    // Doubled braces are fmt's escape for the literal braces of a Python dict. The reference is
    // worked out in float64 from the same x, weight and bias, and the row maximum is subtracted
    // before exp so that the largest exponent is 0. The worst difference over the four float
    // values comes back as one number.
    const auto compared = miltest::runPython(fmt::format(R"(
d = '{0}'
x = inputs['x'].astype(np.float64)
h = x @ inputs['w'].astype(np.float64).T + inputs['b']
r = np.maximum(h, 0)
e = np.exp(r - r.max(-1, keepdims=True))
p = e / e.sum(-1, keepdims=True)
values = {{'h': h, 'r': r, 'p': p, 'picked': p[[1, 0]]}}
worst = 0.0
for name, expected in values.items():
    got = np.load(d + '/values/' + name + '.npy')
    assert got.dtype == np.float32 and got.shape == expected.shape, (name, got.dtype, got.shape)
    worst = max(worst, float(np.abs(got - expected).max()))
outputs['worst'] = np.array([worst], dtype=np.float32)
outputs['picked'] = np.load(d + '/picked.npy')
best = np.load(d + '/best.npy')
assert best.dtype == np.int32, best.dtype
outputs['best'] = best.astype(np.float32)
outputs['oracle_best'] = h.argmax(-1).astype(np.float32)
)",
                                                         dump.string()),
                                             {{"x", x}, {"w", weight}, {"b", bias}});
    EXPECT_LT(compared.at("worst").values[0], 1e-5);
    // Equality is exact here: both sides come from the same program and inputs, so the trip
    // through the tool and its npy files must not change a bit.
    EXPECT_EQ(compared.at("picked").values, readFloats(*outputs.requiredFeature("picked")));
    EXPECT_EQ(compared.at("best").values, readFloats(*outputs.requiredFeature("best")));
    // The comparison as floats loses nothing, since the indices run from 0 to 3.
    EXPECT_EQ(compared.at("best").values, compared.at("oracle_best").values);
}

TEST(BundleRun, NpyFilesOfEveryTypeReadBackAsNumpyWroteThem) {
    testsupport::TemporaryFolder folder;
    // The values sit at the edges of their types: 65504 is the largest finite float16, and i64.npy
    // holds both ends of the int32 range while big.npy goes one past it. The ones in fortran.npy
    // are equal in either order, so its refusal has to come from the header.
    miltest::runPython(fmt::format(R"(
d = '{0}'
np.save(d + '/f16.npy', np.array([[0.5, -2], [65504, 0.25]], dtype=np.float16))
np.save(d + '/f32.npy', np.arange(24, dtype=np.float32).reshape(2, 3, 4) / 7)
np.save(d + '/f64.npy', np.array([1e-300, 3.25]))
np.save(d + '/i8.npy', np.array([-128, 127], dtype=np.int8))
np.save(d + '/u16.npy', np.array([65535, 0], dtype=np.uint16))
np.save(d + '/i64.npy', np.array([-2**31, 2**31 - 1], dtype=np.int64))
np.save(d + '/b.npy', np.array([True, False, True]))
np.save(d + '/scalar.npy', np.float32(4.5))
np.save(d + '/big.npy', np.array([2**31], dtype=np.int64))
np.save(d + '/fortran.npy', np.asfortranarray(np.ones((2, 3), dtype=np.float32)))
)",
                                   folder.path().string()),
                       {});
    auto f16 = readNpy(folder / "f16.npy");
    EXPECT_EQ(f16->dataType(), MultiArrayDataType::float16);
    EXPECT_EQ(readFloats(*f16), (std::vector<float>{0.5f, -2, 65504, 0.25f}));
    auto f32 = readNpy(folder / "f32.npy");
    EXPECT_EQ(f32->shape(), (MultiArray::Shape{2, 3, 4}));
    EXPECT_FLOAT_EQ(readFloats(*f32)[23], 23.0f / 7);
    // Just the type is checked, because 1e-300 is too small for a float32 and would read as 0.
    EXPECT_EQ(readNpy(folder / "f64.npy")->dataType(), MultiArrayDataType::float64);
    EXPECT_EQ(readInt32s(*readNpy(folder / "i8.npy")), (std::vector<std::int32_t>{-128, 127}));
    EXPECT_EQ(readInt32s(*readNpy(folder / "u16.npy")), (std::vector<std::int32_t>{65535, 0}));
    EXPECT_EQ(readInt32s(*readNpy(folder / "i64.npy")), (std::vector<std::int32_t>{INT32_MIN, INT32_MAX}));
    EXPECT_EQ(readInt32s(*readNpy(folder / "b.npy")), (std::vector<std::int32_t>{1, 0, 1}));
    auto scalar = readNpy(folder / "scalar.npy");
    // numpy saves a scalar with the empty shape (), which the reader turns into one axis of size
    // 1.
    EXPECT_EQ(scalar->shape(), (MultiArray::Shape{1}));
    EXPECT_EQ(readFloats(*scalar), (std::vector<float>{4.5f}));
    EXPECT_THROW(readNpy(folder / "big.npy"), NpyError);
    EXPECT_THROW(readNpy(folder / "fortran.npy"), NpyError);
    // The explicit length keeps the zero bytes inside the string. After the magic and the version,
    // 0x76 0x00 announces a header of 118 bytes in little-endian order, but 7 bytes follow, so the
    // reader must notice the early end.
    testsupport::writeFile(folder / "short.npy", std::string("\x93NUMPY\x01\x00\x76\x00{'descr'", 17));
    EXPECT_THROW(readNpy(folder / "short.npy"), NpyError);

    // What this side writes, numpy reads: a padded-layout array of each type.
    for (const auto type : {MultiArrayDataType::float16, MultiArrayDataType::float32, MultiArrayDataType::float64, MultiArrayDataType::int32}) {
        auto array = MultiArray::make({2, 3}, type);
        // These small whole numbers are exact in each of the four types, so one expected vector
        // serves them all. Padding written by mistake would push -4, the start of the second row,
        // out of place.
        writeFloats(*array, std::vector<float>{1, 2, 3, -4, 5, 6});
        writeNpy(folder / fmt::format("w{}.npy", dataTypeName(type)), *array);
    }
    const auto back = miltest::runPython(fmt::format(R"(
for name, dtype in [('float16', np.float16), ('float32', np.float32), ('float64', np.float64), ('int32', np.int32)]:
    a = np.load('{0}/w' + name + '.npy')
    assert a.dtype == dtype and a.shape == (2, 3), (name, a.dtype, a.shape)
    outputs[name] = a.astype(np.float32)
)",
                                                     folder.path().string()),
                                         {});
    for (const auto& [name, array] : back) EXPECT_EQ(array.values, (std::vector<float>{1, 2, 3, -4, 5, 6})) << name;
}

TEST(BundleRun, ErrorsNameTheirCause) {
    registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::ProgramBuilder program;
    program.input("tensor<fp32, [2]>", "x").op("tensor<fp32, [2]> y = relu(x = x)").output("y");
    miltest::writeAndLoad(folder / "Relu.mlmodelc", program);
    std::filesystem::create_directories(folder / "empty");
    // The inputs folder exists but holds no x.npy, so the run fails on the missing file. The whole
    // message is compared below, which fixes its order: tool, bundle, file, input.
    auto result = testsupport::runCommand({runInspector().string(), "--run", (folder / "Relu.mlmodelc").string(), "--inputs", (folder / "empty").string(),
                                           "--dump", (folder / "dump").string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.error, fmt::format("ml-inspect: {0}/Relu.mlmodelc: {0}/empty/x.npy: no such file for the input x\n", folder.path().string()));
    // The same command without --dump is a usage error and also ends with status 2, so the text on
    // the error stream is what tells the two failures apart.
    result = testsupport::runCommand({runInspector().string(), "--run", (folder / "Relu.mlmodelc").string(), "--inputs", (folder / "empty").string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.error.find("usage: ml-inspect BUNDLE\n"), std::string::npos) << result.error;
}

}  // namespace
}  // namespace platform::mil
