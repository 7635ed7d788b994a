// Decoding a 200 M-element weight palettised with 4-bit indices (one fp16 table of 16
// entries) to fp32 while a program loads, against numpy's fancy indexing lut[indices]
// over the same indices already unpacked to bytes (counter numpyMs, the best of three).

#include <random>

#include <benchmark/benchmark.h>

#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/mil-parser.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "support/support.hpp"

namespace {

using platform::mil::MilDataType;

constexpr std::int64_t rows = 20'000, columns = 10'000;  // 200 M elements

constexpr const char* numpySource = R"(
import sys, time
import numpy as np
indices = np.fromfile(sys.argv[1], dtype=np.uint8)
lut = np.arange(16, dtype=np.float16).astype(np.float32) / 16
best = 1e9
for _ in range(3):
    start = time.perf_counter()
    out = lut[indices]
    best = min(best, time.perf_counter() - start)
print(best * 1000)
)";

void paletteDecoding(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    const std::size_t count = static_cast<std::size_t>(rows * columns);
    std::vector<std::int64_t> indices(count);
    std::string bytes(count, '\0');
    std::mt19937 random(5);
    for (std::size_t k = 0; k < count; ++k) {
        indices[k] = static_cast<std::int64_t>(random() % 16);
        bytes[k] = static_cast<char>(indices[k]);
    }
    testsupport::writeFile(folder / "indices.bin", bytes);
    bytes = {};
    std::vector<float> table(16);
    for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<float>(k) / 16;
    miltest::BlobFileWriter blobs;
    const auto indicesAt = blobs.addIntegers(MilDataType::uint4, indices);
    indices = {};
    const auto tableAt = blobs.addFloats(MilDataType::fp16, table);
    miltest::MilBundleWriter writer(folder / "Palette.mlmodelc");
    writer.writeWeights(blobs);
    const auto program = platform::mil::parseMilProgram(
        "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n"
        "        tensor<fp16, [20000, 10000]> w = constexpr_lut_to_dense(indices = " +
        miltest::blobLiteral("tensor<uint4, [20000, 10000]>", indicesAt) +
        ", lut = " + miltest::blobLiteral("tensor<fp16, [1, 1, 16, 1]>", tableAt) + ")[name = string(\"w\")];\n    } -> (w);\n}\n");
    const auto root = writer.bundle();
    for (auto _ : state) {
        auto graph = platform::mil::MilGraph::build(program.functions.at(0),
                                                    {.loadBlob = platform::mil::bundleBlobLoader(root, root.string()), .subject = root.string()});
        benchmark::DoNotOptimize(graph.values.data());
    }
    const auto run = testsupport::runCommand({testsupport::systemPython(), "-c", numpySource, (folder / "indices.bin").string()});
    state.counters["numpyMs"] = run.status == 0 ? std::stod(run.output) : -1;
    state.counters["elements"] = static_cast<double>(count);
}

BENCHMARK(paletteDecoding)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
