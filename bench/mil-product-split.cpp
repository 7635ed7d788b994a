// How the matrix product's split over the pool scales, one product at a time, at the shapes
// the benchmark networks run: the conformer's linears over 250 frames (q/k/v and output
// 256 x 256, feed-forward 256 -> 1,024 and back) and the large transformer's over 1,024
// positions (d 1,024, feed-forward 4,096) with their weights packed, a matmul of two
// inputs of 1,024 x 1,500 and 1,500 x 1,024, and convolutions of 256 channels as products
// (kernel 5 over 400 and 1,500 frames, kernel 3 over 1,000, weight rows packed, the im2col
// panels packed as the kernel reads them; and the synthesis chain's: 64 rows over 5,504,
// 128 over 688, 256 over 86). Each runs on a pool of one thread, the calling
// thread pinned to the last processor of the affinity mask, and on a pool of every processor
// in it, in turn, in the same run. Counters: us1 and usAll, the median of the rounds'
// medians; speedup = us1 / usAll; us1Least and usAllLeast, the least round; threads. Where
// Debian's OpenBLAS is installed, its sgemm on the same operands as stored, on one thread,
// takes its turn in each round beside our one thread, timed the same way: sgemmUs1 and
// oursOverSgemm = us1 / sgemmUs1, against sgemmLimit (2: ours at least half sgemm's GFLOP/s);
// sgemmDifference, the largest absolute difference of its C from ours.
// productLimits puts one thread's 1,500 x 1,024 x 1,024 linear (the peer table's product
// row) beside this core's limits, each round measuring all in turn on the pinned processor:
// the FMA units' peak (peakGflops: twelve independent chains of 8-float fused multiply-adds),
// the kernel alone on panels packed at the product's depth that stay in cache (kernelL1OfPeak:
// one group of B's columns by 64 rows of A, the group from the first-level cache;
// kernelL2OfPeak: 360 columns, a block of the product, from the second), the whole product
// (productOfPeak) and sgemm on the same operands (sgemmOfPeak), each over that round's peak
// as the clock moves from round to round; oursOverSgemm; and the parts of ours that are not
// the kernel, as shares of its time: packing A's rows (packShare) and setting C to zero
// (zeroShare). Medians of nine rounds.
//   taskset -c 11-14 build/bin/bench-mil-product-split

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <immintrin.h>
#include <memory>
#include <vector>

#include "bench-report.hpp"
#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/gemm-blocks.hpp"
#include "platform/ml/mil/gemm.hpp"
#include "platform/ml/mil/mil-tensor.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"

namespace {

using platform::MilThreadPool;
using namespace platform::mil;

const int described = benchreport::describe("the same product on a pool of one thread, in the same run (us1); OpenBLAS's "
                                              "sgemm on one thread on the same operands (sgemmUs1)",
                                              "median over 7 rounds of each round's median of its calls",
                                              "1 (pinned to the mask's last processor) and every processor in the affinity mask");

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Pins the calling thread to the last processor of its mask while it lives.
class PinnedToLast {
public:
    PinnedToLast() {
        sched_getaffinity(0, sizeof(saved_), &saved_);
        int last = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) last = cpu;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(last, &one);
        sched_setaffinity(0, sizeof(one), &one);
    }
    ~PinnedToLast() { sched_setaffinity(0, sizeof(saved_), &saved_); }

private:
    cpu_set_t saved_;
};

