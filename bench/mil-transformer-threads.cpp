// How the backend's threads scale on a large network: four pre-norm transformer layers
// (d 1,024, 16 heads of 64, feed-forward 4,096, causal self-attention) over 1,024 positions,
// about 120 GFLOP a prediction (counter gflop), on one thread and on every processor the
// process may run on (counter threads), in the same run. Each side runs in a child process
// whose affinity is narrowed to that many of the parent's processors, so the pool sizes
// itself as it would under taskset. The two children hold their models for the whole run
// and take turns, five rounds of one turn each (the side that goes first changes each
// round), so that a change in the machine's load falls on both alike. Counters:
//  - oursMs1, oursMs: the median of the five turns' timed runs (each turn one run to warm
//    up, then one timed), on one thread and on all; oursSpeedup = oursMs1 / oursMs against
//    the limit of 3.3 (speedupLimit);
//  - oursWaiting: the share of the time our threads were ready to run that they waited for
//    a processor others' work held (the kernel's schedstat), on all threads;
//  - machineSpeedup: what the same processors give right now to arithmetic that shares
//    nothing (each thread a fixed run of independent multiply-adds, timed the same way, as
//    threads x one thread's time / all threads' time), and machineWaiting as above: on a
//    machine others are using, the ceiling any network's scaling meets first;
//  - machineVectorSpeedup: the same for vector multiply-adds that keep each processor's
//    vector units busy, as the product's kernel does, timed in each of ours' turns right
//    after its prediction (the median of the five turns each side): where the host shares
//    those units with its other work, the ceiling of a network bound by its products;
//  - torchMs1, torchMs, ortMs1, ortMs: torch and ONNX Runtime on the same weights, one
//    thread and all, the same statistic; maxDifference of ours and torch's outputs.
// Run it pinned to four cores, torch on Debian's OpenBLAS for this run alone:
//   LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread taskset -c 10-13 build/bin/bench-mil-transformer-threads

#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bench-report.hpp"
#include "mil-torch-peer.hpp"
#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("torch and ONNX Runtime on the same weights (torchMs1, torchMs, ortMs1, ortMs); "
                                              "oursSpeedup against speedupLimit and against machineSpeedup (independent "
                                              "arithmetic on the same processors)",
                                              "ours: up to 80 warm-up predictions (20 s at most), then five rounds of a turn each "
                                              "side (one run to warm up, one timed) and the median of each side's five, its vector "
                                              "arithmetic in the same turns; the peers and the plain arithmetic: "
                                              "one run, then the median of five",
                                              "1 and every processor in the affinity mask (counter threads), each side in turn; "
                                              "ours in a child narrowed to that many");

constexpr int layers = 4, positions = 1024;
constexpr miltest::TransformerShape shape{.model = 1024, .heads = 16, .headSize = 64, .hidden = 4096, .cache = 1};

double gigaflops() {
    const double t = positions, d = shape.model, h = shape.hidden;
    const double products = 2 * t * (4 * d * d + 2 * d * h);
    const double attention = 2 * 2 * t * t * d;  // scores and the weighted sum, all positions (the mask is applied after)
    return layers * (products + attention) / 1e9;
}

// The first count processors of this process's affinity mask.
cpu_set_t firstProcessors(std::size_t count) {
    cpu_set_t all, chosen;
    CPU_ZERO(&all);
    CPU_ZERO(&chosen);
    ::sched_getaffinity(0, sizeof(all), &all);
    for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &chosen);
            --count;
        }
    }
    return chosen;
}

// Time the threads of this process have run, and have waited to run while their
// processors ran something else (the kernel's schedstat of each), in milliseconds.
struct Scheduled {
    double runMs = 0, waitMs = 0;
};
Scheduled scheduled() {
    Scheduled total;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        double run = 0, wait = 0;
        if (std::ifstream(task.path() / "schedstat") >> run >> wait) {
            total.runMs += run / 1e6;
            total.waitMs += wait / 1e6;
        }
    }
    return total;
}

