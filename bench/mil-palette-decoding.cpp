// Decoding a 200 M-element weight palettised with 4-bit indices (one fp16 table of 16
// entries) to fp32 while a program loads, against numpy's fancy indexing lut[indices]
// over the same indices already unpacked to bytes (counters oursMs and numpyMs, each one
// run, then the median of five);
// then the same weight read only by a linear, which keeps it packed: the load, and one
// prediction of a row through it, packed and expanded. Counter heldBytes: the constants
// the loaded graph holds.

#include <random>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "mil-torch-peer.hpp"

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

constexpr const char* numpySource = R"(
import statistics, sys, time
import numpy as np
indices = np.fromfile(sys.argv[1], dtype=np.uint8)
lut = np.arange(16, dtype=np.float16).astype(np.float32) / 16
out = lut[indices]
times = []
for _ in range(5):
    start = time.perf_counter()
    out = lut[indices]
    times.append(time.perf_counter() - start)
print(statistics.median(times) * 1000)
)";

// The weight, its indices also as bytes for numpy, in a bundle whose program returns the
// weight itself or, with linear, only its product with x.
struct PaletteBundle {
    testsupport::TemporaryFolder folder;
    std::filesystem::path root;
    platform::mil::MilProgram program;

    explicit PaletteBundle(bool linear) {
        const std::size_t count = static_cast<std::size_t>(rows * columns);
        std::vector<std::int64_t> indices(count);
        std::string bytes(count, '\0');
        std::mt19937 random(5);
        for (std::size_t k = 0; k < count; ++k) {
            indices[k] = static_cast<std::int64_t>(random() % 16);
            bytes[k] = static_cast<char>(indices[k]);
        }
        if (!linear) testsupport::writeFile(folder / "indices.bin", bytes);
        bytes = {};
        std::vector<float> table(16);
        for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<float>(k) / 16;
        miltest::BlobFileWriter blobs;
        const auto indicesAt = blobs.addIntegers(MilDataType::uint4, indices);
        indices = {};
        const auto tableAt = blobs.addFloats(MilDataType::fp16, table);
        miltest::MilBundleWriter writer(folder / "Palette.mlmodelc");
        writer.writeWeights(blobs);
        const std::string weight = "        tensor<fp16, [20000, 10000]> w = constexpr_lut_to_dense(indices = " +
                                   miltest::blobLiteral("tensor<uint4, [20000, 10000]>", indicesAt) + ", lut = " +
                                   miltest::blobLiteral("tensor<fp16, [1, 1, 16, 1]>", tableAt) + ")[name = string(\"w\")];\n";
        const std::string text = linear ? "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 10000]> x) {\n" + weight +
                                              "        tensor<fp32, [1, 20000]> y = linear(x = x, weight = w)[name = string(\"y\")];\n    } -> (y);\n}\n"
                                        : "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n" + weight + "    } -> (w);\n}\n";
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

BENCHMARK(paletteDecoding)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(paletteKeptPacked)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(paletteLinearPrediction, packed, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(paletteLinearPrediction, expanded, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
