// Each benchmark network and kernel on the ML Program backend, on torch and on ONNX Runtime
// in the same run, same weights and sizes, each timed the same way: one run to warm up,
// then the median of five (counters oursMs, torchMs, ortMs), on every processor the process
// may run on (counter threads: its affinity mask, which ours, torch's set_num_threads and
// ONNX Runtime's intra-op threads all take). Run it pinned, once on one core and once on
// four, for the table's two halves:
//   LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread taskset -c 10 build/bin/bench-mil-peer-table
//   LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread taskset -c 10-13 build/bin/bench-mil-peer-table
// (the library path gives torch Debian's OpenBLAS for this run alone; ONNX Runtime comes from
// bench/peers/install-ort). Also counters oursOverBestPeer (ours / the faster peer),
// torchDifference and ortDifference (the largest absolute difference of their output from
// ours), and the limits of the machine in the same run: copyMs1 and copyMs, copying as many
// bytes as the row's inputs on one thread and over the pool (the floor of a kernel bound by
// memory, whose ratio bounds its gain from threads), and handOffUs, what handing a loop to
// the pool's workers costs. Rows: two conformer blocks (d 256, 4 heads, feed-forward 1,024, kernel 31) over
// 10 s of encoder frames; a TDT joint (encoder frame 1,024 and prediction 640 to 640, relu,
// to 1,030 tokens and durations); one step of a two-layer LSTM prediction network of 640;
// four 1-D convolutions of 256 channels over 4 s of 80 features; a 1,500 x 1,024 x 1,024
// product; layer_norm and reduce_mean over [1, 1500, 1024]; add and softmax over
// [1, 512, 1024].

#include <benchmark/benchmark.h>

#include "bench-report.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "mil-torch-peer.hpp"
#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-networks.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("torch (torchMs) and ONNX Runtime (ortMs) on the same weights; oursOverBestPeer "
                                              "against the faster",
                                              "ours: one run and up to 80 warm-up predictions (20 s at most), then the median of "
                                              "five; the peers: one run, then the median of "
                                              "five",
                                              benchreport::modelPoolThreads() + " (counter threads); torch and ONNX Runtime "
                                              "every processor in the affinity mask");

constexpr int runs = 5;

// The peers over the weights and inputs of one network: torch_net(w) as the network's torch
// source defines it, and the same function exported for ONNX Runtime with its inputs as the
// graph's inputs (the weights become its constants).
constexpr const char* peerScript = R"(
w = {k: torch.from_numpy(v.astype(np.float32)) for k, v in inputs.items()}
def exported(*xs):
    v = dict(w)
    v.update(zip(NAMES, xs))
    return torch_net(v)
with torch.no_grad():
    outputs['y'] = torch_net(w).numpy()
    outputs['torchMs'] = np.array([median(lambda: torch_net(w), ALL)])
ms, y = ort(exported, [w[n] for n in NAMES], ALL)
outputs['ortMs'] = np.array([ms])
if y is not None:
    outputs['ortY'] = y
)";

std::string namesList(const miltest::Network& network) {
    std::string list = "NAMES = [";
    for (const auto& [name, array] : network.inputs) list += "'" + name + "', ";
    return list + "]\n";
}

// A network of one statement (or a few) over inputs of the given shapes, written inline.
miltest::Network kernel(const std::filesystem::path& bundle, const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& inputs,
                        const std::vector<std::string>& statements, miltest::NamedWeights weights, const std::string& torch) {
    miltest::Network network;
    network.bundle = bundle;
    network.output = "y";
    network.torch = torch;
    miltest::FamilyBundle written;
    std::uint32_t seed = 1;
    for (const auto& [name, shape] : inputs) {
        std::string type = "tensor<fp32, [";
        for (std::size_t d = 0; d < shape.size(); ++d) type += (d ? ", " : "") + std::to_string(shape[d]);
        written.program.input(type + "]>", name);
        network.inputs[name] = miltest::randomArray(shape, seed++, -2, 2);
    }
    for (std::string statement : statements) {
        // WEIGHT(name) stands for that weight's blob.
        for (std::size_t at; (at = statement.find("WEIGHT(")) != std::string::npos;) {
            const auto end = statement.find(')', at);
            const std::string name = statement.substr(at + 7, end - at - 7);
            statement.replace(at, end - at + 1, written.weight(weights.arrays.at(name)));
        }
        written.program.op(statement);
    }
    written.program.output("y");
    written.write(bundle);
    network.weights = std::move(weights);
    return network;
}

