// What a PocketTTS session pays before each chunk of a 24-layer pack at production size (512
// positions, 16 heads of 64): the IO placement clones the voice's key-value cache snapshot (24
// layers of [2, 1, 512, 16, 64] float32, 96 MiB), the stateful placement restores the voice into
// 48 half-precision state buffers of [1, 512, 16, 64] (48 MiB). Each is timed in the same
// iteration as memcpy of the same bytes between buffers already written. Counters: milliseconds
// of each and their ratio.

#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include <fmt/format.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-kv-cache.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-state-engine.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("memcpy of the same bytes in the same iteration",
                                              "mean over 30 iterations",
                                              "1");

using namespace sonavel;
using Clock = std::chrono::steady_clock;

const PocketTtsCacheGeometry geometry = PocketTtsCacheGeometry::production(PocketTtsLanguage::german24L);
const auto layers = geometry.layers;
const auto bufferValues = static_cast<std::size_t>(geometry.positions * geometry.heads * geometry.headDim);
constexpr std::int64_t voicePositions = 200;  // a built-in voice's conditioning

double millisecondsSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// A copy of the same bytes as the chunk start, between blocks written before.
struct CopyPeer {
    std::vector<std::vector<char>> sources, targets;
    double ms = 0;

    CopyPeer(std::size_t blocks, std::size_t bytes) : sources(blocks, std::vector<char>(bytes, 1)), targets(blocks, std::vector<char>(bytes, 2)) {}

    void run() {
        const auto start = Clock::now();
        for (std::size_t b = 0; b < sources.size(); ++b) std::memcpy(targets[b].data(), sources[b].data(), sources[b].size());
        benchmark::ClobberMemory();
        ms += millisecondsSince(start);
    }
};

void report(benchmark::State& state, double chunkMs, const CopyPeer& peer, double bytes) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["chunk_start_ms"] = chunkMs / iterations;
    state.counters["memcpy_ms"] = peer.ms / iterations;
    state.counters["over_memcpy"] = chunkMs / peer.ms;
    state.counters["MiB"] = bytes / (1 << 20);
}

// The IO session's chunk start: cloneKVCacheState of the voice snapshot.
void SnapshotClone(benchmark::State& state) {
    PocketTtsVoiceCacheSnapshot voice;
    voice.cacheSeqLen = voicePositions;
    const auto width = static_cast<std::size_t>(geometry.heads * geometry.headDim);
    for (std::int64_t layer = 0; layer < layers; ++layer)
        voice.layers.push_back({std::vector<float>(2 * voicePositions * width, 0.25f), voicePositions});
    const auto snapshot = PocketTtsSynthesizer::kvCacheStateFromSnapshot(voice, layers, false, geometry);
    const std::size_t cacheBytes = snapshot.caches.front()->count() * sizeof(float);
    CopyPeer peer(snapshot.caches.size(), cacheBytes);
    double chunkMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto copy = PocketTtsSynthesizer::cloneKVCacheState(snapshot);
        benchmark::DoNotOptimize(copy.caches.data());
        chunkMs += millisecondsSince(start);
        peer.run();
    }
    report(state, chunkMs, peer, static_cast<double>(cacheBytes * snapshot.caches.size()));
}
BENCHMARK(SnapshotClone)->Unit(benchmark::kMillisecond)->Iterations(30);

// The stateful session's chunk start: a full restore of the voice's half-precision snapshot.
void StatefulRestore(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    platform::BuiltInModel model;
    const platform::MultiArray::Shape shape = {1, static_cast<std::size_t>(geometry.positions), static_cast<std::size_t>(geometry.heads),
                                               static_cast<std::size_t>(geometry.headDim)};
    for (std::int64_t layer = 0; layer < layers; ++layer)
        for (const char* name : {"k_cache", "v_cache"})
            model.state[fmt::format("{}{}", name, layer)] = {.shape = shape, .dataType = platform::MultiArrayDataType::float16};
    const auto idle = [](const platform::FeatureProvider&, platform::ModelState*) { return platform::BuiltInModel::Outputs{}; };
    model.functions["prefill"] = {.run = idle};
    model.functions["generate"] = {.run = idle};
    model.defaultFunction = "generate";
    platform::registerBuiltInModel("bench-pocket-state", std::move(model));
    const auto bundle = folder / "pocket_state.mlmodelc";
    platform::writeBuiltInModelBundle(bundle, "bench-pocket-state");
    PocketTtsStateEngine engine({platform::Model::load(bundle, {.functionName = "prefill"}), platform::Model::load(bundle, {.functionName = "generate"})},
                                layers, geometry);
    platform::unregisterBuiltInModel("bench-pocket-state");

    PocketTtsStateEngine::Fp16Snapshot snapshot;
    snapshot.kBuffers.assign(static_cast<std::size_t>(layers), std::vector<std::uint16_t>(bufferValues, 0x3400));
    snapshot.vBuffers.assign(static_cast<std::size_t>(layers), std::vector<std::uint16_t>(bufferValues, 0x3800));
    snapshot.position = voicePositions;
    const std::size_t bufferBytes = bufferValues * sizeof(std::uint16_t);
    CopyPeer peer(2 * static_cast<std::size_t>(layers), bufferBytes);
    engine.reset(snapshot);  // the state's pages are written once, as by the session's first chunk
    double chunkMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        engine.reset(snapshot);
        chunkMs += millisecondsSince(start);
        peer.run();
    }
    report(state, chunkMs, peer, static_cast<double>(bufferBytes) * 2 * static_cast<double>(layers));
}
BENCHMARK(StatefulRestore)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
