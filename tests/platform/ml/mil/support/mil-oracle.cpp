/*
 * Builds small programs from text, loads them as models, and computes reference results or timings
 * for them in a separate Python process. Reference runs pass through a temporary folder: arrays
 * and a text manifest go out, a script made of prologue, caller's text and epilogue runs, and its
 * outputs are read back the same way. Timing runs print numbers instead, where -1 means a side
 * could not be timed. On the model side a builder collects statements per function, prints and
 * parses them, and the parsed program supplies both the interface description and the bundle
 * written to disk for loading.
 */
#include "platform/ml/mil/support/mil-oracle.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/ml/npy-file.hpp"
#include "support/support.hpp"

namespace miltest {
namespace {

namespace fs = std::filesystem;
using platform::MultiArrayDataType;
using platform::mil::MilDataType;

// Arrays as .npy files, float32 (numpy restores each dtype), and a manifest of names, dtypes
// and shapes (a rank-0 shape kept as it is).
std::string writeArrays(const fs::path& folder, const std::map<std::string, Array>& arrays) {
    // One line per array, split on spaces by the reader, so a name must hold no whitespace; it
    // also becomes part of a file name. An array x of shape [1, 23, 32] and dtype float32 gives "x
    // float32 1 23 32".
    std::string manifest;
    for (const auto& [name, array] : arrays) {
        manifest += name + " " + array.dtype;
        for (auto size : array.shape) manifest += " " + std::to_string(size);
        manifest += "\n";
        // multiArray turns a rank-0 shape into [1], so the true shape survives only in the
        // manifest, from which the prologue reshapes.
        platform::writeNpy(folder / ("in-" + name + ".npy"), *multiArray(array));
    }
    return manifest;
}

// Runs ahead of the caller's script, which finds its arrays in inputs and leaves its results in
// outputs. A manifest line without sizes reshapes to [], giving back a rank-0 array.
constexpr const char* prologue = R"(
import sys
import numpy as np
folder = sys.argv[1]
inputs = {}
for line in open(folder + '/inputs.txt'):
    name, dtype, *shape = line.split()
    inputs[name] = np.load(folder + '/in-' + name + '.npy').astype(dtype).reshape([int(s) for s in shape])
outputs = {}
)";

// The dtype is recorded before the values are converted to float32, so the caller learns the real
// result type although the file holds floats. ascontiguousarray puts transposed views into C order
// and makes a rank-0 value [1]; the manifest still records the empty shape.
constexpr const char* epilogue = R"(
with open(folder + '/outputs.txt', 'w') as manifest:
    for name, value in outputs.items():
        if hasattr(value, 'detach'):
            value = value.detach().numpy()
        value = np.asarray(value)
        manifest.write(name + ' ' + str(value.dtype) + ' ' + ' '.join(str(s) for s in value.shape) + '\n')
        np.save(folder + '/out-' + name + '.npy', np.ascontiguousarray(value, dtype=np.float32))
)";

// Every side of a benchmark is timed alike: median(f, threads) sets torch's thread count
// (when torch is loaded) and OpenBLAS's (when loaded, as LD_LIBRARY_PATH can make it), runs
// f once, then gives the median of RUNS runs in milliseconds.
// ALL is the processors the process may run on (its affinity mask, as taskset narrows it).
// ort(f, args, threads) exports f, a torch function of the tensors args, as torch.onnx.export
// writes it, and times it the same way on ONNX Runtime (the onnxruntime-node package
// installed under ORT_NODE) with threads intra-op threads: (milliseconds, its first output
// as a numpy array), or (-1, None) where node or the package is missing.
constexpr const char* medianOfRuns = R"(
import os
import statistics
import sys
import time
RUNS = 5
ALL = len(os.sched_getaffinity(0))
def blas_threads(threads):
    # torch's set_num_threads leaves a BLAS found at run time on every processor of the mask.
    import ctypes
    for path in {line.split()[-1] for line in open('/proc/self/maps') if 'openblas' in line and '.so' in line}:
        try:
            ctypes.CDLL(path).openblas_set_num_threads(threads)
        except (OSError, AttributeError):
            pass
