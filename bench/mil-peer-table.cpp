// Each benchmark network and kernel on the ML Program backend, on torch and on ONNX Runtime
// in the same run, same weights and sizes, each timed the same way: the three sides take
// turns, in five rounds of runs to warm up (50 ms of them, at least one) and three timed runs
// each (the side that goes first moves on by one each round, and each turn starts once the
// last one's threads have gone idle), and each side's figure is the median of its fifteen
// timed runs (counters oursMs, torchMs, ortMs). The peers stay up for the whole row, torch in
// one Python process and ONNX Runtime in one node process it starts, each waiting between
// its turns, so a change in the machine's load during the row falls on all three alike. All
// run on every processor the process may run on (counter threads: its affinity mask, which
// ours, torch's set_num_threads and ONNX Runtime's intra-op threads all take). Run it
// pinned, once on one core and once on four, for the table's two halves:
//   LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread taskset -c 10 build/bin/bench-mil-peer-table
//   LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread taskset -c 10-13 build/bin/bench-mil-peer-table
// (the library path gives torch Debian's OpenBLAS for this run alone; ONNX Runtime comes from
// bench/peers/install-ort). Also counters oursOverBestPeer (ours / the faster peer),
// torchDifference and ortDifference (the largest absolute difference of their output from
// ours), and the limits of the machine in the same run: copyMs1 and copyMs, copying as many
// bytes as the row's inputs on one thread and over the pool (the floor of a kernel bound by
// memory, whose ratio bounds its gain from threads), readMs1 and readMs, reading once as many
// bytes as the row's inputs and weights together, in memory already (the floor of a network
// that must read each of them once, its weights from the shared cache where they fit, as
// ours'), and handOffUs, what handing a loop to
// the pool's workers costs. Rows: two conformer blocks (d 256, 4 heads, feed-forward 1,024, kernel 31) over
// 10 s of encoder frames; a TDT joint (encoder frame 1,024 and prediction 640 to 640, relu,
// to 1,030 tokens and durations); one step of a two-layer LSTM prediction network of 640;
// four 1-D convolutions of 256 channels over 4 s of 80 features; a 1,500 x 1,024 x 1,024
// product; layer_norm and reduce_mean over [1, 1500, 1024]; add and softmax over
// [1, 512, 1024].

#include <benchmark/benchmark.h>

#include "bench-report.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "mil-torch-peer.hpp"
#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/mil-tensor.hpp"
#include "platform/ml/mil/support/mil-networks.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("torch (torchMs) and ONNX Runtime (ortMs) on the same weights; oursOverBestPeer "
                                              "against the faster",
                                              "ours: one run and up to 80 warm-up predictions (20 s at most); then the three sides "
                                              "in turn, five rounds of 50 ms of warm-up runs and three timed runs each, the median of each "
                                              "side's fifteen",
                                              benchreport::modelPoolThreads() + " (counter threads); torch and ONNX Runtime "
                                              "every processor in the affinity mask");

// Each side's turns in a row, and its timed runs a turn.
constexpr int rounds = 5, turnRuns = 3;
constexpr std::chrono::milliseconds settle{300};
// A turn starts with runs to warm up for at least this long, at least one: the processor
// and its caches come back from the pause and from the last side's work before a short
// network's timed runs.
constexpr std::chrono::milliseconds warmTurn{50};

// The peers over the weights and inputs of one network: torch_net(w) as the network's torch
// source defines it, and the same function exported for ONNX Runtime with its inputs as the
// graph's inputs (the weights become its constants), served by a node process of its own.
// Each line read from ASK ("torch 3", "ort 3") runs that peer for WARM_MS to warm up (at
// least once) and then that many timed runs of it, whose times in ms are written to ANSWER as a line (empty where the peer is
// missing); "end" or the end of ASK ends the row.
constexpr const char* peerScript = R"(
import json
import subprocess
import tempfile
ORT_SERVE = r"""
const [folder, spec, threads, where] = process.argv.slice(1);
const WARM_MS = """ + str(WARM_MS) + r""";
const readline = require('readline');
(async () => {
""" + ORT_LOAD + r"""
  const result = await session.run(feeds);
  const first = result[session.outputNames[0]];
  fs.writeFileSync(folder + '/out.bin', Buffer.from(first.data.buffer, first.data.byteOffset, first.data.byteLength));
  console.log('ready');
  for await (const line of readline.createInterface({input: process.stdin})) {
    const warm = process.hrtime.bigint();
    do await session.run(feeds); while (Number(process.hrtime.bigint() - warm) / 1e6 < WARM_MS);
    const times = [];
    for (let k = 0; k < +line; ++k) {
      const start = process.hrtime.bigint();
      await session.run(feeds);
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    console.log(times.join(' '));
  }
})();
"""
w = {k: torch.from_numpy(v.astype(np.float32)) for k, v in inputs.items()}
def exported(*xs):
    v = dict(w)
    v.update(zip(NAMES, xs))
    return torch_net(v)
