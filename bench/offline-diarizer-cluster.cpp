// Clustering one hour of prepared offline diarization (1800 windows of 10 s every 2 s, three
// local speakers each, embeddings and rho drawn around six known speakers) with
// OfflineDiarizerManager::cluster, against a numpy/scipy implementation of the same steps
// (centroid linkage and its cut, the VBx recurrence, nearest-centroid assignment) timed in
// the same run (counters numpyMs and ratio, ours over numpy's). And the centroid linkage alone
// of 500 to 3000 such embeddings against scipy's linkage on the same unit rows, each timed as
// the best of five, scipy's between two runs of ours (counters scipyMs and ratio).

#include <chrono>
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/diarizer/offline/clustering/fastcluster-wrapper.hpp"
#include "sonavel/diarizer/offline/offline-diarizer-manager.hpp"
#include "support/support.hpp"

namespace {

// Both benchmarks generate their rows from a fixed seed, hand them to the C++ code in memory and
// to a Python child process through raw float64 files, and read one number of milliseconds back
// from the child's output. Each ratio therefore compares the same input within one run. The child
// does its own timing inside the script, so interpreter start-up and file reading stay out of its
// figure. This call runs during static initialisation, before main starts the benchmarks.
const int described = benchreport::describe("numpy/scipy on the same embeddings (numpyMs, scipyMs; ratio ours / theirs)",
                                              "one hour: mean over 3 iterations against numpy's mean of 3 after a warm-up; linkage: the best of five runs of each",
                                              "1 (numpy may use every processor of the mask; scipy's linkage is single-threaded)");

namespace fs = std::filesystem;
using sonavel::OfflineDiarizerManager;
using sonavel::PreparedDiarization;

// 1800 windows of three slots give 5400 embeddings. The 589 frames don't divide by three: each
// slot takes 196, which covers 588 and leaves the last frame of every window without a speaker.
constexpr std::size_t windows = 1800, slots = 3, speakers = 6, frames = 589;

// The widths 256 and 128 must match the rows written by Hour, because the files carry no shape,
// and phi must match the 128 values of 2.0 passed to initialize. The first call of steps() is an
// untimed warm-up; the mean of the next three is the only thing printed, since the C++ side parses
// the output as a single number.
constexpr const char* numpySource = R"PY(
import sys, time
import numpy as np
from scipy.cluster.hierarchy import linkage, fcluster
E = np.fromfile(sys.argv[1], dtype=np.float64).reshape(-1, 256)
R = np.fromfile(sys.argv[2], dtype=np.float64).reshape(-1, 128)
phi = np.full(128, 2.0)
def vbx(X, gamma, iters=20, eps=1e-4, Fa=0.07, Fb=0.8, smooth=7.0):
    T, D = X.shape; S = gamma.shape[1]
    g = np.exp((gamma - gamma.max(axis=1, keepdims=True)) * smooth); gamma = g / g.sum(axis=1, keepdims=True)
    pi = np.full(S, 1.0 / S)
    rho = X * np.sqrt(phi)
    G = -0.5 * (D * 1.8378770664093453 + (X * X).sum(axis=1))
    prev = 0.0
    for i in range(iters):
        N = gamma.sum(axis=0)
        invL = 1 / ((Fa / Fb) * N[:, None] * phi[None, :] + 1)
        alpha = (Fa / Fb) * invL * (gamma.T @ rho)
        Q = ((invL + alpha ** 2) * phi).sum(axis=1)
        v = Fa * (rho @ alpha.T - 0.5 * Q[None, :] + G[:, None]) + np.log(np.maximum(pi, 1e-8))
        m = v.max(axis=1, keepdims=True); z = np.exp(v - m)
        ll = (m[:, 0] + np.log(z.sum(axis=1))); gamma = z / z.sum(axis=1, keepdims=True)
        pi = gamma.sum(axis=0) / gamma.sum()
        elbo = ll.sum() + (Fb / 2) * (np.log(invL).sum() - invL.sum() - (alpha ** 2).sum() + D * S)
        if i > 0 and abs(elbo - prev) < eps: break
        prev = elbo
    return gamma, pi
def steps():
    U = E / np.linalg.norm(E, axis=1, keepdims=True)
    labels = fcluster(linkage(U, 'centroid'), 0.6, 'distance') - 1
    S = labels.max() + 1
    gamma, pi = vbx(R, np.eye(S)[labels])
    active = pi > 1e-7
    C = (gamma[:, active].T @ E) / gamma[:, active].sum(axis=0)[:, None]
    C = C / np.linalg.norm(C, axis=1, keepdims=True)
    return (U @ C.T).argmax(axis=1)
steps()
start = time.perf_counter()
for _ in range(3): steps()
print((time.perf_counter() - start) / 3 * 1000)
)PY";

// Scales a vector to length 1, summing in double to limit rounding over 256 floats: {3, 4} has
// squares 25 and becomes {0.6, 0.8}. At least one value must be non-zero, or the division yields
// NaN.
std::vector<float> unit(std::vector<float> values) {
    double squares = 0;
    for (const float value : values) squares += double(value) * value;
    for (float& value : values) value = float(value / std::sqrt(squares));
    return values;
}