def median(f, threads=1):
    if 'torch' in sys.modules:
        sys.modules['torch'].set_num_threads(threads)
    blas_threads(threads)
    f()
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000
# ORT_LOAD, with folder, spec, threads and where set, opens the session and its feeds
# within an async function; ORT_SCRIPT then times it.
ORT_LOAD = r"""
const ort = require(where + '/node_modules/onnxruntime-node');
const fs = require('fs');
  const session = await ort.InferenceSession.create(folder + '/net.onnx',
      {intraOpNumThreads: +threads, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all'});
  const feeds = {};
  for (const input of JSON.parse(spec)) {
    const bytes = fs.readFileSync(folder + '/' + input.name + '.bin');
    feeds[input.name] = new ort.Tensor('float32', new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4), input.shape);
  }
"""
ORT_SCRIPT = r"""
const [folder, spec, threads, runs, where] = process.argv.slice(1);
(async () => {
""" + ORT_LOAD + r"""
  let result = await session.run(feeds);
  const times = [];
  for (let k = 0; k < +runs; ++k) {
    const start = process.hrtime.bigint();
    result = await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  const first = result[session.outputNames[0]];
  fs.writeFileSync(folder + '/out.bin', Buffer.from(first.data.buffer, first.data.byteOffset, first.data.byteLength));
  const middle = times.length >> 1;
  console.log(times.length % 2 ? times[middle] : (times[middle - 1] + times[middle]) / 2);
})();
"""
def ort(f, args, threads=1):
    import json
    import subprocess
    import tempfile
    import torch
    if not os.path.isdir(ORT_NODE + '/node_modules/onnxruntime-node'):
        return -1, None
    class Net(torch.nn.Module):
        def forward(self, *xs):
            return f(*xs)
    with tempfile.TemporaryDirectory() as folder:
        names = ['in%d' % k for k in range(len(args))]
        with torch.no_grad():
            torch.onnx.export(Net(), tuple(args), folder + '/net.onnx', input_names=names, opset_version=17)
        for name, arg in zip(names, args):
            arg.detach().numpy().astype(np.float32).tofile(folder + '/' + name + '.bin')
        spec = json.dumps([{'name': n, 'shape': list(a.shape)} for n, a in zip(names, args)])
        run = subprocess.run(['node', '-e', ORT_SCRIPT, folder, spec, str(threads), str(RUNS), ORT_NODE], capture_output=True, text=True)
        if run.returncode != 0:
            sys.stderr.write(run.stderr)
            return -1, None
        return float(run.stdout), np.fromfile(folder + '/out.bin', dtype=np.float32)
)";

