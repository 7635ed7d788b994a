// The products of the ML Program backend against torch and numpy in the same run:
//  - a conv stack: five 1-D convolutions of 256 channels, kernel 5, "same", over 1,500
//    frames, each followed by batch_norm and relu; against torch's conv1d + batch_norm + relu;
//  - a 1024 x 1500 by 1500 x 1024 matrix product; against torch's matmul and numpy's.
// Run once with QUILLBAY_ML_THREADS=1 and once without: the peers are measured on one
// thread (torch1Ms) and on every processor the process may run on (torchAllMs) either way,
// the median of five, as ours is (counter oursMs).

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "mil-torch-peer.hpp"

#include <fmt/format.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "support/support.hpp"

namespace {

// The call runs during static initialisation, ahead of main, and records which peers, timing
// method and thread counts the figures of this benchmark stand for.
const int described = benchreport::describe("torch's conv1d, batch_norm and relu, and matmul, on one thread (torch1Ms) and on "
                                              "all (torchAllMs); numpy's matmul for the product (numpyMs)",
                                              "ours: the warm-up, then one run and the median of five (oursMs; Time is the mean per "
                                              "iteration); the peers: one run then the median of five",
                                              benchreport::modelPoolThreads() + "; torch 1 and every processor in the affinity "
                                              "mask; numpy as many as its BLAS takes (Debian's reference BLAS: 1)");

constexpr int convLayers = 5;
// convPeer repeats these sizes and the layer count as literals, so a change here must be made
// there too. Kernel 5 with "same" padding adds 2 frames on each side, the script's padding=2, and
// keeps the length: 1500 + 4 - 5 + 1 = 1500.
constexpr std::int64_t convChannels = 256, convKernel = 5, convFrames = 1500;

// The script draws its own random weights, so it matches the program in shapes but not in values,
// and the outputs of the two cannot be compared. It uses np without importing it, so the code that
// runs it has to supply that name.
constexpr const char* convPeer = R"(
import torch
import torch.nn.functional as F
rng = np.random.default_rng(1)
x = torch.from_numpy(rng.standard_normal((1, 256, 1500)).astype(np.float32))
layers = [(torch.from_numpy(rng.standard_normal((256, 256, 5)).astype(np.float32) * 0.05),
           torch.from_numpy(rng.standard_normal(256).astype(np.float32)),
           torch.ones(256), torch.ones(256), torch.zeros(256), torch.zeros(256)) for _ in range(5)]
def stack():
    y = x
    for w, b, mean, var, gamma, beta in layers:
        y = F.relu(F.batch_norm(F.conv1d(y, w, b, padding=2), mean, var, gamma, beta, eps=1e-5))
    return y
)";

// torch.from_numpy shares memory with the array, so the torch and numpy products read the same
// data. The arrays are made in the setup, outside the expressions that are timed.
constexpr const char* gemmPeer = R"(
import torch
rng = np.random.default_rng(1)
a = rng.standard_normal((1024, 1500)).astype(np.float32)
b = rng.standard_normal((1500, 1024)).astype(np.float32)
ta, tb = torch.from_numpy(a), torch.from_numpy(b)
)";

// torch on one thread and on every processor the process may run on, and numpy where given.
void peerCounters(benchmark::State& state, const char* setup, const std::string& work, const std::string& numpy = {}) {
    // work is pasted into a Python call, so it must be an expression that yields a callable: a
    // function name such as stack, or a lambda. In "median(lambda: ta @ tb, ALL)" the comma ends
    // the lambda, which leaves ALL as the second argument of median.
    std::vector<std::string> timings{"median(" + work + ")", "median(" + work + ", ALL)"};
    if (!numpy.empty()) timings.push_back("median(" + numpy + ")");
    // The results are read by position, in the order the timings were pushed: one thread, all
    // processors, then numpy if it was asked for.
    const auto times = miltest::timePeerScript(std::string("import os\n") + setup, timings);
    state.counters["torch1Ms"] = times[0];
    state.counters["torchAllMs"] = times[1];
    // A negative numpy time leaves the counter out of the report, so a missing figure is not shown
    // as a measurement.
    if (times.size() > 2 && times[2] >= 0) state.counters["numpyMs"] = times[2];
}

// Ours timed as the peers are.
void oursCounter(benchmark::State& state, const platform::Model& model, const platform::FeatureProvider& features) {
    // The warm-up comes first so that the costs of early predictions do not enter the median.
    milbench::warmUp([&] { benchmark::DoNotOptimize(model.prediction(features)); });
    state.counters["oursMs"] = milbench::medianMs([&] { benchmark::DoNotOptimize(model.prediction(features)); });
}

