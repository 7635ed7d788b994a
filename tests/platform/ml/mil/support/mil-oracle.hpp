#pragma once
// What tests of the ML Program backend compare with: numpy (or torch) under Debian's own
// interpreter, fed named arrays and giving named arrays back, and programs written from a
// few lines of C++ and loaded as bundles.
//
//   auto expected = miltest::runPython("outputs['y'] = np.maximum(inputs['x'], 0)", {{"x", x}});
//   ProgramBuilder program;
//   program.input("tensor<fp32, [2, 3]>", "x")
//          .op("tensor<fp32, [2, 3]> y = relu(x = x)")
//          .output("y");
//   auto model = writeAndLoad(folder / "Relu.mlmodelc", program, description);

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/mil/bundle-description.hpp"
#include "platform/ml/mil/mil-parser.hpp"
#include "platform/ml/model.hpp"

namespace miltest {

// A dense array: shape and values (floats; integers and bools as their values).
struct Array {
    std::vector<std::int64_t> shape{};
    std::vector<float> values{};
    std::string dtype = "float32";  // as numpy names it: float32, int32, bool

    std::size_t count() const;
};

// Row row of rows [n, ...], as a run of values.
std::vector<float> rowOf(const Array& rows, std::size_t row);

// Runs a Python script with numpy imported as np (and torch when asked for) and the
// dictionary inputs of numpy arrays; what it puts in the dictionary outputs comes back.
// Fails the calling test on a script error.
std::map<std::string, Array> runPython(const std::string& script, const std::map<std::string, Array>& inputs, bool torch = false);
// Whether Debian's interpreter has torch (python3-torch).
bool hasTorch();

std::shared_ptr<platform::MultiArray> multiArray(const Array& array, platform::MultiArrayDataType type = platform::MultiArrayDataType::float32);
Array arrayOf(const platform::MultiArray& array);

// Random values from a fixed seed, uniform in [low, high).
std::vector<float> randomValues(std::size_t count, std::uint32_t seed, float low = -1, float high = 1);
Array randomArray(std::vector<std::int64_t> shape, std::uint32_t seed, float low = -1, float high = 1);

// How long numpy and torch (on one thread) take for an expression over arrays that setup
// defines in numpy (torch sees them as tensors of the same names): the median of five runs
// after one, in milliseconds; -1 where torch is missing or the script fails.
struct PeerTimes {
    double numpyMs = -1, torchMs = -1;
};
PeerTimes timePeers(const std::string& setup, const std::vector<std::string>& arrays, const std::string& numpy, const std::string& torch);
// The timings a peer script gives: setup (Python, numpy imported as np) defines the work,
// and each timing is an expression in milliseconds, usually median(f) (the median of RUNS,
// five, runs after one; median(f, threads) sets torch's thread count first, one by default;
// ALL is the processors the process may run on; ort(f, args, threads) times ONNX Runtime on
// f exported from torch). Every figure is -1 where the script fails (torch missing, say).
std::vector<double> timePeerScript(const std::string& setup, const std::vector<std::string>& timings);
// A torch script run as runPython runs it (on one thread), with median(f), ALL and ort() as
// above defined for it; nothing where torch is missing.
std::map<std::string, Array> runTimedTorch(const std::string& script, const std::map<std::string, Array>& inputs);
// The largest absolute difference of two equally long runs of values (infinity otherwise).
double maxDifference(const std::vector<float>& a, const std::vector<float>& b);

// A program written line by line in the program's own text: statements as the 1.3
// dialect prints them.
class ProgramBuilder {
public:
    explicit ProgramBuilder(std::string opset = "ios18", std::string name = "main");
    ProgramBuilder& input(const std::string& type, const std::string& name);
    ProgramBuilder& op(const std::string& statement);  // "tensor<fp32, [2]> y = relu(x = x)"
    ProgramBuilder& output(const std::string& name);
    // The function's attributes as the program prints them: "[FlexibleShapeInformation = ...]".
    ProgramBuilder& attributes(const std::string& text);
    // Another function of the same program, which later calls describe.
    ProgramBuilder& function(std::string opset, std::string name);

    // The parsed program (a test fails on a statement that does not parse).
    platform::mil::MilProgram program() const;
    std::string text(platform::mil::MilDialect dialect = platform::mil::MilDialect::v1_3) const;

private:
    struct Function {
        std::string opset, name;
        std::vector<std::string> inputs, statements, outputs;
        std::string attributes{};
    };
    std::vector<Function> functions_;
};

// A description of fixed-shape features from the program's first function, as
// coremldata.bin would give it; flexible ones are set by the test.
platform::mil::BundleDescription describeProgram(const platform::mil::MilProgram& program);

// Writes coremldata.bin, model.mil (printed from the program) and, when weights are
// given, weights/weight.bin; then loads it through Model::load with the backend registered.
platform::Model writeAndLoad(const std::filesystem::path& bundle, const ProgramBuilder& program,
                             const platform::mil::BundleDescription& description, const std::string& weights = {},
                             const platform::ModelConfiguration& configuration = {});
platform::Model writeAndLoad(const std::filesystem::path& bundle, const ProgramBuilder& program);

// "tensor<fp32, [2, 3]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))".
std::string blobLiteral(const std::string& type, std::uint64_t offset);

// Elements of a literal tensor of floats: "[0x1p+0, ...]" nested by shape.
std::string floatsLiteral(const std::vector<std::int64_t>& shape, const std::vector<float>& values);

}  // namespace miltest
