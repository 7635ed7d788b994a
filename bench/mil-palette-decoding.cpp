// Decoding a 200 M-element weight palettised with 4-bit indices (one fp16 table of 16
// entries) to fp32 while a program loads, against numpy's fancy indexing lut[indices]
// over the same indices already unpacked to bytes (counters oursMs and numpyMs, each one
// run, then the median of five);
// then the same weight read only by a linear, which keeps it packed: the load, and one
// prediction of a row through it, packed and expanded. Counter heldBytes: the constants
// the loaded graph holds. Then a 50 M-element weight of each palette width (1, 2, 4, 6 and
// 8 bits) and of int8 affine data with a scale and zero point per row, decoded at load,
// against numpy's vectorised decode of the same bytes (lut[indices] over the indices
// unpacked to bytes; s[:, None] * (q.astype(float32) - zp[:, None])). Last, 200 rows through a
// 1,024 x 10,000 weight of each kind kept packed, 4-bit palette, int8 affine and fp16, against
// the same values stored as fp32 and numpy's decode of the whole weight, on the pool.

#include <random>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "mil-torch-peer.hpp"

#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/mil-parser.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("numpy's lut[indices] over the same indices unpacked to bytes (numpyMs); the packed "
                                              "rows have none (heldBytes)",
                                              "mean real time per iteration (Time, at least 2 s for the loads); oursMs and "
                                              "numpyMs: one run then the median of five",
                                              benchreport::modelPoolThreads() + "; numpy 1");

using platform::mil::MilDataType;

constexpr std::int64_t rows = 20'000, columns = 10'000;  // 200 M elements
constexpr std::int64_t widthRows = 5'000;                 // 50 M elements of each width
constexpr int halfBits = -1;

// A numpy script: setup reads its files from sys.argv and defines decode(); the script prints
// the median of five runs of it after one, in milliseconds.
std::string timedNumpy(const std::string& setup) {
    return "import statistics, sys, time\nimport numpy as np\n" + setup +
           "\nout = decode()\ntimes = []\nfor _ in range(5):\n    start = time.perf_counter()\n    out = decode()\n"
           "    times.append(time.perf_counter() - start)\nprint(statistics.median(times) * 1000)\n";
}

const std::string numpySource = timedNumpy(R"(
indices = np.fromfile(sys.argv[1], dtype=np.uint8)
entries = int(sys.argv[2]) if len(sys.argv) > 2 else 16
lut = (np.arange(entries) / entries).astype(np.float16).astype(np.float32)
decode = lambda: lut[indices]
)");

// The weight (bits-bit palette indices, or int8 affine data for bits 0), its parts also as
// bytes for numpy, in a bundle whose program returns the weight itself or, with linear,
// only its product with x.
struct PaletteBundle {
    testsupport::TemporaryFolder folder;
    std::filesystem::path root;
    platform::mil::MilProgram program;

