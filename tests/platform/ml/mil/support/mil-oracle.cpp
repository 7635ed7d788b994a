#include "platform/ml/mil/support/mil-oracle.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace miltest {
namespace {

namespace fs = std::filesystem;
using platform::MultiArrayDataType;
using platform::mil::MilDataType;

std::string writeArrays(const fs::path& folder, const std::map<std::string, Array>& arrays) {
    std::string manifest;
    for (const auto& [name, array] : arrays) {
        manifest += name + " " + array.dtype;
        for (auto size : array.shape) manifest += " " + std::to_string(size);
        manifest += "\n";
        std::ofstream(folder / ("in-" + name + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(array.values.data()), static_cast<std::streamsize>(array.values.size() * sizeof(float)));
    }
    return manifest;
}

constexpr const char* prologue = R"(
import sys
import numpy as np
folder = sys.argv[1]
inputs = {}
for line in open(folder + '/inputs.txt'):
    name, dtype, *shape = line.split()
    inputs[name] = np.fromfile(folder + '/in-' + name + '.bin', dtype=np.float32).astype(dtype).reshape([int(s) for s in shape])
outputs = {}
)";

constexpr const char* epilogue = R"(
with open(folder + '/outputs.txt', 'w') as manifest:
    for name, value in outputs.items():
        if hasattr(value, 'detach'):
            value = value.detach().numpy()
        value = np.asarray(value)
        manifest.write(name + ' ' + str(value.dtype) + ' ' + ' '.join(str(s) for s in value.shape) + '\n')
        value.astype(np.float32).tofile(folder + '/out-' + name + '.bin')
)";

constexpr const char* bestOfFive = R"(
import time
def best(f):
    f()
    times = []
    for _ in range(5):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times) * 1000
)";

std::optional<MultiArrayDataType> arrayType(MilDataType type) {
    switch (type) {
        case MilDataType::fp16: return MultiArrayDataType::float16;
        case MilDataType::fp32: return MultiArrayDataType::float32;
        case MilDataType::fp64: return MultiArrayDataType::float64;
        case MilDataType::int32: return MultiArrayDataType::int32;
        default: return std::nullopt;
    }
}

// The declared shape of a program type: "?" sizes as 1.
platform::MultiArray::Shape shapeOf(const platform::mil::MilType& type) {
    platform::MultiArray::Shape shape;
    for (const auto& dim : type.shape) shape.push_back(dim.known() ? static_cast<std::size_t>(dim.size) : 1);
    if (shape.empty()) shape.push_back(1);
    return shape;
}

platform::MultiArrayConstraint constraintOf(const platform::mil::MilType& type) {
    const auto dataType = arrayType(type.dataType).value_or(MultiArrayDataType::float32);
    bool flexible = false;
    for (const auto& dim : type.shape) flexible = flexible || !dim.known();
    if (!flexible) return platform::MultiArrayConstraint::fixed(shapeOf(type), dataType);
    std::vector<platform::SizeRange> ranges;
    for (const auto& dim : type.shape) {
        ranges.push_back(dim.known() ? platform::SizeRange{static_cast<std::size_t>(dim.size), static_cast<std::size_t>(dim.size)}
                                     : platform::SizeRange{.lowerBound = 1});
    }
    return platform::MultiArrayConstraint::ranged(ranges, dataType);
}

const platform::mil::MilType* outputType(const platform::mil::MilBlock& block, const std::string& name) {
    for (const auto& statement : block.statements) {
        for (const auto& output : statement.outputs) {
            if (output.name == name) return &output.type;
        }
    }
    return nullptr;
}

platform::ModelDescription describeFunction(const platform::mil::MilFunction& function) {
    platform::ModelDescription description;
    for (const auto& parameter : function.parameters) {
        if (parameter.type.kind == platform::mil::MilType::Kind::state) {
            const auto& buffer = parameter.type.elements.at(0);
            description.states[parameter.name] = {.shape = shapeOf(buffer), .dataType = arrayType(buffer.dataType).value_or(MultiArrayDataType::float32)};
        } else {
            description.inputs[parameter.name] = {.multiArrayConstraint = constraintOf(parameter.type)};
        }
    }
    for (const auto& name : function.body.outputs) {
        const auto* type = outputType(function.body, name);
        if (!type) {
            for (const auto& parameter : function.parameters) {
                if (parameter.name == name) type = &parameter.type;
            }
        }
        auto constraint = type ? constraintOf(*type) : platform::MultiArrayConstraint::fixed({1});
        description.outputs[name] = {.multiArrayConstraint = platform::MultiArrayConstraint::fixed(constraint.shape, constraint.dataType)};
    }
    return description;
}

}  // namespace