void convStack(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::BlobFileWriter blobs;
    miltest::ProgramBuilder program("ios17");
    // One type serves the input and the result of each conv, batch_norm and relu, because stride 1
    // with "same" padding keeps both the channels and the frames.
    const std::string activation = fmt::format("tensor<fp32, [1, {}, {}]>", convChannels, convFrames);
    const std::string weightType = fmt::format("tensor<fp32, [{0}, {0}, {1}]>", convChannels, convKernel);
    const std::string channelType = fmt::format("tensor<fp32, [{}]>", convChannels);
    program.input(activation, "x");
    // Holds the name of the value the next convolution reads: x for layer 0, then r0, r1 and so
    // on. After the loop it is r4, the program's output.
    std::string previous = "x";
    for (int layer = 0; layer < convLayers; ++layer) {
        // Each kind of weight has its own block of ten seeds, to which the layer is added, so five
        // layers use 10 to 14 here, 20 to 24 for the bias and so on without overlap. One layer's
        // kernel holds 256 * 256 * 5 = 327,680 floats.
        auto weight = miltest::randomValues(static_cast<std::size_t>(convChannels * convChannels * convKernel), 10 + layer, -0.05f, 0.05f);
        // The values go into the blob writer, and what addFloats returns is kept so that
        // blobLiteral can refer to them in the program text.
        const auto w = blobs.addFloats(platform::mil::MilDataType::fp32, weight);
        const auto b = blobs.addFloats(platform::mil::MilDataType::fp32, miltest::randomValues(convChannels, 20 + layer));
        const auto mean = blobs.addFloats(platform::mil::MilDataType::fp32, miltest::randomValues(convChannels, 30 + layer));
        // The range stays above zero because batch_norm divides by the square root of the variance
        // plus epsilon.
        const auto variance = blobs.addFloats(platform::mil::MilDataType::fp32, miltest::randomValues(convChannels, 40 + layer, 0.5f, 1.5f));
        const auto gamma = blobs.addFloats(platform::mil::MilDataType::fp32, miltest::randomValues(convChannels, 50 + layer, 0.5f, 1.5f));
        const auto beta = blobs.addFloats(platform::mil::MilDataType::fp32, miltest::randomValues(convChannels, 60 + layer));
        const std::string n = std::to_string(layer);
        program.op(fmt::format("{} c{} = conv(x = {}, weight = {}, bias = {}, strides = tensor<int32, [1]>([1]), dilations = tensor<int32, [1]>([1]), "
                               "groups = int32(1), pad_type = string(\"same\"))",
                               activation, n, previous, miltest::blobLiteral(weightType, w), miltest::blobLiteral(channelType, b)));
        // The hexadecimal epsilon is 1e-5 as an fp32 value, the same as the script's eps.
        program.op(fmt::format("{} n{} = batch_norm(x = c{}, mean = {}, variance = {}, gamma = {}, beta = {}, epsilon = fp32(0x1.4f8b58p-17))",
                               activation, n, n, miltest::blobLiteral(channelType, mean), miltest::blobLiteral(channelType, variance),
                               miltest::blobLiteral(channelType, gamma), miltest::blobLiteral(channelType, beta)));
        program.op(fmt::format("{} r{} = relu(x = n{})", activation, n, n));
        previous = "r" + n;
    }
    program.output(previous);
    // The blob bytes are taken after the loop, when the weights of all layers have been added; the
    // literals in the program refer to them.
    auto model = miltest::writeAndLoad(folder / "ConvStack.mlmodelc", program, miltest::describeProgram(program.program()), blobs.bytes());
    const platform::DictionaryFeatureProvider features({{"x", miltest::multiArray(miltest::randomArray({1, convChannels, convFrames}, 1))}});
    for (auto _ : state) {
        auto outputs = model.prediction(features);
        benchmark::DoNotOptimize(outputs);
    }
    // This runs after the timed loop, so its predictions do not count towards Time, and before the
    // peers are started.
    oursCounter(state, model, features);
    peerCounters(state, convPeer, "stack");
}

void gemm(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::ProgramBuilder program("ios17");
    // The inner dimensions of 1500 cancel, giving a 1024 x 1024 result at a cost of 1024 * 1500 *
    // 1024, about 1.57 billion multiply-adds. gemmPeer repeats these sizes as literals.
    program.input("tensor<fp32, [1024, 1500]>", "a")
        .input("tensor<fp32, [1500, 1024]>", "b")
        .op("tensor<fp32, [1024, 1024]> c = matmul(x = a, y = b)")
        .output("c");
    auto model = miltest::writeAndLoad(folder / "Gemm.mlmodelc", program);
    const platform::DictionaryFeatureProvider features({{"a", miltest::multiArray(miltest::randomArray({1024, 1500}, 1))},
                                                       {"b", miltest::multiArray(miltest::randomArray({1500, 1024}, 2))}});
    for (auto _ : state) {
        auto outputs = model.prediction(features);
        benchmark::DoNotOptimize(outputs);
    }
    oursCounter(state, model, features);
    // The products are wrapped in lambdas because median needs something to call; convStack can
    // pass the name of a function its script defines.
    peerCounters(state, gemmPeer, "lambda: ta @ tb", "lambda: a @ b");
}

// Real time is used because the work may be spread over pool threads, whose processor time the
// default measure of the calling thread would miss.
BENCHMARK(convStack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gemm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