// A Python string literal of text.
std::string pythonQuoted(const std::string& text) {
    // Backslashes and single quotes get a backslash in front, so it's becomes 'it\'s'. Other
    // characters pass unchanged, so the text must hold no line break.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

// Where ort() finds onnxruntime-node: QUILLBAY_ORT_NODE, else bench/peers/ort of the source
// tree (bench/peers/install-ort installs it there).
std::string peerPrelude() {
    const char* configured = std::getenv("QUILLBAY_ORT_NODE");
    const std::string folder = configured ? configured : (testsupport::sourceDirectory() / "bench/peers/ort").string();
    // ort() looks ORT_NODE up when it is called, not when it is defined, so assigning it after the
    // definitions is enough, as long as it comes before the caller's script.
    return std::string(medianOfRuns) + "ORT_NODE = " + pythonQuoted(folder) + "\n";
}

// The declared shape of a program type: "?" sizes as 1.
platform::MultiArray::Shape shapeOf(const platform::mil::MilType& type) {
    platform::MultiArray::Shape shape;
    for (const auto& dim : type.shape) shape.push_back(dim.known() ? static_cast<std::size_t>(dim.size) : 1);
    // A scalar type has no dimensions and is described as one element, [1], the same shape
    // multiArray gives a rank-0 array.
    if (shape.empty()) shape.push_back(1);
    return shape;
}

// One unknown dimension makes the whole constraint ranged; otherwise it is fixed. A data type with
// no array counterpart is described as float32.
platform::MultiArrayConstraint constraintOf(const platform::mil::MilType& type) {
    const auto dataType = platform::mil::arrayTypeOf(type.dataType).value_or(MultiArrayDataType::float32);
    bool flexible = false;
    for (const auto& dim : type.shape) flexible = flexible || !dim.known();
    if (!flexible) return platform::MultiArrayConstraint::fixed(shapeOf(type), dataType);
    std::vector<platform::SizeRange> ranges;
    for (const auto& dim : type.shape) {
        // A known size becomes a range with equal ends, an unknown one starts at 1 and sets no
        // upper bound here. For [1, ?, 80] the ranges are 1 to 1, from 1 up, and 80 to 80.
        ranges.push_back(dim.known() ? platform::SizeRange{static_cast<std::size_t>(dim.size), static_cast<std::size_t>(dim.size)}
                                     : platform::SizeRange{.lowerBound = 1});
    }
    return platform::MultiArrayConstraint::ranged(ranges, dataType);
}

// Gives a pointer into the block, valid only while the program lives and its statements stay
// unchanged. It is null when no top-level statement produces the name, as when a function returns
// its own parameter.
const platform::mil::MilType* outputType(const platform::mil::MilBlock& block, const std::string& name) {
    for (const auto& statement : block.statements) {
        for (const auto& output : statement.outputs) {
            if (output.name == name) return &output.type;
        }
    }
    return nullptr;
}

// Derives the model interface from the function's signature: parameters become inputs or states,
// and the types of outputs are looked up in the body, since the output list holds only names.
platform::ModelDescription describeFunction(const platform::mil::MilFunction& function) {
    platform::ModelDescription description;
    for (const auto& parameter : function.parameters) {
        if (parameter.type.kind == platform::mil::MilType::Kind::state) {
            // A state type wraps the type of its buffer as its first element, so shape and data
            // type come from there and not from the parameter's own type.
            const auto& buffer = parameter.type.elements.at(0);
            description.states[parameter.name] = {.shape = shapeOf(buffer), .dataType = platform::mil::arrayTypeOf(buffer.dataType).value_or(MultiArrayDataType::float32)};
        } else {
            description.inputs[parameter.name] = {.multiArrayConstraint = constraintOf(parameter.type)};
        }
    }
    for (const auto& name : function.body.outputs) {
        const auto* type = outputType(function.body, name);
        // A name not produced by a statement may be a parameter passed straight through, so its
        // declared type is used.
        if (!type) {
            for (const auto& parameter : function.parameters) {
                if (parameter.name == name) type = &parameter.type;
            }
        }
        // An output whose type is found in neither place is described as a single element.
        auto constraint = type ? constraintOf(*type) : platform::MultiArrayConstraint::fixed({1});
        // Outputs are described as fixed even when the type had unknown sizes: only the shape and
        // data type of the constraint are kept, not its ranges.
        description.outputs[name] = {.multiArrayConstraint = platform::MultiArrayConstraint::fixed(constraint.shape, constraint.dataType)};
    }
    return description;
}

}  // namespace

// A row is everything behind the first dimension: shape [2, 3, 4] has 24 values, so width is 12
// and row 1 is values 12 to 23. The first dimension must not be zero and row must be below it; a
// rank-0 array throws from at().
std::vector<float> rowOf(const Array& rows, std::size_t row) {
    const std::size_t width = rows.values.size() / std::size_t(rows.shape.at(0));
    return {rows.values.begin() + std::ptrdiff_t(row * width), rows.values.begin() + std::ptrdiff_t((row + 1) * width)};
}