enum class Which { conformer, tdtJoint, lstmStep, convStack, product, layerNorm, reduceMean, add, softmax };

miltest::Network write(Which which, const std::filesystem::path& folder) {
    miltest::NamedWeights w;
    switch (which) {
        case Which::conformer: return miltest::writeConformer(folder / "Conformer.mlmodelc", {});
        case Which::lstmStep: return miltest::writeLstmStep(folder / "LstmStep.mlmodelc", {});
        case Which::convStack: return miltest::writeConvStack(folder / "ConvStack.mlmodelc", {});
        case Which::tdtJoint:
            w.add("enc", {640, 1024}, 0.03f);
            w.add("encb", {640}, 0.1f);
            w.add("pred", {640, 640}, 0.04f);
            w.add("predb", {640}, 0.1f);
            w.add("out", {1030, 640}, 0.04f);
            w.add("outb", {1030}, 0.1f);
            return kernel(folder / "Joint.mlmodelc", {{"f", {1, 1024}}, {"g", {1, 640}}},
                          {"tensor<fp32, [1, 640]> e = linear(x = f, weight = WEIGHT(enc), bias = WEIGHT(encb))",
                           "tensor<fp32, [1, 640]> p = linear(x = g, weight = WEIGHT(pred), bias = WEIGHT(predb))",
                           "tensor<fp32, [1, 640]> s = add(x = e, y = p)", "tensor<fp32, [1, 640]> r = relu(x = s)",
                           "tensor<fp32, [1, 1030]> y = linear(x = r, weight = WEIGHT(out), bias = WEIGHT(outb))"},
                          w,
                          "import torch.nn.functional as F\n"
                          "def torch_net(w):\n"
                          "    r = F.relu(F.linear(w['f'], w['enc'], w['encb']) + F.linear(w['g'], w['pred'], w['predb']))\n"
                          "    return F.linear(r, w['out'], w['outb'])\n");
        case Which::product:
            w.add("m", {1024, 1024}, 0.03f);
            return kernel(folder / "Product.mlmodelc", {{"x", {1500, 1024}}}, {"tensor<fp32, [1500, 1024]> y = linear(x = x, weight = WEIGHT(m))"}, w,
                          "def torch_net(w):\n    return torch.nn.functional.linear(w['x'], w['m'])\n");
        case Which::layerNorm:
            w.add("g", {1024}, 1.0f);
            w.add("b", {1024}, 1.0f);
            return kernel(folder / "LayerNorm.mlmodelc", {{"x", {1, 1500, 1024}}},
                          {"tensor<fp32, [1, 1500, 1024]> y = layer_norm(x = x, axes = tensor<int32, [1]>([-1]), gamma = WEIGHT(g), beta = WEIGHT(b), "
                           "epsilon = fp32(0x1.4f8b58p-17))"},
                          w, "def torch_net(w):\n    return torch.nn.functional.layer_norm(w['x'], (1024,), w['g'], w['b'], 1e-5)\n");
        case Which::reduceMean:
            return kernel(folder / "Mean.mlmodelc", {{"x", {1, 1500, 1024}}},
                          {"tensor<fp32, [1, 1024]> y = reduce_mean(x = x, axes = tensor<int32, [1]>([1]), keep_dims = bool(false))"}, w,
                          "def torch_net(w):\n    return w['x'].mean(1)\n");
        case Which::add:
            return kernel(folder / "Add.mlmodelc", {{"x", {1, 512, 1024}}, {"z", {1, 512, 1024}}}, {"tensor<fp32, [1, 512, 1024]> y = add(x = x, y = z)"}, w,
                          "def torch_net(w):\n    return torch.add(w['x'], w['z'])\n");
        case Which::softmax:
            return kernel(folder / "Softmax.mlmodelc", {{"x", {1, 512, 1024}}}, {"tensor<fp32, [1, 512, 1024]> y = softmax(x = x, axis = int32(-1))"}, w,
                          "def torch_net(w):\n    return torch.softmax(w['x'], -1)\n");
    }
    return {};
}

