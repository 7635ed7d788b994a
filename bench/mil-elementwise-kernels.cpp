// add, mul, silu and softmax over a [1, 512, 1024] tensor, one thread (run with
// QUILLBAY_ML_THREADS=1 for the comparison), against numpy and torch (one thread) on the
// same shapes in the same run: counters numpyMs and torchMs, the median of five.

#include <benchmark/benchmark.h>

#include "bench-report.hpp"

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "support/support.hpp"

namespace {

// Times single tensor operations run as one-op ML programs and sets numpy's and torch's times for
// the same operation beside them. A table row holds one operation in three notations: program
// text, numpy and torch. The benchmark function builds and loads a program from the first, times
// its predictions, then hands the other two to the peers' timer and stores the results as
// counters. This constant's initialiser runs before main, so the description is given before any
// benchmark starts.
const int described = benchreport::describe("numpy and torch on the same shapes (numpyMs, torchMs)",
                                              "ours: mean real time per iteration (Time); the peers: one run then the median of five",
                                              benchreport::modelPoolThreads() + " (run with QUILLBAY_ML_THREADS=1 to compare); "
                                              "numpy and torch 1");

struct KernelCase {
    const char* name;
    // Right-hand side only; elementwiseKernel puts the typed "y = " before it. In "add(x = x, y =
    // z)" the names left of each = are the op's parameters, so that y is not the output.
    const char* statement;  // of y from x and z
    const char* numpy;
    const char* torch;
};

// Softmax in numpy subtracts the row's maximum first, so the largest exponent is 0 and exp cannot
// overflow.
constexpr KernelCase kernelCases[] = {
    {"add", "add(x = x, y = z)", "x + z", "torch.add(x, z)"},
    {"mul", "mul(x = x, y = z)", "x * z", "torch.mul(x, z)"},
    {"silu", "silu(x = x)", "x / (1 + np.exp(-x))", "torch.nn.functional.silu(x)"},
    {"softmax", "softmax(x = x, axis = int32(-1))", "np.exp(x - x.max(-1, keepdims=True)) / np.exp(x - x.max(-1, keepdims=True)).sum(-1, keepdims=True)",
     "torch.softmax(x, -1)"},
};

void elementwiseKernel(benchmark::State& state, const KernelCase& kernel) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::ProgramBuilder program;
    program.input("tensor<fp32, [1, 512, 1024]>", "x")
        .input("tensor<fp32, [1, 512, 1024]>", "z")
        .op(std::string("tensor<fp32, [1, 512, 1024]> y = ") + kernel.statement)
        .output("y");
    auto model = miltest::writeAndLoad(folder / "Kernel.mlmodelc", program);
    // Both inputs are supplied for every kernel, since the program declares z even where the
    // statement reads only x.
    const platform::DictionaryFeatureProvider features({{"x", miltest::multiArray(miltest::randomArray({1, 512, 1024}, 1))},
                                                       {"z", miltest::multiArray(miltest::randomArray({1, 512, 1024}, 2))}});
    for (auto _ : state) {
        auto outputs = model.prediction(features);
        benchmark::DoNotOptimize(outputs);
    }
    // Called after the loop, so the peers' run adds nothing to our time. The casts matter:
    // standard_normal yields float64, and numpy would otherwise compute in double.
    const auto peers = miltest::timePeers("x = np.random.default_rng(1).standard_normal((1, 512, 1024)).astype(np.float32)\n"
                                          "z = np.random.default_rng(2).standard_normal((1, 512, 1024)).astype(np.float32)\n",
                                          {"x", "z"}, kernel.numpy, kernel.torch);
    state.counters["numpyMs"] = peers.numpyMs;
    state.counters["torchMs"] = peers.torchMs;
}

// The index must pick the row that the second argument names, as that argument becomes the
// reported label.
BENCHMARK_CAPTURE(elementwiseKernel, add, kernelCases[0])->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(elementwiseKernel, mul, kernelCases[1])->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(elementwiseKernel, silu, kernelCases[2])->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(elementwiseKernel, softmax, kernelCases[3])->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
