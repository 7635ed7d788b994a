// add, mul, silu and softmax over a [1, 512, 1024] tensor, one thread (run with
// QUILLBAY_ML_THREADS=1 for the comparison), against numpy and torch (one thread) on the
// same shapes in the same run: counters numpyMs and torchMs, the best of five.

#include <benchmark/benchmark.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "support/support.hpp"

namespace {

struct KernelCase {
    const char* name;
    const char* statement;  // of y from x and z
    const char* numpy;
    const char* torch;
};

constexpr KernelCase kernelCases[] = {
    {"add", "add(x = x, y = z)", "x + z", "torch.add(x, z)"},
    {"mul", "mul(x = x, y = z)", "x * z", "torch.mul(x, z)"},
    {"silu", "silu(x = x)", "x / (1 + np.exp(-x))", "torch.nn.functional.silu(x)"},
    {"softmax", "softmax(x = x, axis = int32(-1))", "np.exp(x - x.max(-1, keepdims=True)) / np.exp(x - x.max(-1, keepdims=True)).sum(-1, keepdims=True)",
     "torch.softmax(x, -1)"},
};

constexpr const char* peerSource = R"(
import sys, time
import numpy as np
x = np.random.default_rng(1).standard_normal((1, 512, 1024)).astype(np.float32)
z = np.random.default_rng(2).standard_normal((1, 512, 1024)).astype(np.float32)
def best(f):
    f()
    times = []
    for _ in range(5):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times) * 1000
numpy_ms = best(lambda: NUMPY)
torch_ms = -1
try:
    import torch
    torch.set_num_threads(1)
    xt, zt = torch.from_numpy(x), torch.from_numpy(z)
    x, z = xt, zt
    with torch.no_grad():
        torch_ms = best(lambda: TORCH)
except ImportError:
    pass
print(numpy_ms, torch_ms)
)";

void elementwiseKernel(benchmark::State& state, const KernelCase& kernel) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::ProgramBuilder program;
    program.input("tensor<fp32, [1, 512, 1024]>", "x")
        .input("tensor<fp32, [1, 512, 1024]>", "z")
        .op(std::string("tensor<fp32, [1, 512, 1024]> y = ") + kernel.statement)
        .output("y");
    auto model = miltest::writeAndLoad(folder / "Kernel.mlmodelc", program);
    const platform::DictionaryFeatureProvider features({{"x", miltest::multiArray(miltest::randomArray({1, 512, 1024}, 1))},
                                                       {"z", miltest::multiArray(miltest::randomArray({1, 512, 1024}, 2))}});
    for (auto _ : state) {
        auto outputs = model.prediction(features);
        benchmark::DoNotOptimize(outputs);
    }
    std::string script = peerSource;
    script.replace(script.find("NUMPY"), 5, kernel.numpy);
    script.replace(script.find("TORCH"), 5, kernel.torch);
    testsupport::writeFile(folder / "peer.py", script);
    const auto run = testsupport::runCommand({testsupport::systemPython(), (folder / "peer.py").string()});
    double numpyMs = -1, torchMs = -1;
    if (run.status == 0) std::sscanf(run.output.c_str(), "%lf %lf", &numpyMs, &torchMs);
    state.counters["numpyMs"] = numpyMs;
    state.counters["torchMs"] = torchMs;
}

BENCHMARK_CAPTURE(elementwiseKernel, add, kernelCases[0])->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(elementwiseKernel, mul, kernelCases[1])->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(elementwiseKernel, silu, kernelCases[2])->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(elementwiseKernel, softmax, kernelCases[3])->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