double medianOf(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const std::size_t middle = times.size() / 2;
    return times.size() % 2 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
}

// The median of five copies of bytes (after one), on this thread alone and over the pool, in ms.
std::pair<double, double> copyMs(std::size_t bytes) {
    const std::size_t count = std::max<std::size_t>(bytes / sizeof(float), 1);
    std::vector<float> from(count, 1.0f), to(count);
    platform::MilThreadPool& pool = platform::MilThreadPool::shared();
    constexpr std::size_t block = std::size_t{1} << 14;
    const auto copy = [&](std::size_t begin, std::size_t end) {
        std::memcpy(to.data() + begin * block, from.data() + begin * block, (std::min(end * block, count) - begin * block) * sizeof(float));
    };
    const auto timed = [&](auto&& run) {
        std::vector<double> times;
        for (int k = 0; k <= runs; ++k) {
            const auto start = std::chrono::steady_clock::now();
            run();
            if (k > 0) times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            benchmark::DoNotOptimize(to.data());
        }
        return medianOf(times);
    };
    const std::size_t blocks = (count + block - 1) / block;
    return {timed([&] { copy(0, blocks); }), timed([&] { pool.parallelFor(blocks, 1, copy); })};
}

void row(benchmark::State& state, Which which) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto net = write(which, folder.path());
    const auto model = platform::Model::load(net.bundle);
    platform::DictionaryFeatureProvider::Features features;
    for (const auto& [name, array] : net.inputs) features[name] = miltest::multiArray(array);
    const platform::DictionaryFeatureProvider inputs(features);
    std::vector<float> result;
    std::vector<double> times;
    for (auto _ : state) {
        result = platform::readFloats(*model.prediction(inputs).requiredFeature(net.output));  // the warm-up
        milbench::warmUp([&] { benchmark::DoNotOptimize(model.prediction(inputs)); });
        for (int k = 0; k < runs; ++k) {
            const auto start = std::chrono::steady_clock::now();
            auto outputs = model.prediction(inputs);
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            benchmark::DoNotOptimize(outputs);
        }
    }
    const double ours = medianOf(times);
    const auto peers = miltest::runTimedTorch(namesList(net) + net.torch + peerScript, net.oracleInputs());
    const double torch = peers.count("torchMs") ? peers.at("torchMs").values[0] : -1;
    const double ort = peers.count("ortMs") ? peers.at("ortMs").values[0] : -1;
    state.counters["threads"] = static_cast<double>(platform::MilThreadPool::shared().threadCount());
    state.counters["oursMs"] = ours;
    state.counters["torchMs"] = torch;
    state.counters["ortMs"] = ort;
    double best = -1;
    for (double peer : {torch, ort}) {
        if (peer > 0 && (best < 0 || peer < best)) best = peer;
    }
    state.counters["oursOverBestPeer"] = best > 0 ? ours / best : -1;
    std::size_t inputBytes = 0;
    for (const auto& [name, array] : net.inputs) inputBytes += array.count() * sizeof(float);
    const auto [one, all] = copyMs(inputBytes);
    state.counters["copyMs1"] = one;
    state.counters["copyMs"] = all;
    state.counters["handOffUs"] = std::chrono::duration<double, std::micro>(platform::MilThreadPool::shared().handOffCost()).count();
    state.counters["torchDifference"] = peers.count("y") ? miltest::maxDifference(result, peers.at("y").values) : -1;
    state.counters["ortDifference"] = peers.count("ortY") ? miltest::maxDifference(result, peers.at("ortY").values) : -1;
}

BENCHMARK_CAPTURE(row, conformer, Which::conformer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(row, tdtJoint, Which::tdtJoint)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(row, lstmStep, Which::lstmStep)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(row, convStack, Which::convStack)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(row, product, Which::product)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(row, layerNorm, Which::layerNorm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(row, reduceMean, Which::reduceMean)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(row, add, Which::add)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(row, softmax, Which::softmax)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
