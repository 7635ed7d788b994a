// What the copies that views could replace cost on two benchmark networks: two conformer
// blocks over 10 s of encoder frames (the peer table's) and four transformer layers over
// 1,024 positions (the thread benchmark's). For each, the transposes of the program as
// printed and of the graph the backend runs (transposesPrinted, transposesRun), the MB
// they write per prediction (copiedMBPrinted, copiedMBRun; each reads as many), and
// against them the limit memcpyMsPrinted: one memcpy of each printed transpose's bytes,
// buffers already faulted in, which no copy of those bytes beats. oursMs is a prediction.
// Run it pinned:
//   taskset -c 6 build/bin/bench-mil-view-copies
// and with QUILLBAY_ML_GRAPH_PASSES=off for the printed program's own time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "bench-report.hpp"
#include "mil-torch-peer.hpp"
#include "platform/ml/mil/bundle-layout.hpp"
#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-networks.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("memcpy of the bytes the printed program's transposes write (memcpyMsPrinted)",
                                              "ours: up to 80 warm-up predictions (20 s at most), then the median of five; memcpy: "
                                              "one run, then the median of five",
                                              benchreport::modelPoolThreads() + "; memcpy one thread");

struct Copies {
    int transposes = 0;
    std::vector<std::size_t> bytes;  // written by each
};

Copies transposesOf(const std::filesystem::path& bundle, bool rewrite) {
    const auto layout = platform::mil::BundleLayout::detect(bundle);
    const auto program = platform::mil::readBundleProgram(layout, bundle.string());
    const auto graph = platform::mil::MilGraph::build(program.functions.at(0), {.loadBlob = platform::mil::bundleBlobLoader(layout.root, bundle.string()),
                                                                                 .rewrite = rewrite});
    Copies copies;
    for (const auto& node : graph.body.nodes) {
        if (node.op->name != "transpose") continue;
        std::size_t elements = 1;
        const auto& dims = graph.value(node.outputs[0]).type.dims;
        for (int d = 0; d < dims.rank; ++d) elements *= static_cast<std::size_t>(dims[d]);
        ++copies.transposes;
        copies.bytes.push_back(elements * sizeof(float));
    }
    return copies;
}

double megabytes(const Copies& copies) {
    double total = 0;
    for (auto bytes : copies.bytes) total += static_cast<double>(bytes);
    return total / 1e6;
}

std::filesystem::path writeTransformer(const std::filesystem::path& folder, std::map<std::string, miltest::Array>& inputs) {
    miltest::NamedWeights weights;
    const auto path = folder / "Transformer.mlmodelc";
    miltest::writeSequenceLayers(path, weights, {.model = 1024, .heads = 16, .headSize = 64, .hidden = 4096, .cache = 1}, 4, 1024);
    inputs["x"] = miltest::randomArray({1, 1024, 1024}, 1);
    return path;
}

void copies(benchmark::State& state, bool transformer) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    std::map<std::string, miltest::Array> inputs;
    std::filesystem::path bundle;
    if (transformer) {
        bundle = writeTransformer(folder.path(), inputs);
    } else {
        const auto network = miltest::writeConformer(folder / "Conformer.mlmodelc", {});
        bundle = network.bundle;
        inputs = network.inputs;
    }
    const Copies printed = transposesOf(bundle, false), run = transposesOf(bundle, true);
    const auto model = platform::Model::load(bundle);
    platform::DictionaryFeatureProvider::Features features;
    for (const auto& [name, array] : inputs) features[name] = miltest::multiArray(array);
    const platform::DictionaryFeatureProvider provider(features);
    std::size_t largest = 0;
    for (auto bytes : printed.bytes) largest = std::max(largest, bytes);
    std::vector<char> from(largest, 1), to(largest, 0);
    double ours = -1, memcpyMs = -1;
    for (auto _ : state) {
        milbench::warmUp([&] { benchmark::DoNotOptimize(model.prediction(provider)); });
        ours = milbench::medianMs([&] { benchmark::DoNotOptimize(model.prediction(provider)); });
        const auto copyAll = [&] {
            for (auto bytes : printed.bytes) {
                std::memcpy(to.data(), from.data(), bytes);
                benchmark::DoNotOptimize(to.data());
            }
        };
        copyAll();
        memcpyMs = milbench::medianMs(copyAll);
    }
    state.counters["threads"] = static_cast<double>(platform::MilThreadPool::shared().threadCount());
    state.counters["oursMs"] = ours;
    state.counters["transposesPrinted"] = printed.transposes;
    state.counters["transposesRun"] = run.transposes;
    state.counters["copiedMBPrinted"] = megabytes(printed);
    state.counters["copiedMBRun"] = megabytes(run);
    state.counters["memcpyMsPrinted"] = memcpyMs;
}

BENCHMARK_CAPTURE(copies, conformer, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(copies, transformer, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