// Debian's OpenBLAS (libopenblas0-pthread), opened for this benchmark alone, on one thread;
// a null run where it is not installed.
class OpenBlas {
public:
    using Sgemm = void (*)(int order, int transA, int transB, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                           float beta, float* c, int ldc);
    OpenBlas() {
        void* library = ::dlopen("/usr/lib/x86_64-linux-gnu/openblas-pthread/libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) return;
        using SetThreads = void (*)(int);
        const auto setThreads = reinterpret_cast<SetThreads>(::dlsym(library, "openblas_set_num_threads"));
        sgemm_ = reinterpret_cast<Sgemm>(::dlsym(library, "cblas_sgemm"));
        if (!setThreads) sgemm_ = nullptr;
        if (sgemm_) setThreads(1);
    }
    // cblas_sgemm, row-major, beta 0: C [m, n] = A [m, k] · B [k, n], B given as [n, k] where transposed.
    bool run(std::size_t m, std::size_t n, std::size_t k, const float* a, const float* b, bool bTransposed, float* c) const {
        if (!sgemm_) return false;
        constexpr int rowMajor = 101, noTrans = 111, trans = 112;
        const auto i = [](std::size_t v) { return static_cast<int>(v); };
        sgemm_(rowMajor, noTrans, bTransposed ? trans : noTrans, i(m), i(n), i(k), 1.0f, a, i(k), b, i(bTransposed ? k : n), 0.0f, c, i(n));
        return true;
    }

private:
    Sgemm sgemm_ = nullptr;
};

const OpenBlas& openBlas() {
    static const OpenBlas library;
    return library;
}

// Runs product on one thread and on all, in turn, for rounds of calls, and reports both;
// sgemm, where given (it returns false where OpenBLAS is missing), takes a turn beside the
// one thread each round, on the same processor, and ours is checked against its C.
template <class Product>
void compare(benchmark::State& state, double multiplyAdds, const Product& product, const std::function<bool()>& sgemm = {},
             const std::vector<float>* ours = nullptr, const std::vector<float>* theirs = nullptr) {
    MilThreadPool one(1), all(platform::processorsAvailable());
    const int calls = std::clamp(static_cast<int>(2e8 / multiplyAdds), 3, 200);
    std::vector<double> alone, shared, blas;
    auto timeOf = [&](auto&& run) {
        std::vector<double> each;
        for (int call = 0; call < calls; ++call) {
            const auto start = std::chrono::steady_clock::now();
            run();
            each.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        return median(each);
    };
    auto time = [&](MilThreadPool& pool) { return timeOf([&] { product(pool); }); };
    product(all);
    const bool haveBlas = sgemm && sgemm();
    for (auto _ : state) {
        for (int round = 0; round < 7; ++round) {
            {
                const PinnedToLast pinned;
                // Which of the two goes first alternates, so neither always follows the other's cache.
                if (haveBlas && round % 2) {
                    sgemm();
                    blas.push_back(timeOf(sgemm));
                }
                product(one);
                alone.push_back(time(one));
                if (haveBlas && round % 2 == 0) {
                    sgemm();
                    blas.push_back(timeOf(sgemm));
                }
            }
            shared.push_back(time(all));
        }
    }
    if (haveBlas) {
        state.counters["sgemmUs1"] = median(blas);
        state.counters["oursOverSgemm"] = median(alone) / median(blas);
        state.counters["sgemmLimit"] = 2;
        double worst = 0;
        for (std::size_t i = 0; i < ours->size(); ++i) worst = std::max(worst, std::fabs(double((*ours)[i]) - double((*theirs)[i])));
        state.counters["sgemmDifference"] = worst;
    }
    state.counters["us1"] = median(alone);
    state.counters["usAll"] = median(shared);
    state.counters["speedup"] = median(alone) / median(shared);
    // The least of the rounds: what the split gives while no one else's work gets in the way.
    state.counters["us1Least"] = *std::min_element(alone.begin(), alone.end());
    state.counters["usAllLeast"] = *std::min_element(shared.begin(), shared.end());
    state.counters["threads"] = static_cast<double>(all.threadCount());
}

// x [m, k] by a weight [n, k] packed as the kernel reads it, as a linear runs.
void packedLinear(benchmark::State& state) {
    const auto m = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1)), k = static_cast<std::size_t>(state.range(2));
    const auto x = miltest::randomValues(m * k, 1), w = miltest::randomValues(n * k, 2);
    const GemmPackedOperand packed(GemmPackedOperand::Side::b, n, k, {w.data(), k, true});
    std::vector<float> y(m * n), blas(m * n);
    compare(
        state, double(m) * n * k, [&](MilThreadPool& pool) { parallelGemm(pool, m, n, k, {x.data(), k}, packed, {y.data(), n}); },
        [&] { return openBlas().run(m, n, k, x.data(), w.data(), true, blas.data()); }, &y, &blas);
}