class Net(torch.nn.Module):
    def forward(self, *xs):
        return exported(*xs)
torch.set_num_threads(ALL)
blas_threads(ALL)
def timed(f, count):
    warm = time.perf_counter()
    f()
    while (time.perf_counter() - warm) * 1000 < WARM_MS:
        f()
    times = []
    for _ in range(count):
        start = time.perf_counter()
        f()
        times.append((time.perf_counter() - start) * 1000)
    return times
with tempfile.TemporaryDirectory() as ort_folder, torch.no_grad():
    outputs['y'] = torch_net(w).numpy()
    served = None
    # A network ONNX Runtime cannot take leaves torch its turns.
    try:
        if os.path.isdir(ORT_NODE + '/node_modules/onnxruntime-node'):
            args = [w[n] for n in NAMES]
            names = ['in%d' % k for k in range(len(args))]
            torch.onnx.export(Net(), tuple(args), ort_folder + '/net.onnx', input_names=names, opset_version=17)
            for name, arg in zip(names, args):
                arg.numpy().astype(np.float32).tofile(ort_folder + '/' + name + '.bin')
            spec = json.dumps([{'name': n, 'shape': list(a.shape)} for n, a in zip(names, args)])
            served = subprocess.Popen(['node', '-e', ORT_SERVE, ort_folder, spec, str(ALL), ORT_NODE], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            if served.stdout.readline().strip() != 'ready':
                served = None
    except Exception as error:
        sys.stderr.write('ONNX Runtime: %s\n' % error)
        served = None
    with open(ASK) as ask, open(ANSWER, 'w') as answer:
        answer.write('ready\n')
        answer.flush()
        for line in iter(ask.readline, ''):
            words = line.split()
            if not words or words[0] == 'end':
                break
            times = []
            if words[0] == 'torch':
                times = timed(lambda: torch_net(w), int(words[1]))
            elif words[0] == 'ort' and served:
                served.stdin.write(words[1] + '\n')
                served.stdin.flush()
                times = [float(t) for t in served.stdout.readline().split()]
                if not times:
                    served = None  # it has gone
            answer.write(' '.join(str(t) for t in times) + '\n')
            answer.flush()
    if served:
        served.stdin.close()
        served.wait()
        outputs['ortY'] = np.fromfile(ort_folder + '/out.bin', dtype=np.float32)
)";

// The peers of a row, up while it lives: ready() waits until both have loaded (so that their
// start does not fall on our warm-up), turn(side, count) has that peer warm up and time count
// runs and gives their times in ms, or none where the peer is missing or has gone.
class Peers {
public:
    Peers(const std::string& script, std::map<std::string, miltest::Array> inputs) {
        // Opened for reading and writing, neither end blocks on the other; a peer that has
        // gone is seen by polling beside whether its process has ended.
        ::mkfifo((folder_ / "ask").c_str(), 0600);
        ::mkfifo((folder_ / "answer").c_str(), 0600);
        ask_ = ::open((folder_ / "ask").c_str(), O_RDWR | O_CLOEXEC);
        answer_ = ::open((folder_ / "answer").c_str(), O_RDWR | O_CLOEXEC);
        const std::string paths = "ASK = '" + (folder_ / "ask").string() + "'\nANSWER = '" + (folder_ / "answer").string() + "'\nWARM_MS = " +
                                  std::to_string(warmTurn.count()) + "\n";
        runner_ = std::thread([this, text = paths + script, given = std::move(inputs)] {
            outputs_ = miltest::runTimedTorch(text, given);
            ended_ = true;
        });
    }
    ~Peers() { finish(); }

