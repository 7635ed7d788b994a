// layer_norm over [1, 1500, 1024] (gamma and beta over the last axis) and reduce_mean over
// the 1500 frames of the same tensor, one thread (run with QUILLBAY_ML_THREADS=1), against
// torch (one thread) and numpy in the same run: counters torchMs and numpyMs, the median of
// five.

#include <benchmark/benchmark.h>

#include "bench-report.hpp"

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "support/support.hpp"

namespace {

// Times single MIL operations through the full model path and sets numpy and torch beside them.
// Each NormalisationCase holds one operation written for all three sides; normalisationKernel
// turns it into a one-statement program, loads it, times predictions in the benchmark loop, then
// runs the peers and reports their times as counters.
const int described = benchreport::describe("numpy and torch on the same tensor (numpyMs, torchMs)",
                                              "ours: mean real time per iteration (Time); the peers: one run then the median of five",
                                              benchreport::modelPoolThreads() + " (run with QUILLBAY_ML_THREADS=1 to compare); "
                                              "numpy and torch 1");

// The statement and both peer expressions must compute the same operation, or the times cannot be
// compared. The peer expressions may use only x, g and b, the names that normalisationKernel's
// setup defines.
struct NormalisationCase {
    const char* statement;  // of y from x
    const char* output;     // y's type
    const char* numpy;
    const char* torch;
};

const std::string gammaLiteral = "tensor<fp32, [1024]>(" + miltest::floatsLiteral({1024}, miltest::randomValues(1024, 3, 0.5f, 1.5f)) + ")";
const std::string betaLiteral = "tensor<fp32, [1024]>(" + miltest::floatsLiteral({1024}, miltest::randomValues(1024, 4, -1, 1)) + ")";

void normalisationKernel(benchmark::State& state, const NormalisationCase& kernel) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::ProgramBuilder program;
    std::string statement = kernel.statement;
    for (const auto& [mark, literal] : {std::pair{"GAMMA", gammaLiteral}, std::pair{"BETA", betaLiteral}}) {
        // Only the first occurrence of a mark is replaced, and the search is case-sensitive, so
        // "gamma = GAMMA" keeps its parameter name. The reduce_mean statement has neither mark and
        // passes through unchanged.
        if (auto at = statement.find(mark); at != std::string::npos) statement.replace(at, std::string(mark).size(), literal);
    }
    program.input("tensor<fp32, [1, 1500, 1024]>", "x").op(std::string(kernel.output) + " y = " + statement).output("y");
    auto model = miltest::writeAndLoad(folder / "Kernel.mlmodelc", program);
    const platform::DictionaryFeatureProvider features({{"x", miltest::multiArray(miltest::randomArray({1, 1500, 1024}, 1, -3, 3))}});
    // Writing and loading the model stay above this loop and the peers below it, so Time covers
    // predictions alone.
    for (auto _ : state) {
        auto outputs = model.prediction(features);
        benchmark::DoNotOptimize(outputs);
    }
    const auto peers = miltest::timePeers(
        "x = np.random.default_rng(1).standard_normal((1, 1500, 1024)).astype(np.float32)\n"
        "g = np.random.default_rng(2).uniform(0.5, 1.5, 1024).astype(np.float32)\n"
        "b = np.random.default_rng(3).uniform(-1, 1, 1024).astype(np.float32)\n",
        {"x", "g", "b"}, kernel.numpy, kernel.torch);
    state.counters["numpyMs"] = peers.numpyMs;
    state.counters["torchMs"] = peers.torchMs;
}

// numpy's var divides by the element count, here 1024, as layer normalisation does, and epsilon is
// added under the square root.
const NormalisationCase layerNorm{"layer_norm(x = x, axes = tensor<int32, [1]>([-1]), gamma = GAMMA, beta = BETA, epsilon = fp32(1e-5))",
                                  "tensor<fp32, [1, 1500, 1024]>",
                                  "(x - x.mean(-1, keepdims=True)) / np.sqrt(x.var(-1, keepdims=True) + 1e-5) * g + b",
                                  "torch.nn.functional.layer_norm(x, (1024,), g, b, 1e-5)"};
// Without kept dimensions, averaging axis 1 turns [1, 1500, 1024] into [1, 1024]; mean(1) drops
// that axis in both numpy and torch, so one expression serves both.
const NormalisationCase meanOverTime{"reduce_mean(x = x, axes = tensor<int32, [1]>([1]), keep_dims = bool(false))", "tensor<fp32, [1, 1024]>",
                                     "x.mean(1)", "x.mean(1)"};

// Wall-clock time in milliseconds puts Time in the same unit as numpyMs and torchMs.
BENCHMARK_CAPTURE(normalisationKernel, layerNorm, layerNorm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(normalisationKernel, reduceMeanOverTime, meanOverTime)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