    // bits: the palette's index bits, 0 for int8 affine data, halfBits for fp16 values (the
    // indices' bytes over 4096); batch: x's rows for the linear; expanded: the same values
    // stored as an fp32 weight instead.
    explicit PaletteBundle(bool linear, int bits = 4, std::int64_t height = rows, std::int64_t batch = 1, bool expanded = false) {
        const std::size_t count = static_cast<std::size_t>(height * columns);
        std::vector<std::int64_t> indices(count);
        std::string bytes(count, '\0');
        std::mt19937 random(5);
        for (std::size_t k = 0; k < count; ++k) {
            indices[k] = bits > 0 ? static_cast<std::int64_t>(random() % (1u << bits)) : static_cast<std::int64_t>(random() % 256) - 128;
            bytes[k] = static_cast<char>(indices[k]);
        }
        if (!linear || batch > 1) testsupport::writeFile(folder / "indices.bin", bytes);
        bytes = {};
        miltest::BlobFileWriter blobs;
        const std::string shape = fmt::format("[{}, {}]", height, columns);
        std::string weight;
        std::vector<float> values;  // the weight's values, where expanded
        if (expanded) values.resize(count);
        if (bits == halfBits) {
            values.resize(count);
            for (std::size_t k = 0; k < count; ++k) values[k] = static_cast<float>(indices[k]) / 4096.0f;
            const std::string type = fmt::format("tensor<fp16, {}>", shape);
            weight = fmt::format("        {} w = const()[name = string(\"w\"), val = {}];\n", type, miltest::blobLiteral(type, blobs.addFloats(MilDataType::fp16, values)));
        } else if (bits) {
            std::vector<float> table(std::size_t{1} << bits);
            for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<float>(k) / static_cast<float>(table.size());
            for (std::size_t k = 0; k < values.size(); ++k) values[k] = table[static_cast<std::size_t>(indices[k])];
            const MilDataType type = bits == 1 ? MilDataType::uint1 : bits == 2 ? MilDataType::uint2 : bits == 4 ? MilDataType::uint4 : bits == 6 ? MilDataType::uint6 : MilDataType::uint8;
            const auto indicesAt = blobs.addIntegers(type, indices);
            const auto tableAt = blobs.addFloats(MilDataType::fp16, table);
            weight = fmt::format("        tensor<fp16, {0}> w = constexpr_lut_to_dense(indices = {1}, lut = {2})[name = string(\"w\")];\n", shape,
                                 miltest::blobLiteral(fmt::format("tensor<{}, {}>", platform::mil::milTypeName(type), shape), indicesAt),
                                 miltest::blobLiteral(fmt::format("tensor<fp16, [1, 1, {}, 1]>", table.size()), tableAt));
        } else {
            std::vector<float> scales(static_cast<std::size_t>(height));
            std::vector<std::int64_t> zeros(scales.size());
            for (std::size_t r = 0; r < scales.size(); ++r) {
                scales[r] = static_cast<float>(random() % 1000 + 1) / 65536.0f;
                zeros[r] = static_cast<std::int64_t>(random() % 17) - 8;
            }
            for (std::size_t k = 0; k < values.size(); ++k) {
                const std::size_t r = k / columns;
                values[k] = scales[r] * (static_cast<float>(indices[k]) - static_cast<float>(zeros[r]));
            }
            testsupport::writeFile(folder / "scales.bin", std::string(reinterpret_cast<const char*>(scales.data()), scales.size() * 4));
            std::string zeroBytes;
            for (auto zero : zeros) zeroBytes += static_cast<char>(zero);
            testsupport::writeFile(folder / "zeros.bin", zeroBytes);
            const auto dataAt = blobs.addIntegers(MilDataType::int8, indices);
            const auto scalesAt = blobs.addFloats(MilDataType::fp32, scales);
            const auto zerosAt = blobs.addIntegers(MilDataType::int8, zeros);
            weight = fmt::format("        tensor<fp32, {0}> w = constexpr_affine_dequantize()[quantized_data = {1}, scale = {2}, zero_point = {3}, "
                                 "axis = int32(0), name = string(\"w\")];\n",
                                 shape, miltest::blobLiteral(fmt::format("tensor<int8, {}>", shape), dataAt),
                                 miltest::blobLiteral(fmt::format("tensor<fp32, [{}]>", height), scalesAt),
                                 miltest::blobLiteral(fmt::format("tensor<int8, [{}]>", height), zerosAt));
        }
        if (expanded) {
            const std::string type = fmt::format("tensor<fp32, {}>", shape);
            weight = fmt::format("        {} w = const()[name = string(\"w\"), val = {}];\n", type, miltest::blobLiteral(type, blobs.addFloats(MilDataType::fp32, values)));
        }
        indices = {};
        values = {};
        miltest::MilBundleWriter writer(folder / "Palette.mlmodelc");
        writer.writeWeights(blobs);
        const char* opset = bits ? "ios18" : "ios16";
        const char* type = bits == halfBits ? "fp16" : "fp32";
        const std::string head = fmt::format("program(1.3)\n{{\n    func main<{}>(tensor<{}, [{}{}]> x) {{\n", opset, type, batch, linear ? fmt::format(", {}", columns) : "");
        const std::string text = linear ? head + weight + fmt::format("        tensor<{}, [{}, {}]> y = linear(x = x, weight = w)[name = string(\"y\")];\n    }} -> (y);\n}}\n", type, batch, height)
                                        : head + weight + "    } -> (w);\n}\n";
        writer.writeProgram(text);
        program = platform::mil::parseMilProgram(text);
        if (linear) writer.writeDescription(miltest::describeProgram(program));
        root = writer.bundle();
    }