std::size_t Array::count() const {
    std::size_t total = 1;
    for (auto size : shape) total *= static_cast<std::size_t>(size);
    return total;
}

std::map<std::string, Array> runPython(const std::string& script, const std::map<std::string, Array>& inputs, bool torch) {
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "inputs.txt", writeArrays(folder.path(), inputs));
    const std::string source = std::string(prologue) + (torch ? "import torch\ntorch.set_num_threads(1)\n" : "") + script + "\n" + epilogue;
    testsupport::writeFile(folder / "script.py", source);
    const auto result = testsupport::runCommand({testsupport::systemPython(), (folder / "script.py").string(), folder.path().string()});
    EXPECT_EQ(result.status, 0) << result.error << "\n" << script;
    std::map<std::string, Array> outputs;
    std::ifstream manifest(folder / "outputs.txt");
    for (std::string line; std::getline(manifest, line);) {
        std::istringstream words(line);
        Array array;
        std::string name;
        words >> name >> array.dtype;
        for (std::int64_t size; words >> size;) array.shape.push_back(size);
        array.values.resize(array.count());
        std::ifstream(folder / ("out-" + name + ".bin"), std::ios::binary)
            .read(reinterpret_cast<char*>(array.values.data()), static_cast<std::streamsize>(array.values.size() * sizeof(float)));
        outputs[name] = std::move(array);
    }
    return outputs;
}

PeerTimes timePeers(const std::string& setup, const std::vector<std::string>& arrays, const std::string& numpy, const std::string& torch) {
    std::string script = "import numpy as np\n" + setup + "\n" + bestOfFive +
                         "numpy_ms = best(lambda: " +
                         numpy +
                         ")\n"
                         "torch_ms = -1\n"
                         "try:\n"
                         "    import torch\n"
                         "    torch.set_num_threads(1)\n";
    for (const auto& name : arrays) script += "    " + name + " = torch.from_numpy(" + name + ")\n";
    script += "    with torch.no_grad():\n        torch_ms = best(lambda: " + torch + ")\nexcept ImportError:\n    pass\nprint(numpy_ms, torch_ms)\n";
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "peer.py", script);
    const auto run = testsupport::runCommand({testsupport::systemPython(), (folder / "peer.py").string()});
    PeerTimes times;
    if (run.status == 0) std::sscanf(run.output.c_str(), "%lf %lf", &times.numpyMs, &times.torchMs);
    return times;
}

std::map<std::string, Array> runTimedTorch(const std::string& script, const std::map<std::string, Array>& inputs) {
    if (!hasTorch()) return {};
    return runPython(std::string(bestOfFive) + script, inputs, true);
}

double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(double(a[i]) - double(b[i])));
    return worst;
}

bool hasTorch() {
    static const bool available = testsupport::runCommand({testsupport::systemPython(), "-c", "import torch"}).status == 0;
    return available;
}

std::shared_ptr<platform::MultiArray> multiArray(const Array& array, MultiArrayDataType type) {
    platform::MultiArray::Shape shape(array.shape.begin(), array.shape.end());
    if (shape.empty()) shape.push_back(1);
    auto made = platform::MultiArray::make(shape, type);
    platform::writeFloats(*made, array.values);
    return made;
}

Array arrayOf(const platform::MultiArray& array) {
    return {.shape = {array.shape().begin(), array.shape().end()}, .values = platform::readFloats(array)};
}

std::vector<float> randomValues(std::size_t count, std::uint32_t seed, float low, float high) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(low, high);
    std::vector<float> values(count);
    for (auto& value : values) value = uniform(random);
    return values;
}

Array randomArray(std::vector<std::int64_t> shape, std::uint32_t seed, float low, float high) {
    Array array{.shape = std::move(shape)};
    array.values = randomValues(array.count(), seed, low, high);
    return array;
}