// The product starts at 1, so a rank-0 array counts one value, and a zero dimension gives 0.
std::size_t Array::count() const {
    std::size_t total = 1;
    for (auto size : shape) total *= static_cast<std::size_t>(size);
    return total;
}

// The script reads inputs, sets outputs, and runs between the prologue and the epilogue. Torch
// results need no conversion by the caller, as the epilogue detaches them.
std::map<std::string, Array> runPython(const std::string& script, const std::map<std::string, Array>& inputs, bool torch) {
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "inputs.txt", writeArrays(folder.path(), inputs));
    // Torch is imported and held to one thread before the script's first line, so the script can
    // use it at once; a later call of median sets its own thread count.
    const std::string source = std::string(prologue) + (torch ? "import torch\ntorch.set_num_threads(1)\n" : "") + script + "\n" + epilogue;
    testsupport::writeFile(folder / "script.py", source);
    const auto result = testsupport::runCommand({testsupport::systemPython(), (folder / "script.py").string(), folder.path().string()});
    // A failed script fails the test but does not stop it. If it raised before the epilogue there
    // is no outputs.txt, the first getline fails and the caller gets an empty map, so callers
    // should look names up with care.
    EXPECT_EQ(result.status, 0) << result.error << "\n" << script;
    std::map<std::string, Array> outputs;
    std::ifstream manifest(folder / "outputs.txt");
    for (std::string line; std::getline(manifest, line);) {
        std::istringstream words(line);
        Array array;
        std::string name;
        words >> name >> array.dtype;
        // Sizes are read until the line ends. A rank-0 output has none, which leaves the shape
        // empty and count() at 1, matching the single value in its file.
        for (std::int64_t size; words >> size;) array.shape.push_back(size);
        array.values = platform::readFloats(*platform::readNpy(folder / ("out-" + name + ".npy")));
        EXPECT_EQ(array.values.size(), array.count()) << name;
        outputs[name] = std::move(array);
    }
    return outputs;
}

namespace {

// Gives exactly count numbers whatever happens. A script that exits with an error yields -1
// throughout and does not fail the test, unlike runPython, because the peers are optional.
std::vector<double> runPeerScript(const std::string& script, std::size_t count) {
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "peer.py", script);
    const auto run = testsupport::runCommand({testsupport::systemPython(), (folder / "peer.py").string()});
    std::vector<double> times(count, -1);
    if (run.status != 0) return times;
    std::istringstream printed(run.output);
    for (auto& time : times) {
        // A failed extraction overwrites the number, so -1 is put back. The stream then stays
        // failed, and the remaining entries become -1 as well.
        if (!(printed >> time)) time = -1;
    }
    return times;
}

}  // namespace

// The numpy side is timed first because the torch part rebinds the same names to tensors. That
// also means torch is normally not yet loaded, so median sets only the BLAS threads for numpy.
// Each name in arrays must be a numpy array made by setup.
PeerTimes timePeers(const std::string& setup, const std::vector<std::string>& arrays, const std::string& numpy, const std::string& torch) {
    std::string script = "import numpy as np\n" + peerPrelude() + setup + "\nnumpy_ms = median(lambda: " + numpy + ")\ntorch_ms = -1\ntry:\n    import torch\n";
    for (const auto& name : arrays) script += "    " + name + " = torch.from_numpy(" + name + ")\n";
    // Only a missing torch is tolerated, leaving torch_ms at -1 beside a valid numpy time. Another
    // exception ends the script with an error, and both times become -1.
    script += "    with torch.no_grad():\n        torch_ms = median(lambda: " + torch + ")\nexcept ImportError:\n    pass\nprint(numpy_ms, torch_ms)\n";
    const auto times = runPeerScript(script, 2);
    return {.numpyMs = times[0], .torchMs = times[1]};
}