// What a side is asked for: its warm-up, a turn, the vector ceiling.
constexpr char warm = 'w', turn = 't', vectorCeiling = 'v';

// A timing (ms) and the share of the time the threads were ready to run that they spent
// waiting for a processor.
struct Timing {
    double ms = -1, waiting = -1;
};

// A child process narrowed to the first threads processors that keeps what start(threads)
// made there (a function of one request) and answers each request with what it returns, till
// the side goes. (A child of its own because the backend's pool is made once per process,
// from its mask.)
class Side {
public:
    template <class Start>
    Side(std::size_t threads, Start&& start) {
        int asks[2], answers[2];
        if (::pipe(asks) != 0) return;
        if (::pipe(answers) != 0) {
            ::close(asks[0]);
            ::close(asks[1]);
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::close(asks[1]);
            ::close(answers[0]);
            const cpu_set_t set = firstProcessors(threads);
            const bool narrowed = ::sched_setaffinity(0, sizeof(set), &set) == 0;
            const auto serve = start(threads);
            char request = 0;
            while (::read(asks[0], &request, 1) == 1 && request != quit) {
                const Timing result = narrowed ? serve(request) : Timing{};
                if (::write(answers[1], &result, sizeof(result)) != static_cast<ssize_t>(sizeof(result))) break;
            }
            ::_exit(0);
        }
        ::close(asks[0]);
        ::close(answers[1]);
        ask_ = asks[1];
        answer_ = answers[0];
        if (child_ < 0) {
            ::close(ask_);
            ::close(answer_);
            ask_ = answer_ = -1;
        }
    }
    ~Side() {
        if (child_ <= 0) return;
        [[maybe_unused]] const auto written = ::write(ask_, &quit, 1);
        ::close(ask_);
        ::close(answer_);
        ::waitpid(child_, nullptr, 0);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    // What the child answers, or no timing (ms -1) if it cannot.
    Timing ask(char request) {
        Timing result;
        if (child_ <= 0 || ::write(ask_, &request, 1) != 1 || ::read(answer_, &result, sizeof(result)) != static_cast<ssize_t>(sizeof(result))) return {};
        return result;
    }

private:
    static constexpr char quit = 'q';
    pid_t child_ = -1;
    int ask_ = -1, answer_ = -1;
};

// Twelve independent chains of vector multiply-adds, as wide as the product's kernel runs
// here: enough to keep a core's vector units busy, as the product does. On a virtual
// machine a processor's vector units may be shared with the host's other work (its other
// hardware thread), which the plain chains, each waiting on its last result, hardly feel.
__attribute__((target("avx512f"))) void wideMultiplyAdds(int rounds) {
    __m512 a[12];
    for (int k = 0; k < 12; ++k) a[k] = _mm512_set1_ps(static_cast<float>(k));
    const __m512 m = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
    for (int i = 0; i < rounds; ++i) {
#pragma GCC unroll 12
        for (int k = 0; k < 12; ++k) a[k] = _mm512_fmadd_ps(a[k], m, c);
    }
    for (auto& v : a) benchmark::DoNotOptimize(v);
}
__attribute__((target("avx2,fma"))) void halfWideMultiplyAdds(int rounds) {
    __m256 a[12];
    for (int k = 0; k < 12; ++k) a[k] = _mm256_set1_ps(static_cast<float>(k));
    const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
    for (int i = 0; i < rounds; ++i) {
#pragma GCC unroll 12
        for (int k = 0; k < 12; ++k) a[k] = _mm256_fmadd_ps(a[k], m, c);
    }
    for (auto& v : a) benchmark::DoNotOptimize(v);
}

// A fixed run of multiply-adds on each of threads threads: eight independent chains each
// (so that the floating-point units, not their latency, bound it), or with wide the vector
// chains above. Its threads end with each run, so each adds up its own scheduling.
Timing arithmetic(std::size_t threads, bool wide) {
    std::mutex lock;
    Scheduled total;
    const auto run = [&] {
        std::vector<std::jthread> workers;
        for (std::size_t k = 0; k < threads; ++k) {
            workers.emplace_back([&] {
                const auto own = [] {
                    double run = 0, wait = 0;
                    std::ifstream("/proc/thread-self/schedstat") >> run >> wait;
                    return Scheduled{run / 1e6, wait / 1e6};
                };
                const Scheduled before = own();
                if (!wide) {
                    float a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                    for (int i = 0; i < 40'000'000; ++i) {
                        for (float& v : a) v = v * 0.999999f + 1e-7f;
                    }
                    benchmark::DoNotOptimize(a);
                } else if (__builtin_cpu_supports("avx512f")) {
                    wideMultiplyAdds(20'000'000);
                } else {
                    halfWideMultiplyAdds(20'000'000);
                }
                const Scheduled after = own();
                std::lock_guard guard(lock);
                total.runMs += after.runMs - before.runMs;
                total.waitMs += after.waitMs - before.waitMs;
            });
        }
    };
    run();
    total = {};
    Timing timing{.ms = milbench::medianMs(run)};
    timing.waiting = total.runMs + total.waitMs > 0 ? total.waitMs / (total.runMs + total.waitMs) : 0;
    return timing;
}

constexpr const char* peerScript = R"(
import math
import torch.nn.functional as F
w = {k: torch.from_numpy(v.astype(np.float32)) for k, v in inputs.items()}
mask = torch.ones(T, T, dtype=torch.bool).tril()
ones, zeros = torch.ones(D), torch.zeros(D)  # the export needs layer_norm's weights spelled out
def heads(p, name, h):
    return F.linear(h, w[p + name]).reshape(1, T, H, E).transpose(1, 2)
def layer(p, x):
    h = F.layer_norm(x, (D,), ones, zeros)
    s = heads(p, 'q', h) @ heads(p, 'k', h).transpose(-2, -1) / math.sqrt(E)
    a = torch.softmax(s.masked_fill(~mask, float('-inf')), -1) @ heads(p, 'v', h)
    x = x + F.linear(a.transpose(1, 2).reshape(1, T, H * E), w[p + 'o'])
    return x + F.linear(F.gelu(F.linear(F.layer_norm(x, (D,), ones, zeros), w[p + 'f1']), approximate='tanh'), w[p + 'f2'])
def net(x):
    for l in range(L):
        x = layer(f'l{l}_', x)
    return x
with torch.no_grad():
    outputs['y'] = net(w['x']).numpy()
    outputs['ms1'] = np.array([median(lambda: net(w['x']), 1)])
    outputs['ms'] = np.array([median(lambda: net(w['x']), ALL)])
outputs['ortMs1'] = np.array([ort(net, [w['x']], 1)[0]])
outputs['ortMs'] = np.array([ort(net, [w['x']], ALL)[0]])
)";