    void ready() { answerLine(); }

    std::vector<double> turn(const char* side, int count) {
        if (ended_) return {};
        const std::string line = fmt::format("{} {}\n", side, count);
        if (::write(ask_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
        std::istringstream words(answerLine());
        std::vector<double> times;
        for (double time; words >> time;) times.push_back(time);
        return times;
    }

    // Ends the row; the peers' outputs (y, ortY) once they have gone.
    const std::map<std::string, miltest::Array>& finish() {
        if (runner_.joinable()) {
            constexpr std::string_view end = "end\n";
            if (::write(ask_, end.data(), end.size()) < 0) {
                // The peer has gone already: the join below returns at once.
            }
            runner_.join();
            ::close(ask_);
            ::close(answer_);
        }
        return outputs_;
    }

private:
    // The peers' next line, or nothing once they have gone. They write a line at a time and
    // wait for the next question, so a read never takes part of the line after.
    std::string answerLine() {
        std::string answer;
        while (answer.empty() || answer.back() != '\n') {
            pollfd ready{answer_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                if (ended_) return {};
                continue;
            }
            char bytes[4096];
            const ssize_t read = ::read(answer_, bytes, sizeof bytes);
            if (read <= 0) return {};
            answer.append(bytes, static_cast<std::size_t>(read));
        }
        return answer;
    }

    testsupport::TemporaryFolder folder_;
    int ask_ = -1, answer_ = -1;
    std::atomic<bool> ended_{false};
    std::map<std::string, miltest::Array> outputs_;
    std::thread runner_;
};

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

// The median of five copies of bytes (after one), on this thread alone and over the pool, in ms.
std::pair<double, double> copyMs(std::size_t bytes) {
    const std::size_t count = std::max<std::size_t>(bytes / sizeof(float), 1);
    std::vector<float> from(count, 1.0f), to(count);
    platform::MilThreadPool& pool = platform::MilThreadPool::shared();
    constexpr std::size_t block = std::size_t{1} << 14;
    const auto copy = [&](std::size_t begin, std::size_t end) {
        std::memcpy(to.data() + begin * block, from.data() + begin * block, (std::min(end * block, count) - begin * block) * sizeof(float));
        benchmark::DoNotOptimize(to.data());
    };
    const std::size_t blocks = (count + block - 1) / block;
    return {milbench::medianMs([&] { copy(0, blocks); }), milbench::medianMs([&] { pool.parallelFor(blocks, 1, copy); })};
}

// The median of five sums of bytes (after one), on this thread alone and over the pool, in
// ms. Each step of 128 KB is read as eight streams at once, two sums each, as a product reads
// rows of its weight: one stream, or sums waiting on each other, would bound it, not the
// loads (6.9 MB took 0.20-0.36 ms that way on one core here, against 0.15-0.18). The bytes
// are where ours keeps values and weights.
std::pair<double, double> readMs(std::size_t bytes) {
    using Lanes = float __attribute__((vector_size(16)));
    constexpr std::size_t lanes = sizeof(Lanes) / sizeof(float), streams = 8, block = std::size_t{1} << 15, part = block / streams;
    const std::size_t count = std::max<std::size_t>(bytes / sizeof(float), 1);
    const std::unique_ptr<float, decltype(&std::free)> values(static_cast<float*>(platform::mil::allocateValues(count * sizeof(float))), &std::free);
    if (!values) return {-1, -1};
    const std::span<float> from(values.get(), count);
    std::ranges::fill(from, 1.0f);
    platform::MilThreadPool& pool = platform::MilThreadPool::shared();
    const auto read = [&](std::size_t begin, std::size_t end) {
        float total = 0;
        for (std::size_t step = begin; step < end; ++step) {
            const float* first = from.data() + step * block;
            if ((step + 1) * block > count) {
                for (const float* value = first; value < from.data() + count; ++value) total += *value;
                continue;
            }
            Lanes sum[streams][2] = {};
            for (std::size_t i = 0; i < part; i += 2 * lanes) {
#pragma GCC unroll 8
                for (std::size_t k = 0; k < streams; ++k) {
                    Lanes low, high;
                    std::memcpy(&low, first + k * part + i, sizeof(low));
                    std::memcpy(&high, first + k * part + i + lanes, sizeof(high));
                    sum[k][0] += low;
                    sum[k][1] += high;
                }
            }
            for (const auto& stream : sum) {
                for (const Lanes& lane : stream) {
                    for (std::size_t k = 0; k < lanes; ++k) total += lane[k];
                }
            }
        }
        benchmark::DoNotOptimize(total);
    };
    const std::size_t blocks = (count + block - 1) / block;
    return {milbench::medianMs([&] { read(0, blocks); }), milbench::medianMs([&] { pool.parallelFor(blocks, 1, read); })};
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
    std::vector<double> ours, torchTimes, ortTimes;
    Peers peers(namesList(net) + net.torch + peerScript, net.oracleInputs());
    peers.ready();
    for (auto _ : state) {
        result = platform::readFloats(*model.prediction(inputs).requiredFeature(net.output));  // the warm-up
        milbench::warmUp([&] { benchmark::DoNotOptimize(model.prediction(inputs)); });
        for (int round = 0; round < rounds; ++round) {
            for (int side = 0; side < 3; ++side) {
                switch ((round + side) % 3) {
                    case 0: {
                        const auto warm = std::chrono::steady_clock::now();
                        do {
                            benchmark::DoNotOptimize(model.prediction(inputs));
                        } while (std::chrono::steady_clock::now() - warm < warmTurn);
                        for (int k = 0; k < turnRuns; ++k) {
                            const auto start = std::chrono::steady_clock::now();
                            auto outputs = model.prediction(inputs);
                            ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                            benchmark::DoNotOptimize(outputs);
                        }
                        break;
                    }
                    case 1: {
                        const auto times = peers.turn("torch", turnRuns);
                        torchTimes.insert(torchTimes.end(), times.begin(), times.end());
                        break;
                    }
                    default: {
                        const auto times = peers.turn("ort", turnRuns);
                        ortTimes.insert(ortTimes.end(), times.begin(), times.end());
                        break;
                    }
                }
                // Each side's idle threads poll for a while after their work before they sleep
                // (ours half a millisecond, OpenBLAS's by default 2^28 cycles, about a tenth of
                // a second), taking processors from the side after: the next turn starts once
                // they are asleep.
                std::this_thread::sleep_for(settle);
            }
        }
    }
    const auto& peerOutputs = peers.finish();
    // A peer that missed a turn is not reported: its runs would not be the others' number.
    const auto figure = [&](const std::vector<double>& times) { return times.size() == ours.size() ? milbench::medianOf(times) : -1.0; };
    const double oursMs = milbench::medianOf(ours), torch = figure(torchTimes), ort = figure(ortTimes);
    state.counters["threads"] = static_cast<double>(platform::MilThreadPool::shared().threadCount());
    state.counters["oursMs"] = oursMs;
    state.counters["torchMs"] = torch;
    state.counters["ortMs"] = ort;
    double best = -1;
    for (double peer : {torch, ort}) {
        if (peer > 0 && (best < 0 || peer < best)) best = peer;
    }
    state.counters["oursOverBestPeer"] = best > 0 ? oursMs / best : -1;
    std::size_t inputBytes = 0;
    for (const auto& [name, array] : net.inputs) inputBytes += array.count() * sizeof(float);
    const auto [one, all] = copyMs(inputBytes);
    state.counters["copyMs1"] = one;
    state.counters["copyMs"] = all;
    std::size_t weightBytes = 0;
    for (const auto& [name, array] : net.weights.arrays) weightBytes += array.count() * sizeof(float);
    const auto [readOne, readAll] = readMs(inputBytes + weightBytes);
    state.counters["readMs1"] = readOne;
    state.counters["readMs"] = readAll;
    state.counters["handOffUs"] = std::chrono::duration<double, std::micro>(platform::MilThreadPool::shared().handOffCost()).count();
    state.counters["torchDifference"] = peerOutputs.count("y") ? miltest::maxDifference(result, peerOutputs.at("y").values) : -1;
    state.counters["ortDifference"] = peerOutputs.count("ortY") ? miltest::maxDifference(result, peerOutputs.at("ortY").values) : -1;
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