// Each timing is a Python expression giving one number, such as median(lambda: f(x)) or ort(f,
// args)[0]; the pair ort returns would not parse. The results come back in the order of timings.
std::vector<double> timePeerScript(const std::string& setup, const std::vector<std::string>& timings) {
    // Without torch a null context stands in for no_grad, so timings that use only numpy still
    // run. The import follows setup, so setup code that runs torch at once must import it itself.
    std::string script = "import numpy as np\n" + peerPrelude() + setup + "\ntry:\n    import torch\n    quiet = torch.no_grad()\nexcept ImportError:\n"
                         "    import contextlib\n    quiet = contextlib.nullcontext()\nwith quiet:\n    print(";
    for (std::size_t k = 0; k < timings.size(); ++k) script += (k ? ", " : "") + timings[k];
    return runPeerScript(script + ")\n", timings.size());
}

// The prelude puts median and ort within the script's reach. Without torch the result is an empty
// map and no test fails, so a caller checks for that before using it.
std::map<std::string, Array> runTimedTorch(const std::string& script, const std::map<std::string, Array>& inputs) {
    if (!hasTorch()) return {};
    return runPython(peerPrelude() + script, inputs, true);
}

double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    // Differing lengths give infinity, which exceeds any finite tolerance, so a comparison against
    // a bound fails without a separate size check. Two empty vectors differ by 0.
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(double(a[i]) - double(b[i])));
    return worst;
}

bool hasTorch() {
    // Starting Python and importing torch is slow, so the answer is found once per process and
    // kept.
    static const bool available = testsupport::runCommand({testsupport::systemPython(), "-c", "import torch"}).status == 0;
    return available;
}

std::shared_ptr<platform::MultiArray> multiArray(const Array& array, MultiArrayDataType type) {
    platform::MultiArray::Shape shape(array.shape.begin(), array.shape.end());
    // Rank 0 becomes [1], so a scalar is held as one element.
    if (shape.empty()) shape.push_back(1);
    auto made = platform::MultiArray::make(shape, type);
    platform::writeFloats(*made, array.values);
    return made;
}

// Copies the values out as floats. The source's data type is not carried over: dtype keeps the
// default of Array, and a scalar that went through multiArray comes back as [1].
Array arrayOf(const platform::MultiArray& array) {
    return {.shape = {array.shape().begin(), array.shape().end()}, .values = platform::readFloats(array)};
}

// The same seed, count and bounds repeat the same values with one standard library. The
// distribution's algorithm is not fixed by the C++ standard, so another library may give different
// numbers; expected results should be computed, not stored.
std::vector<float> randomValues(std::size_t count, std::uint32_t seed, float low, float high) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(low, high);
    std::vector<float> values(count);
    for (auto& value : values) value = uniform(random);
    return values;
}

Array randomArray(std::vector<std::int64_t> shape, std::uint32_t seed, float low, float high) {
    // The shape must be in place before the next line, since count() reads it to size the values.
    Array array{.shape = std::move(shape)};
    array.values = randomValues(array.count(), seed, low, high);
    return array;
}

// The first function is added here and none is ever removed, so back() in the methods below is
// always valid.
ProgramBuilder::ProgramBuilder(std::string opset, std::string name) { functions_.push_back({std::move(opset), std::move(name), {}, {}, {}, {}}); }

// Like op, output and attributes, this works on the function added last, and inputs keep the order
// of the calls.
ProgramBuilder& ProgramBuilder::input(const std::string& type, const std::string& name) {
    functions_.back().inputs.push_back(type + " " + name);
    return *this;
}

ProgramBuilder& ProgramBuilder::op(const std::string& statement) {
    // The closing semicolon is optional for the caller. The statement must not be empty, because
    // back() reads its last character.
    functions_.back().statements.push_back(statement.back() == ';' ? statement : statement + ";");
    return *this;
}

ProgramBuilder& ProgramBuilder::output(const std::string& name) {
    functions_.back().outputs.push_back(name);
    return *this;
}

ProgramBuilder& ProgramBuilder::attributes(const std::string& text) {
    // Replaces earlier text, while input, op and output append.
    functions_.back().attributes = text;
    return *this;
}