// Input and reference time for ClusterOneHour, built once. The folder is declared first and so
// destroyed last, after the manager whose model was loaded from it.
struct Hour {
    testsupport::TemporaryFolder folder;
    PreparedDiarization prepared;
    std::unique_ptr<OfflineDiarizerManager> manager;
    double numpyMs = 0;

    Hour() {
        std::mt19937 random(5);
        std::normal_distribution<float> normal(0, 1);
        std::vector<std::vector<float>> embeddingMeans(speakers, std::vector<float>(256));
        std::vector<std::vector<double>> rhoMeans(speakers, std::vector<double>(128));
        // The noise added later is 0.3 against an embedding spread of 1, and 1 against a rho
        // spread of 3, so rows of one speaker stay much closer to each other than to those of
        // another.
        for (std::size_t s = 0; s < speakers; ++s) {
            for (auto& value : embeddingMeans[s]) value = normal(random);
            for (auto& value : rhoMeans[s]) value = 3.0 * normal(random);
        }
        auto& segmentation = prepared.segmentation;
        segmentation.numChunks = windows;
        segmentation.numFrames = frames;
        segmentation.numSpeakers = slots;
        // About 0.017 s per frame; the start and end times below are derived from it.
        segmentation.frameDuration = 10.0 / frames;
        std::vector<double> embeddingBytes, rhoBytes;
        for (std::size_t w = 0; w < windows; ++w) {
            segmentation.chunkOffsets.push_back(2.0 * double(w));
            std::vector<std::vector<float>> weights(frames, std::vector<float>(slots, 0.0f));
            // Three distinct speakers per window, each speaking in its own third of it.
            std::vector<std::size_t> present = {w % speakers, (w + 1) % speakers, (w + 3) % speakers};
            // Slot p holds speaker present[p]: window 4 has speakers 4, 5 and 1, active in frames
            // 0-195, 196-391 and 392-587. The offsets 0, 1 and 3 stay distinct modulo 6, so no
            // speaker fills two slots of a window.
            for (std::size_t p = 0; p < slots; ++p) {
                for (std::size_t f = p * 196; f < (p + 1) * 196; ++f) weights[f][p] = 1.0f;
                std::vector<float> embedding(256);
                for (std::size_t d = 0; d < 256; ++d) embedding[d] = embeddingMeans[present[p]][d] + 0.3f * normal(random);
                // Normalised before it is stored twice, so that the manager and numpy start from
                // the same unit row.
                embedding = unit(embedding);
                std::vector<double> rho(128);
                for (std::size_t d = 0; d < 128; ++d) rho[d] = rhoMeans[present[p]][d] + normal(random);
                // The floats widen to double here, as the script reads float64. Rows go in by
                // window and then slot, the same order as timedEmbeddings.
                embeddingBytes.insert(embeddingBytes.end(), embedding.begin(), embedding.end());
                rhoBytes.insert(rhoBytes.end(), rho.begin(), rho.end());
                // The last frame is inclusive but the end time is that of the frame after it. Slot
                // 1 of window 10 covers frames 196 to 391 and runs from 20 + 3.33 s to 20 + 6.66
                // s.
                prepared.timedEmbeddings.push_back(sonavel::TimedEmbedding{
                    std::int64_t(w), std::int64_t(p), std::int64_t(p * 196), std::int64_t((p + 1) * 196 - 1), {},
                    2.0 * double(w) + double(p * 196) * segmentation.frameDuration,
                    2.0 * double(w) + double((p + 1) * 196) * segmentation.frameDuration, embedding, rho});
            }
            // Weights and logProbs both get one entry per window, so their sizes agree with
            // numChunks; the logProbs entries stay empty.
            segmentation.speakerWeights.push_back(std::move(weights));
            segmentation.logProbs.emplace_back();
        }
        prepared.audioSource = std::make_shared<sonavel::ArrayAudioSampleSource>(std::vector<float>(16000, 0.0f));

        // cluster reads only psi and the PldaRho model handle; no model runs.
        platform::BuiltInModel idle;
        idle.functions["main"].run = [](const platform::FeatureProvider&, platform::ModelState*) {
            return platform::BuiltInModel::Outputs{};
        };
        // Order matters: the bundle refers to the registered name, and the load reads the folder
        // that the bundle was written to.
        platform::registerBuiltInModel("bench-idle", idle);
        platform::writeBuiltInModelBundle(folder / "idle.mlmodelc", "bench-idle");
        const auto model = platform::Model::load(folder / "idle.mlmodelc");
        manager = std::make_unique<OfflineDiarizerManager>();
        // The one idle model fills all four model places. The 128 values match the width of a rho
        // row and equal phi in the script, which keeps both sides on the same recurrence.
        manager->initialize({model, model, model, model, std::vector<double>(128, 2.0), 0});

        // Dumps the doubles in native byte order with no header, which is what np.fromfile
        // expects. The explicit byte count keeps zero bytes from ending the string early.
        const auto write = [&](const char* name, const std::vector<double>& values) {
            testsupport::writeFile(folder / name, std::string(reinterpret_cast<const char*>(values.data()),
                                                              values.size() * sizeof(double)));
        };
        write("embeddings.f64", embeddingBytes);
        write("rho.f64", rhoBytes);
        // The child finishes before the constructor returns, so it doesn't compete for the
        // processor with the timed loop.
        const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", numpySource,
                                                     (folder / "embeddings.f64").string(), (folder / "rho.f64").string()});
        // A failed script, for instance one without scipy installed, stops the benchmark with the
        // script's error text instead of leaving a ratio without a reference.
        if (result.status != 0) throw std::runtime_error(result.error);
        numpyMs = std::stod(result.output);
    }
};

