// The ML Program backend's lstm against torch's nn.LSTM in the same run, one thread (run
// with QUILLBAY_ML_THREADS=1): hidden 640, input 640, batch 1,
//  - lstmSteps: 1,000 predictions of one step each through Model, every step fed the
//    states the last one gave (a transducer's prediction network, token by token);
//  - lstmSequence: one prediction over 200 steps.
// Counters oursMs and torchMs: ours and torch's time for the same work, each one run then the
// median of five; torchAllThreadsMs torch's on every processor the process may run on.

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "mil-torch-peer.hpp"

#include <fmt/format.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("torch's nn.LSTM on one thread, the same work (torchMs), and on all (torchAllThreadsMs)",
                                              "ours and torch: one run then the median of five (oursMs; Time is the mean per iteration)",
                                              benchreport::modelPoolThreads() + " (run with QUILLBAY_ML_THREADS=1 to compare); torch 1, "
                                              "and every processor in the affinity mask for the All counter");

constexpr std::int64_t lstmSize = 640;
constexpr int lstmLoopSteps = 1000, lstmSequenceSteps = 200;

// torch's LSTM of the same size: steps() feeds one step at a time, carrying the state.
constexpr const char* lstmPeer = R"(
import torch
m = torch.nn.LSTM(640, 640)
def steps():
    x = torch.randn(1, 1, 640)
    state = (torch.zeros(1, 1, 640), torch.zeros(1, 1, 640))
    for _ in range(1000):
        _, state = m(x, state)
sequence = torch.randn(200, 1, 640)
)";

platform::Model lstmModel(const testsupport::TemporaryFolder& folder, std::int64_t steps) {
    platform::registerMilProgramBackend();
    miltest::BlobFileWriter blobs;
    const auto size = static_cast<std::size_t>(lstmSize);
    auto blob = [&](std::size_t count, std::uint32_t seed, const std::string& shape) {
        const float scale = 1.0f / 25.3f;  // about 1 / sqrt(640), as torch initialises
        return miltest::blobLiteral("tensor<fp32, " + shape + ">", blobs.addFloats(platform::mil::MilDataType::fp32, miltest::randomValues(count, seed, -scale, scale)));
    };
    const std::string state = fmt::format("tensor<fp32, [1, {}]>", lstmSize);
    miltest::ProgramBuilder program("ios17");
    program.input(fmt::format("tensor<fp32, [{}, 1, {}]>", steps, lstmSize), "x").input(state, "h").input(state, "c");
    program.op(fmt::format("tensor<fp32, [{0}, 1, {1}]> y, {2} hn, {2} cn = lstm(x = x, initial_h = h, initial_c = c, weight_ih = {3}, weight_hh = {4}, "
                           "bias = {5}, direction = string(\"forward\"), output_sequence = bool(true), recurrent_activation = string(\"sigmoid\"), "
                           "cell_activation = string(\"tanh\"), activation = string(\"tanh\"))",
                           steps, lstmSize, state, blob(4 * size * size, 1, fmt::format("[{}, {}]", 4 * lstmSize, lstmSize)),
                           blob(4 * size * size, 2, fmt::format("[{}, {}]", 4 * lstmSize, lstmSize)), blob(4 * size, 3, fmt::format("[{}]", 4 * lstmSize))));
    program.output("y").output("hn").output("cn");
    return miltest::writeAndLoad(folder / fmt::format("Lstm{}.mlmodelc", steps), program, miltest::describeProgram(program.program()), blobs.bytes());
}

void lstmSteps(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    auto model = lstmModel(folder, 1);
    const auto x = miltest::multiArray(miltest::randomArray({1, 1, lstmSize}, 4));
    const auto steps = [&] {
        auto h = miltest::multiArray(miltest::Array{.shape = {1, lstmSize}, .values = std::vector<float>(lstmSize, 0.0f)});
        auto c = h;
        for (int step = 0; step < lstmLoopSteps; ++step) {
            auto outputs = model.prediction(platform::DictionaryFeatureProvider({{"x", x}, {"h", h}, {"c", c}}));
            h = outputs.requiredFeature("hn");
            c = outputs.requiredFeature("cn");
        }
        benchmark::DoNotOptimize(h);
    };
    for (auto _ : state) steps();
    // A run is 1,000 predictions, more than the settling takes: no warm-up beyond the loop's.
    state.counters["oursMs"] = milbench::medianMs(steps);
    const auto torch = miltest::timePeerScript(lstmPeer, {"median(steps)", "median(steps, ALL)"});
    state.counters["torchMs"] = torch[0];
    state.counters["torchAllThreadsMs"] = torch[1];
}

void lstmSequence(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    auto model = lstmModel(folder, lstmSequenceSteps);
    const auto zeros = miltest::multiArray(miltest::Array{.shape = {1, lstmSize}, .values = std::vector<float>(lstmSize, 0.0f)});
    const platform::DictionaryFeatureProvider features(
        {{"x", miltest::multiArray(miltest::randomArray({lstmSequenceSteps, 1, lstmSize}, 4))}, {"h", zeros}, {"c", zeros}});
    for (auto _ : state) {
        auto outputs = model.prediction(features);
        benchmark::DoNotOptimize(outputs);
    }
    milbench::warmUp([&] { benchmark::DoNotOptimize(model.prediction(features)); });
    state.counters["oursMs"] = milbench::medianMs([&] { benchmark::DoNotOptimize(model.prediction(features)); });
    const auto torch = miltest::timePeerScript(lstmPeer, {"median(lambda: m(sequence))", "median(lambda: m(sequence), ALL)"});
    state.counters["torchMs"] = torch[0];
    state.counters["torchAllThreadsMs"] = torch[1];
}

BENCHMARK(lstmSteps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lstmSequence)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