ProgramBuilder::ProgramBuilder(std::string opset, std::string name) { functions_.push_back({std::move(opset), std::move(name), {}, {}, {}, {}}); }

ProgramBuilder& ProgramBuilder::input(const std::string& type, const std::string& name) {
    functions_.back().inputs.push_back(type + " " + name);
    return *this;
}

ProgramBuilder& ProgramBuilder::op(const std::string& statement) {
    functions_.back().statements.push_back(statement.back() == ';' ? statement : statement + ";");
    return *this;
}

ProgramBuilder& ProgramBuilder::output(const std::string& name) {
    functions_.back().outputs.push_back(name);
    return *this;
}

ProgramBuilder& ProgramBuilder::attributes(const std::string& text) {
    functions_.back().attributes = text;
    return *this;
}

ProgramBuilder& ProgramBuilder::function(std::string opset, std::string name) {
    functions_.push_back({std::move(opset), std::move(name), {}, {}, {}, {}});
    return *this;
}

platform::mil::MilProgram ProgramBuilder::program() const {
    std::string text = "program(1.3)\n{\n";
    for (const auto& function : functions_) {
        text += "    func " + function.name + "<" + function.opset + ">(";
        for (std::size_t k = 0; k < function.inputs.size(); ++k) text += (k ? ", " : "") + function.inputs[k];
        text += ")" + (function.attributes.empty() ? "" : " " + function.attributes) + " {\n";
        for (const auto& statement : function.statements) text += "        " + statement + "\n";
        text += "    } -> (";
        for (std::size_t k = 0; k < function.outputs.size(); ++k) text += (k ? ", " : "") + function.outputs[k];
        text += ");\n";
    }
    text += "}\n";
    try {
        return platform::mil::parseMilProgram(text);
    } catch (const platform::mil::MilSyntaxError& error) {
        ADD_FAILURE() << error.what() << "\n" << text;
        throw;
    }
}

std::string ProgramBuilder::text(platform::mil::MilDialect dialect) const {
    auto parsed = program();
    parsed.version = dialect == platform::mil::MilDialect::v1_0 ? "1.0" : "1.3";
    return platform::mil::printMilProgram(parsed, dialect);
}

platform::mil::BundleDescription describeProgram(const platform::mil::MilProgram& program) {
    platform::mil::BundleDescription description{.formatVersion = 9};
    if (program.functions.size() == 1) {
        description.topLevel = describeFunction(program.functions.front());
        return description;
    }
    for (const auto& function : program.functions) description.functions.push_back({.name = function.name, .description = describeFunction(function)});
    description.defaultFunction = program.functions.front().name;
    return description;
}

platform::Model writeAndLoad(const fs::path& bundle, const ProgramBuilder& program, const platform::mil::BundleDescription& description,
                             const std::string& weights, const platform::ModelConfiguration& configuration) {
    platform::registerMilProgramBackend();
    MilBundleWriter writer(bundle);
    writer.writeDescription(description);
    const auto parsed = program.program();
    // Programs of older opsets are written in the older dialect, as the compiler does.
    const bool newest = !parsed.functions.empty() && parsed.functions.front().opset == "ios18";
    writer.writeProgram(program.text(newest ? platform::mil::MilDialect::v1_3 : platform::mil::MilDialect::v1_0));
    if (!weights.empty()) writer.writeFile("weights/weight.bin", weights);
    return platform::Model::load(bundle, configuration);
}

platform::Model writeAndLoad(const fs::path& bundle, const ProgramBuilder& program) {
    return writeAndLoad(bundle, program, describeProgram(program.program()));
}

std::string blobLiteral(const std::string& type, std::uint64_t offset) {
    return type + "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + ")))";
}

std::string floatsLiteral(const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
    std::string out;
    std::size_t next = 0;
    auto nest = [&](auto& self, std::size_t d) -> void {
        if (d == shape.size()) {
            out += fmt::format("{:a}", static_cast<double>(values.at(next++)));
            return;
        }
        out += '[';
        for (std::int64_t k = 0; k < shape[d]; ++k) {
            if (k) out += ", ";
            self(self, d + 1);
        }
        out += ']';
    };
    nest(nest, 0);
    return out;
}

}  // namespace miltest
