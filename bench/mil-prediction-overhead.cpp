// The cost of one prediction of a 50-op program of tiny tensors ([1, 8], elementwise ops
// in a chain), which is all per-prediction overhead, against a torch loop of the same 50
// ops on one thread in the same run: counters oursMicroseconds and torchMicroseconds, each the
// median of five runs of 10,000 predictions, after a warm-up.

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "mil-torch-peer.hpp"

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("torch on one thread running the same 50 ops (torchMicroseconds)",
                                              "one warm-up, then the median of five runs of 10,000 predictions "
                                              "(oursMicroseconds, torchMicroseconds)",
                                              benchreport::modelPoolThreads() + "; torch 1");

constexpr int operations = 50;

// The i-th op of the chain, in the program and in torch.
struct ChainOp {
    const char* program;  // with {in} for the input value
    const char* torch;    // with y as the input
};
constexpr ChainOp chain[] = {
    {"add(x = {in}, y = fp32(0x1p-1))", "y = y + 0.5"},
    {"mul(x = {in}, y = fp32(0x1.8p+0))", "y = y * 1.5"},
    {"relu(x = {in})", "y = torch.relu(y)"},
    {"sub(x = {in}, y = fp32(0x1p-2))", "y = y - 0.25"},
    {"tanh(x = {in})", "y = torch.tanh(y)"},
};

constexpr const char* torchSource = R"(
import statistics, time
import torch
torch.set_num_threads(1)
x = torch.rand(1, 8)
def run(y):
BODY
    return y
with torch.no_grad():
    for _ in range(1000):
        run(x)
    times = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(10000):
            run(x)
        times.append((time.perf_counter() - start) / 10000)
print(statistics.median(times) * 1e6)
)";

void predictionOverhead(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::ProgramBuilder program;
    program.input("tensor<fp32, [1, 8]>", "x");
    std::string previous = "x", body;
    for (int k = 0; k < operations; ++k) {
        const auto& op = chain[k % std::size(chain)];
        std::string call = op.program;
        call.replace(call.find("{in}"), 4, previous);
        const std::string name = "v" + std::to_string(k);
        program.op("tensor<fp32, [1, 8]> " + name + " = " + call + "[name = string(\"" + name + "\")]");
        previous = name;
        body += std::string("    ") + op.torch + "\n";
    }
    program.output(previous);
    auto model = miltest::writeAndLoad(folder / "Chain.mlmodelc", program);
    const auto input = miltest::multiArray(miltest::randomArray({1, 8}, 1));
    const platform::DictionaryFeatureProvider features({{"x", input}});
    for (auto _ : state) {
        auto outputs = model.prediction(features);
        benchmark::DoNotOptimize(outputs);
    }
    state.counters["oursMicroseconds"] = milbench::medianMs([&] {
        for (int k = 0; k < 10000; ++k) benchmark::DoNotOptimize(model.prediction(features));
    }) * 1000 / 10000;
    std::string script = torchSource;
    script.replace(script.find("BODY\n"), 5, body);
    testsupport::writeFile(folder / "chain.py", script);
    const auto run = testsupport::runCommand({testsupport::systemPython(), (folder / "chain.py").string()});
    state.counters["torchMicroseconds"] = run.status == 0 ? std::stod(run.output) : -1;
    state.counters["ops"] = operations;
}

BENCHMARK(predictionOverhead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