    platform::mil::MilGraph graph() const {
        return platform::mil::MilGraph::build(program.functions.at(0), {.loadBlob = platform::mil::bundleBlobLoader(root, root.string()), .subject = root.string()});
    }
};

// Loads the bundle's graph as often as the benchmark asks; the bytes it holds.
std::size_t loadGraphs(benchmark::State& state, const PaletteBundle& bundle) {
    std::size_t held = 0;
    for (auto _ : state) {
        auto graph = bundle.graph();
        held = graph.constantBytes;
        benchmark::DoNotOptimize(graph.values.data());
    }
    return held;
}

void paletteDecoding(benchmark::State& state) {
    const PaletteBundle bundle(false);
    const std::size_t held = loadGraphs(state, bundle);
    state.counters["oursMs"] = milbench::medianMs([&] { benchmark::DoNotOptimize(bundle.graph().values.data()); });
    const auto run = testsupport::runCommand({testsupport::systemPython(), "-c", numpySource, (bundle.folder / "indices.bin").string()});
    state.counters["numpyMs"] = run.status == 0 ? std::stod(run.output) : -1;
    state.counters["elements"] = static_cast<double>(rows * columns);
    state.counters["heldBytes"] = static_cast<double>(held);
}

const std::string numpyAffineSource = timedNumpy(R"(
q = np.fromfile(sys.argv[1], dtype=np.int8).reshape(-1, 10000)
s = np.fromfile(sys.argv[2], dtype=np.float32)
zp = np.fromfile(sys.argv[3], dtype=np.int8)
decode = lambda: s[:, None] * (q.astype(np.float32) - zp[:, None].astype(np.float32))
)");

// A 50 M-element weight of bits-bit palette indices (0: int8 affine data) decoded at load.
void widthDecoding(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    const PaletteBundle bundle(false, bits, widthRows);
    loadGraphs(state, bundle);
    state.counters["oursMs"] = milbench::medianMs([&] { benchmark::DoNotOptimize(bundle.graph().values.data()); });
    const auto file = [&](const char* name) { return (bundle.folder / name).string(); };
    const auto run = bits ? testsupport::runCommand({testsupport::systemPython(), "-c", numpySource, file("indices.bin"), std::to_string(1 << bits)})
                          : testsupport::runCommand({testsupport::systemPython(), "-c", numpyAffineSource, file("indices.bin"), file("scales.bin"), file("zeros.bin")});
    state.counters["numpyMs"] = run.status == 0 ? std::stod(run.output) : -1;
    state.counters["elements"] = static_cast<double>(widthRows * columns);
}

void paletteKeptPacked(benchmark::State& state) {
    const PaletteBundle bundle(true);
    state.counters["heldBytes"] = static_cast<double>(loadGraphs(state, bundle));
}