// Two operands as stored, as a matmul of two inputs runs.
void storedProduct(benchmark::State& state) {
    const auto m = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1)), k = static_cast<std::size_t>(state.range(2));
    const auto a = miltest::randomValues(m * k, 3), b = miltest::randomValues(k * n, 4);
    std::vector<float> c(m * n), blas(m * n);
    compare(
        state, double(m) * n * k, [&](MilThreadPool& pool) { parallelGemm(pool, m, n, k, {a.data(), k}, {b.data(), n}, {c.data(), n}); },
        [&] { return openBlas().run(m, n, k, a.data(), b.data(), false, blas.data()); }, &c, &blas);
}

// A conv's product: its weight's rows packed, B's panels packed from a stored [k, n] as
// the kernel reads them.
void convProduct(benchmark::State& state) {
    const auto m = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1)), k = static_cast<std::size_t>(state.range(2));
    const auto w = miltest::randomValues(m * k, 5), b = miltest::randomValues(k * n, 6);
    const GemmPackedOperand rows(GemmPackedOperand::Side::a, m, k, {w.data(), k});
    std::vector<float> c(m * n);
    const PanelPacker pack = [&](std::size_t column, std::size_t columns, std::size_t depthBegin, std::size_t depth, float* packed) {
        for (const auto& group : gemmColumnGroups(columns)) {
            float* to = packed + group.first * depth;
            for (std::size_t p = 0; p < depth; ++p) {
                const float* from = b.data() + (depthBegin + p) * n + column + group.first;
                std::copy_n(from, group.width, to + p * group.width);
            }
        }
    };
    std::vector<float> blas(m * n);
    compare(
        state, double(m) * n * k, [&](MilThreadPool& pool) { panelGemm(pool, m, n, k, rows, 0, pack, {c.data(), n}); },
        [&] { return openBlas().run(m, n, k, w.data(), b.data(), false, blas.data()); }, &c, &blas);
}

// GFLOP/s of twelve independent chains of 8-float fused multiply-adds: as many as keep two
// FMA units of four cycles' latency busy.
__attribute__((target("avx2,fma"))) double fmaPeakGflopsAvx2() {
    constexpr int loops = 20'000'000, chains = 12;
    const __m256 step = _mm256_set1_ps(0.999f);
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
        __m256 sum[chains];
        for (auto& s : sum) s = _mm256_set1_ps(1.0f);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < loops; ++i) {
#pragma GCC unroll 12
            for (auto& s : sum) s = _mm256_fmadd_ps(s, step, step);
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        for (const auto& s : sum) benchmark::DoNotOptimize(s);
    }
    return 2.0 * 8 * chains * loops / best / 1e9;
}

// 0 without AVX2 and FMA.
double fmaPeakGflops() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? fmaPeakGflopsAvx2() : 0; }