void transformerThreads(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    const auto path = folder.path() / "Transformer.mlmodelc";
    const std::string output = miltest::writeSequenceLayers(path, weights, shape, layers, positions);
    const auto& x = weights.add("x", {1, positions, shape.model}, 1.0f);
    const auto resultFile = folder.path() / "y.bin";

    // Ours, in children: this process never makes the pool. Asked to warm up, a child
    // writes its result and runs the warm-up; asked for a turn, it runs one prediction to
    // warm up and times the next; asked for the vector ceiling, it times that.
    const auto ours = [&](std::size_t threads) {
        auto model = std::make_shared<const platform::Model>(platform::Model::load(path));
        auto features = std::make_shared<const platform::DictionaryFeatureProvider>(platform::DictionaryFeatureProvider::Features{{"x", miltest::multiArray(x)}});
        return [=, &resultFile, &output](char request) -> Timing {
            const auto predict = [&] { benchmark::DoNotOptimize(model->prediction(*features)); };
            switch (request) {
                case warm: {
                    const auto y = platform::readFloats(*model->prediction(*features).requiredFeature(output));
                    std::ofstream(resultFile, std::ios::binary)
                        .write(reinterpret_cast<const char*>(y.data()), std::streamsize(y.size() * sizeof(float)));
                    milbench::warmUp(predict);
                    return {.ms = 0, .waiting = 0};
                }
                case turn: {
                    predict();
                    const Scheduled before = scheduled();
                    const auto start = std::chrono::steady_clock::now();
                    predict();
                    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                    const Scheduled after = scheduled();
                    const double run = after.runMs - before.runMs, wait = after.waitMs - before.waitMs;
                    return {.ms = ms, .waiting = run + wait > 0 ? wait / (run + wait) : 0};
                }
                case vectorCeiling: return arithmetic(threads, true);
                default: return {};
            }
        };
    };
    const std::size_t all = platform::processorsAvailable();
    constexpr int rounds = 5;
    Timing arithmeticOne, arithmeticMany;
    std::vector<double> oneMs, manyMs, vectorOneMs, vectorManyMs, manyWaiting;
    for (auto _ : state) {
        const auto plain = [](std::size_t threads) { return [threads](char) { return arithmetic(threads, false); }; };
        arithmeticOne = Side(1, plain).ask(turn);
        arithmeticMany = Side(all, plain).ask(turn);
        Side one(1, ours), many(all, ours);
        // One at a time, so that neither warms up beside the other.
        one.ask(warm);
        many.ask(warm);
        for (int round = 0; round < rounds; ++round) {
            for (int k = 0; k < 2; ++k) {
                const bool first = (round + k) % 2 == 0;
                Side& side = first ? one : many;
                const Timing timing = side.ask(turn);
                const Timing vectors = side.ask(vectorCeiling);
                (first ? oneMs : manyMs).push_back(timing.ms);
                (first ? vectorOneMs : vectorManyMs).push_back(vectors.ms);
                if (!first) manyWaiting.push_back(timing.waiting);
            }
        }
    }
    std::vector<float> result(x.values.size());
    std::ifstream(resultFile, std::ios::binary).read(reinterpret_cast<char*>(result.data()), std::streamsize(result.size() * sizeof(float)));

    const auto peer = miltest::runTimedTorch(fmt::format("D, H, E, T, L = {}, {}, {}, {}, {}\n", shape.model, shape.heads, shape.headSize, positions, layers) +
                                                 peerScript,
                                             weights.arrays);
    const auto figure = [&](const char* name) { return peer.count(name) ? peer.at(name).values[0] : -1; };
    state.counters["threads"] = static_cast<double>(all);
    state.counters["gflop"] = gigaflops();
    const double oursOne = milbench::medianOf(oneMs), oursMany = milbench::medianOf(manyMs), vectorOne = milbench::medianOf(vectorOneMs), vectorMany = milbench::medianOf(vectorManyMs);
    state.counters["oursMs1"] = oursOne;
    state.counters["oursMs"] = oursMany;
    state.counters["oursSpeedup"] = oursOne > 0 && oursMany > 0 ? oursOne / oursMany : -1;
    state.counters["speedupLimit"] = 3.3;
    state.counters["oursWaiting"] = milbench::medianOf(manyWaiting);
    state.counters["machineSpeedup"] =
        arithmeticOne.ms > 0 && arithmeticMany.ms > 0 ? static_cast<double>(all) * arithmeticOne.ms / arithmeticMany.ms : -1;
    state.counters["machineWaiting"] = arithmeticMany.waiting;
    state.counters["machineVectorSpeedup"] = vectorOne > 0 && vectorMany > 0 ? static_cast<double>(all) * vectorOne / vectorMany : -1;
    state.counters["torchMs1"] = figure("ms1");
    state.counters["torchMs"] = figure("ms");
    state.counters["ortMs1"] = figure("ortMs1");
    state.counters["ortMs"] = figure("ortMs");
    state.counters["maxDifference"] = peer.count("y") ? miltest::maxDifference(result, peer.at("y").values) : -1;
}

BENCHMARK(transformerThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