// The static Hour is built on the first call, ahead of the timed loop, and later calls in the
// process reuse it.
void ClusterOneHour(benchmark::State& state) {
    static const Hour hour;
    std::size_t segments = 0, found = 0;
    double totalMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = hour.manager->cluster(hour.prepared);
        // The clock is read before result is destroyed, so freeing the segments doesn't count
        // towards the ratio.
        totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        segments = result.segments.size();
        found = result.speakerDatabase ? result.speakerDatabase->size() : 0;
        benchmark::DoNotOptimize(segments);
    }
    // The lower bound of 1 prevents a division by zero. With 900 ms over 3 iterations and numpyMs
    // at 600, oursMs is 300 and the ratio 0.5; below 1 means cluster was faster.
    const double oursMs = totalMs / double(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["numpyMs"] = hour.numpyMs;
    state.counters["ratio"] = oursMs / hour.numpyMs;
    state.counters["segments"] = double(segments);
    state.counters["speakers"] = double(found);
}
// Three iterations, matching the three timed passes of the script.
BENCHMARK(ClusterOneHour)->Unit(benchmark::kMillisecond)->Iterations(3);

// The rows arrive already normalised, so only linkage sits between the two clock reads. The
// smallest of five times is printed in milliseconds.
constexpr const char* scipyLinkageSource = R"PY(
import sys, time
import numpy as np
from scipy.cluster.hierarchy import linkage
U = np.fromfile(sys.argv[1], dtype=np.float64).reshape(-1, 256)
best = 1e9
for _ in range(5):
    start = time.perf_counter(); linkage(U, 'centroid'); best = min(best, time.perf_counter() - start)
print(best * 1000)
)PY";

// n unit rows of 256 values around six speakers, as the hour's embeddings.
std::vector<double> unitEmbeddings(std::size_t n) {
    // The generator restarts on each call, so the six means are the same for every n and the rows
    // for 500 are the first 500 of those for 1000.
    std::mt19937 random(9);
    std::normal_distribution<double> normal(0, 1);
    std::vector<std::vector<double>> means(speakers, std::vector<double>(256));
    for (auto& mean : means)
        for (auto& value : mean) value = normal(random);
    std::vector<double> rows;
    for (std::size_t i = 0; i < n; ++i) {
        // A copy, because the noise is added in place and the mean must stay intact for later
        // rows.
        std::vector<double> row = means[random() % speakers];
        double squares = 0;
        for (auto& value : row) {
            value += 0.3 * normal(random);
            squares += value * value;
        }
        for (auto& value : row) rows.push_back(value / std::sqrt(squares));
    }
    return rows;
}

void CentroidLinkage(benchmark::State& state) {
    const auto n = std::size_t(state.range(0));
    const auto rows = unitEmbeddings(n);
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "rows.f64", std::string(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(double)));
    // Linking n rows takes n - 1 merges of four values each: 1996 doubles for n = 500. The buffer
    // is reused by every run.
    std::vector<double> output(4 * (n - 1));
    // Times five runs over the same rows and returns the fastest in milliseconds; a non-zero
    // status throws, so a failed run can't pass as a fast one.
    const auto ours = [&] {
        double best = 1e9;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            if (fastcluster_compute_centroid_linkage(rows.data(), n, 256, output.data(), output.size()) != 0) throw std::runtime_error("linkage failed");
            best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        return best;
    };
    double oursMs = 1e9, scipyMs = 1e9;
    for (auto _ : state) {
        // Runs of ours come before and after scipy's, so a machine that speeds up or slows down
        // meanwhile favours neither side as much. The minimum is kept across both batches.
        oursMs = std::min(oursMs, ours());
        const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", scipyLinkageSource, (folder / "rows.f64").string()});
        if (result.status != 0) throw std::runtime_error(result.error);
        scipyMs = std::min(scipyMs, std::stod(result.output));
        oursMs = std::min(oursMs, ours());
    }
    state.counters["oursMs"] = oursMs;
    state.counters["scipyMs"] = scipyMs;
    state.counters["ratio"] = oursMs / scipyMs;
}
// One iteration is enough as the repeats happen inside it. The benchmark's own time column also
// includes the Python process, so the comparison is in the counters.
BENCHMARK(CentroidLinkage)->Arg(500)->Arg(1000)->Arg(2000)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