// One row through the linear, its weight packed or expanded: decoded whole before the
// first prediction, as it is when anything else reads it (the model shares the weight of
// the graph built first).
void paletteLinearPrediction(benchmark::State& state, bool packed) {
    platform::registerMilProgramBackend();
    const PaletteBundle bundle(true);
    auto graph = std::make_shared<platform::mil::MilGraph>(bundle.graph());
    const auto model = platform::Model::load(bundle.root);
    if (!packed) {
        // Expanding the shared weight makes every product read it dense.
        for (const auto& value : graph->values) {
            if (value.constant && value.constant->packedWeight()) value.constant->data();
        }
    }
    const platform::DictionaryFeatureProvider inputs({{"x", miltest::multiArray(miltest::randomArray({1, 10000}, 3))}});
    for (auto _ : state) {
        auto outputs = model.prediction(inputs);
        benchmark::DoNotOptimize(outputs);
    }
}

const std::string numpyHalfSource = timedNumpy(R"(
h = (np.fromfile(sys.argv[1], dtype=np.int8).astype(np.float32) / 4096).astype(np.float16)
decode = lambda: h.astype(np.float32)
)");

// A linear of batchRows rows through a [productRows, 10000] weight kept packed (argument: 4
// for 4-bit palette indices, 0 for int8 affine data, halfBits for fp16), and through the same
// values stored as fp32, on the pool: packedMs and expandedMs, their difference decodeMs (what
// decoding panels costs a prediction), against numpy decoding the whole weight once
// (numpyMs); maxDifference, the largest between the two products' outputs.
void compressedProduct(benchmark::State& state) {
    constexpr std::int64_t productRows = 1024, batchRows = 200;
    const int bits = static_cast<int>(state.range(0));
    platform::registerMilProgramBackend();
    const PaletteBundle bundle(true, bits, productRows, batchRows), expanded(true, bits, productRows, batchRows, true);
    const auto packedModel = platform::Model::load(bundle.root), expandedModel = platform::Model::load(expanded.root);
    const platform::DictionaryFeatureProvider inputs({{"x", miltest::multiArray(miltest::randomArray({batchRows, columns}, 3))}});
    const auto predict = [&](const platform::Model& model) { return miltest::arrayOf(*model.prediction(inputs).featureValue("y")).values; };
    double packedMs = 0, expandedMs = 0;
    for (auto _ : state) {
        for (const auto* model : {&packedModel, &expandedModel}) {
            milbench::warmUp([&] { benchmark::DoNotOptimize(predict(*model)); });
            (model == &packedModel ? packedMs : expandedMs) = milbench::medianMs([&] { benchmark::DoNotOptimize(predict(*model)); });
        }
    }
    const auto file = [&](const char* name) { return (bundle.folder / name).string(); };
    const auto run = bits == halfBits ? testsupport::runCommand({testsupport::systemPython(), "-c", numpyHalfSource, file("indices.bin")})
                     : bits           ? testsupport::runCommand({testsupport::systemPython(), "-c", numpySource, file("indices.bin"), std::to_string(1 << bits)})
                                      : testsupport::runCommand({testsupport::systemPython(), "-c", numpyAffineSource, file("indices.bin"), file("scales.bin"), file("zeros.bin")});
    state.counters["packedMs"] = packedMs;
    state.counters["expandedMs"] = expandedMs;
    state.counters["decodeMs"] = packedMs - expandedMs;
    state.counters["numpyMs"] = run.status == 0 ? std::stod(run.output) : -1;
    state.counters["maxDifference"] = miltest::maxDifference(predict(packedModel), predict(expandedModel));
    state.counters["threads"] = static_cast<double>(platform::MilThreadPool::shared().threadCount());
}

BENCHMARK(paletteDecoding)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(paletteKeptPacked)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(paletteLinearPrediction, packed, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(paletteLinearPrediction, expanded, false)->Unit(benchmark::kMillisecond)->UseRealTime();
// Argument: the weight's index bits, 0 for int8 affine data, -1 for fp16.
BENCHMARK(compressedProduct)->Arg(4)->Arg(0)->Arg(halfBits)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Argument: the palette's index bits, 0 for int8 affine data.
BENCHMARK(widthDecoding)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