// The least of a few runs of f, in seconds.
template <class F>
double leastSeconds(int runs, const F& f) {
    f();
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// GFLOP/s of the kernel alone over columns of B by rows of A, both packed over depth once,
// run again and again on the same panels, which stay in cache.
double kernelGflops(std::size_t columns, std::size_t rows, std::size_t depth) {
    const detail::GemmBlocks& blocks = detail::widestGemmBlocks();
    const auto a = miltest::randomValues(rows * depth, 7), b = miltest::randomValues(depth * columns, 8);
    // Where the product keeps packed operands: 64-byte aligned, as the kernel loads them.
    const auto aligned = [](std::size_t count) {
        return std::unique_ptr<float, decltype(&std::free)>(static_cast<float*>(allocateValues(count * sizeof(float))), &std::free);
    };
    const auto rowsPacked = aligned(rows * depth), columnsPacked = aligned(columns * depth);
    blocks.packAllRows({a.data(), depth}, rows, depth, rowsPacked.get());
    blocks.packAllColumns({b.data(), depth, true}, columns, depth, columnsPacked.get());
    std::vector<float> c(rows * columns);
    const int repeats = std::max(1, static_cast<int>(1e8 / (double(rows) * columns * depth)));
    const double seconds = leastSeconds(5, [&] {
        for (int r = 0; r < repeats; ++r) blocks.multiplyBothPacked({rowsPacked.get()}, rows, {columnsPacked.get()}, columns, depth, c.data(), columns);
        benchmark::DoNotOptimize(c.data());
    });
    return 2.0 * rows * columns * depth * repeats / seconds / 1e9;
}

void productLimits(benchmark::State& state) {
    constexpr std::size_t m = 1500, n = 1024, k = 1024;
    const double flop = 2.0 * m * n * k;
    const detail::GemmBlocks& blocks = detail::widestGemmBlocks();
    const std::size_t depth = blocks.panelDepth(m, n, k);
    const auto x = miltest::randomValues(m * k, 1), w = miltest::randomValues(n * k, 2);
    const GemmPackedOperand packed(GemmPackedOperand::Side::b, n, k, {w.data(), k, true});
    std::vector<float> y(m * n), blas(m * n), rows(m * k);
    MilThreadPool one(1);
    const bool haveBlas = openBlas().run(m, n, k, x.data(), w.data(), true, blas.data());
    std::vector<double> peak, kernelL1, kernelL2, product, sgemm, ratio, pack, zero;
    for (auto _ : state) {
        const PinnedToLast pinned;
        for (int round = 0; round < 9; ++round) {
            const double before = fmaPeakGflops();
            // Which of the two goes first alternates, so neither always follows the other's cache.
            double ours = 0, theirs = 0;
            const auto runOurs = [&] { ours = leastSeconds(3, [&] { parallelGemm(one, m, n, k, {x.data(), k}, packed, {y.data(), n}); }); };
            const auto runTheirs = [&] {
                if (haveBlas) theirs = leastSeconds(3, [&] { openBlas().run(m, n, k, x.data(), w.data(), true, blas.data()); });
            };
            if (round % 2) {
                runTheirs();
                runOurs();
            } else {
                runOurs();
                runTheirs();
            }
            const double l1 = kernelGflops(blocks.columnGroup, 64, depth), l2 = kernelGflops(360, 64, depth);
            const double packing = leastSeconds(3, [&] { gemmPackRows({x.data(), k}, m, k, rows.data()); });
            const double zeroing = leastSeconds(3, [&] {
                std::fill(y.begin(), y.end(), 0.0f);
                benchmark::DoNotOptimize(y.data());
            });
            const double top = std::max(before, fmaPeakGflops());
            if (top <= 0) break;
            peak.push_back(top);
            kernelL1.push_back(l1 / top);
            kernelL2.push_back(l2 / top);
            product.push_back(flop / ours / 1e9 / top);
            if (haveBlas) {
                sgemm.push_back(flop / theirs / 1e9 / top);
                ratio.push_back(ours / theirs);
            }
            pack.push_back(packing / ours);
            zero.push_back(zeroing / ours);
        }
    }
    if (peak.empty()) {
        state.SkipWithError("no AVX2 and FMA here");
        return;
    }
    state.counters["peakGflops"] = median(peak);
    state.counters["kernelL1OfPeak"] = median(kernelL1);
    state.counters["kernelL2OfPeak"] = median(kernelL2);
    state.counters["productOfPeak"] = median(product);
    state.counters["packShare"] = median(pack);
    state.counters["zeroShare"] = median(zero);
    state.counters["depth"] = static_cast<double>(depth);
    if (haveBlas) {
        state.counters["sgemmOfPeak"] = median(sgemm);
        state.counters["oursOverSgemm"] = median(ratio);
    }
}

BENCHMARK(packedLinear)->Args({250, 256, 256})->Args({250, 1024, 256})->Args({250, 256, 1024})->Args({100, 640, 640})->Args({1024, 4096, 1024})->Args({1024, 1024, 4096})->Args({1024, 1024, 1024})->Args({1500, 1024, 1024})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(storedProduct)->Args({1024, 1024, 1500})->Args({250, 256, 256})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(convProduct)->Args({256, 400, 1280})->Args({256, 1500, 1280})->Args({256, 1000, 768})->Args({512, 250, 256})->Args({64, 5504, 192})->Args({128, 688, 384})->Args({256, 86, 560})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(productLimits)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