ProgramBuilder& ProgramBuilder::function(std::string opset, std::string name) {
    // Later calls go to this new function, so the one before must be complete by now. Function
    // order matters: describeProgram makes the first the default, and its opset picks the dialect
    // a bundle is written in.
    functions_.push_back({std::move(opset), std::move(name), {}, {}, {}, {}});
    return *this;
}

// Prints the collected parts as program text and parses it, so tests go through the real parser. A
// function main for ios18 with output y reads "func main<ios18>(...) { ... } -> (y);". The builder
// is unchanged and can be extended and parsed again.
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
        // The whole generated text goes into the failure, since the error alone would refer to
        // text the test author never wrote. The exception goes on to the caller because there is
        // no program to return.
        ADD_FAILURE() << error.what() << "\n" << text;
        throw;
    }
}

std::string ProgramBuilder::text(platform::mil::MilDialect dialect) const {
    auto parsed = program();
    // program() writes 1.3 in its header, so the version is set to match the dialect before
    // printing.
    parsed.version = dialect == platform::mil::MilDialect::v1_0 ? "1.0" : "1.3";
    return platform::mil::printMilProgram(parsed, dialect);
}

// A single function is described at the top level; several are listed by name, with the first as
// default. The program needs at least one function.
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

namespace {

// Both public overloads end here. The backend is registered and the bundle's files are written
// before the load, which reads them from the folder.
platform::Model writeAndLoadParsed(const fs::path& bundle, const platform::mil::MilProgram& parsed, const platform::mil::BundleDescription& description,
                                   const std::string& weights, const platform::ModelConfiguration& configuration) {
    platform::registerMilProgramBackend();
    MilBundleWriter writer(bundle);
    writer.writeDescription(description);
    // Programs of older opsets are written in the older dialect, as the compiler does.
    const bool newest = !parsed.functions.empty() && parsed.functions.front().opset == "ios18";
    // The first function's opset decides for the whole program, so functions of mixed opsets share
    // one dialect.
    writer.writeProgram(parsed, newest ? platform::mil::MilDialect::v1_3 : platform::mil::MilDialect::v1_0);
    // With no weights the file is left out, so such a program must not refer to it through
    // blobLiteral.
    if (!weights.empty()) writer.writeFile("weights/weight.bin", weights);
    return platform::Model::load(bundle, configuration);
}

}  // namespace

// Takes the description from the caller, for programs whose interface should differ from what
// describeProgram derives or which need a weight file or configuration.
platform::Model writeAndLoad(const fs::path& bundle, const ProgramBuilder& program, const platform::mil::BundleDescription& description,
                             const std::string& weights, const platform::ModelConfiguration& configuration) {
    return writeAndLoadParsed(bundle, program.program(), description, weights, configuration);
}

// Parses once and uses that result for both the description and the bundle, so the two agree. No
// weights are written, so constants must stand inline in the program.
platform::Model writeAndLoad(const fs::path& bundle, const ProgramBuilder& program) {
    const auto parsed = program.program();
    return writeAndLoadParsed(bundle, parsed, describeProgram(parsed), {}, {});
}

// The path must stay the one writeAndLoadParsed writes the weights to. The offset is a position in
// that file and goes into the text as given.
std::string blobLiteral(const std::string& type, std::uint64_t offset) {
    return type + "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + ")))";
}

// Writes nested lists with the last dimension varying fastest: shape [2, 2] with 1, 2, 3, 4 gives
// [[0x1p+0, 0x1p+1], [0x1.8p+1, 0x1p+2]]. An empty shape gives a bare number. Too few values throw
// from at(), while surplus ones are ignored.
std::string floatsLiteral(const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
    std::string out;
    std::size_t next = 0;
    // A lambda cannot call itself by name, so it receives itself as an argument. next is shared by
    // all levels and moves only at the innermost one, which keeps the values in order.
    auto nest = [&](auto& self, std::size_t d) -> void {
        if (d == shape.size()) {
            // Hexadecimal notation states each finite float exactly, so no rounding to decimal
            // digits enters the constants.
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
