// Three networks through Model on the ML Program backend, each against numpy and torch on
// the same weights in the same run: two conformer blocks (d 256, 4 heads, feed-forward
// 1,024, depthwise conv of kernel 31) over 10 s of encoder frames, one step of a two-layer
// LSTM prediction network of 640 with its output projection, and four 1-D convolutions of
// 256 channels (kernel 5, batch norm, relu, residuals) over 4 s of 80 features. Each runs
// with the graph's fusion and layout passes (/passes) and without them (/plain).
// Counters: numpyMs (Debian's numpy, on its reference BLAS: one thread), torchMs (one
// thread), torchAllThreadsMs (every processor the process may run on), each the median of five, and maxDifference (ours
// against torch). Ours runs on QUILLBAY_ML_THREADS threads: run it once with
// QUILLBAY_ML_THREADS=1 (the goal: at least torch's speed on one thread) and once without.

#include <benchmark/benchmark.h>

#include "bench-report.hpp"

#include <fmt/format.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-networks.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("numpy (numpyMs) and torch on one thread (torchMs) and on all (torchAllThreadsMs), "
                                              "same weights",
                                              "ours: mean real time per iteration (Time); the peers: one run then the median of five",
                                              benchreport::modelPoolThreads() + " (run once with QUILLBAY_ML_THREADS=1); numpy "
                                              "1 (Debian's reference BLAS); torch 1 and every processor in the affinity mask");

constexpr const char* peerScript = R"(
import os
w = {k: torch.from_numpy(v.astype(np.float32)) for k, v in inputs.items()}
outputs['numpyMs'] = np.array([median(lambda: net(inputs))])
with torch.no_grad():
    outputs['y'] = torch_net(w).numpy()
    outputs['torchMs'] = np.array([median(lambda: torch_net(w))])
    outputs['torchAllThreadsMs'] = np.array([median(lambda: torch_net(w), ALL)])
)";

enum class Which { conformer, lstmStep, convStack };

miltest::Network write(Which which, const std::filesystem::path& folder) {
    switch (which) {
        case Which::conformer: return miltest::writeConformer(folder / "Conformer.mlmodelc", {});
        case Which::lstmStep: return miltest::writeLstmStep(folder / "LstmStep.mlmodelc", {});
        case Which::convStack: return miltest::writeConvStack(folder / "ConvStack.mlmodelc", {});
    }
    return {};
}

void network(benchmark::State& state, Which which, platform::MilGraphPasses passes) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto net = write(which, folder.path());
    platform::setMilGraphPasses(passes);
    const auto model = platform::Model::load(net.bundle);
    platform::setMilGraphPasses(platform::MilGraphPasses::on);
    platform::DictionaryFeatureProvider::Features features;
    for (const auto& [name, array] : net.inputs) features[name] = miltest::multiArray(array);
    const platform::DictionaryFeatureProvider inputs(features);
    std::vector<float> result;
    for (auto _ : state) {
        auto outputs = model.prediction(inputs);
        result = platform::readFloats(*outputs.requiredFeature(net.output));
        benchmark::DoNotOptimize(result);
    }
    const auto peers = miltest::runTimedTorch(net.numpy + net.torch + peerScript, net.oracleInputs());
    for (const char* counter : {"numpyMs", "torchMs", "torchAllThreadsMs"}) state.counters[counter] = peers.count(counter) ? peers.at(counter).values[0] : -1;
    state.counters["maxDifference"] = peers.count("y") ? miltest::maxDifference(result, peers.at("y").values) : -1;
}

BENCHMARK_CAPTURE(network, conformer/passes, Which::conformer, platform::MilGraphPasses::on)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(network, conformer/plain, Which::conformer, platform::MilGraphPasses::off)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(network, lstmStep/passes, Which::lstmStep, platform::MilGraphPasses::on)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(network, lstmStep/plain, Which::lstmStep, platform::MilGraphPasses::off)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(network, convStack/passes, Which::convStack, platform::MilGraphPasses::on)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(network, convStack/plain, Which::convStack, platform::MilGraphPasses::off)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
