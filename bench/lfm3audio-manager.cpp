// Host overhead of the LFM3-Audio manager on instant synthetic models: the wall time per
// live chunk and per speech frame, against a bare loop that makes the same model calls
// (the same functions, as many times, with inputs made once) in the same run. Counters:
// microseconds per chunk and per frame of each, and their ratios (manager / bare loop), after
// one untimed round of both; then, per speech frame, the host parts that are arithmetic of
// their own (the Gumbel draw, the codebook embedding, the codec head's six rows) timed alone.

#include <chrono>
#include <tuple>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/ml/float16.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-arrays.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-manager.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-test-models.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-depth.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-spectral-head.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-speech-models.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-speech-test-models.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("the same model calls in a bare loop (bare*)",
                                              "mean over 3 iterations after one untimed warm-up of each",
                                              "2: the speech loop and its codec task (taking turns when pinned to one processor)");

namespace fs = std::filesystem;
namespace names = sonavel::ModelNames::LFM3Audio;
using Clock = std::chrono::steady_clock;
using Candidates = std::vector<std::pair<std::int64_t, float>>;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One prediction of a model with zero inputs and its own backings (and a state when it
// keeps one), as the bare loop replays it.
struct Replay {
    explicit Replay(platform::Model loaded)
        : model(std::move(loaded)), inputs(sonavel::LFM3AudioArrays::zeroInputs(model.modelDescription())) {
        options.outputBackings = sonavel::LFM3AudioArrays::outputBackings(model.modelDescription());
        if (model.isStateful()) state = model.makeState();
    }
    void run() {
        if (state) {
            model.prediction(inputs, *state, options);
        } else {
            model.prediction(inputs, options);
        }
    }
    platform::Model model;
    sonavel::LFM3AudioInputs inputs;
    platform::PredictionOptions options;
    std::shared_ptr<platform::ModelState> state;
};

void managerOverhead(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    const fs::path bundle = folder / "lfm3-audio-2b";
    sonavel::testing::LFM3AudioModelRegistry registry;
    auto recorder = std::make_shared<sonavel::testing::LFM3AudioRecorder>();
    auto speech = std::make_shared<sonavel::testing::LFM3AudioSpeechRecorder>();
    sonavel::testing::LFM3AudioBundleOptions options;
    options.config = sonavel::testing::managerPackConfig();
    options.vocab = 125040;
    for (std::int64_t id = 0; id < 300; ++id) options.embeddedIds.push_back(id);
    options.embeddedIds.push_back(125014);
    // Each chunk's audio answers one letter and the letter ends the chunk; speech frames
    // never end.
    options.script = [](std::int64_t id) -> Candidates { return {{id >= 1000 && id < 100000 ? 97 : 125014, 1}}; };
    options.depthScript = [](const std::vector<float>&) {
        std::vector<float> logits(24204, 0.0f);
        for (std::size_t c = 0; c < 12; ++c) logits[c * 2017 + 2016] = -60;
        return logits;
    };
    options.speechRecorder = speech;
    sonavel::testing::writeSyntheticBundle(bundle, registry, recorder, options);
    recorder->rowsOnly = true;
    sonavel::LFM3AudioManager manager(
        sonavel::LFM3AudioModels::load(bundle, sonavel::LFM3AudioBackend::coreML, std::nullopt, true, {}, [] { return std::nullopt; }));

    constexpr int chunks = 30, frames = 50;
    const std::vector<float> audio(std::size_t(chunks) * 96 * 160, 0.01f);
    double liveSeconds = 0, speechSeconds = 0, bareLiveSeconds = 0, bareSpeechSeconds = 0;
    // One round untimed first: the tables' pages mapped, the caches warm, as in a session
    // that has spoken before.
    std::map<std::string, Replay> replays;
    const auto round = [&](bool timed) {
        const double before[4] = {liveSeconds, speechSeconds, bareLiveSeconds, bareSpeechSeconds};
        recorder->clear();
        manager.startLiveTranscription();
        auto start = Clock::now();
        manager.appendLiveAudio(audio);
        liveSeconds += seconds(start);
        manager.cancelLiveTranscription();
        const auto stageCalls = recorder->stageCalls;
        const auto headCalls = recorder->headIds.size();
        const auto encoderCalls = recorder->encoderCalls.size();

        speech->codecCalls.clear();
        speech->passSlots.clear();
        recorder->clear();
        start = Clock::now();
        manager.synthesize("Hi.", sonavel::LFM3AudioVoice::female, "English", 1, frames);
        speechSeconds += seconds(start);
        const auto speechStageCalls = recorder->stageCalls;
        const auto passes = speech->passSlots.size();
        std::vector<std::size_t> codecSizes;
        for (const auto& call : speech->codecCalls) codecSizes.push_back(call.frames);

        // The same calls, bare (the models loaded in the untimed round).
        const auto replay = [&](const std::string& key, const fs::path& file, const std::optional<std::string>& function) -> Replay& {
            auto found = replays.find(key);
            if (found == replays.end()) {
                found = replays.emplace(key, Replay(platform::Model::load(file, {.functionName = function}))).first;
            }
            return found->second;
        };
        const auto stageFile = [&](std::size_t stage) { return bundle / names::compiledModelFile(names::backboneStages[stage]); };
        const auto runStages = [&](const std::vector<sonavel::testing::LFM3AudioRecorder::StageCall>& calls) {
            for (const auto& call : calls) replay(std::to_string(call.stage) + call.function, stageFile(call.stage), call.function).run();
        };
        start = Clock::now();
        for (std::size_t i = 0; i < encoderCalls; ++i) replay("n12", bundle / names::compiledModelFile(names::encoder), "n12").run();
        runStages(stageCalls);
        for (std::size_t i = 0; i < headCalls; ++i) replay("head", bundle / names::compiledModelFile(names::head), std::nullopt).run();
        bareLiveSeconds += seconds(start);
        start = Clock::now();
        for (std::size_t i = 0; i < passes / 3; ++i) {
            replay("depth_in", bundle / names::compiledModelFile(names::depthDecoder), "depth_in").run();
            for (int p = 0; p < 3; ++p) replay("depth_pass", bundle / names::compiledModelFile(names::depthDecoder), "depth_pass").run();
        }
        runStages(speechStageCalls);
        for (auto size : codecSizes) {
            const std::string function = "f" + std::to_string(size);
            replay(function, bundle / names::compiledModelFile(names::codec), function).run();
        }
        bareSpeechSeconds += seconds(start);
        if (!timed) std::tie(liveSeconds, speechSeconds, bareLiveSeconds, bareSpeechSeconds) = std::tuple(before[0], before[1], before[2], before[3]);
    };
    round(false);
    for (auto _ : state) round(true);
    // What a speech frame's host time goes to, each part alone on the same bundle's tables:
    // the frame's Gumbel draw, its codebook embedding, and the codec head's six rows (the
    // linear layer and inverse FFTs of 80 ms of audio).
    constexpr int partFrames = 200;
    sonavel::LFM3AudioRandom random(7);
    std::vector<float> scratch;
    auto start = Clock::now();
    for (int f = 0; f < partFrames; ++f) benchmark::DoNotOptimize(sonavel::LFM3AudioDepthFrame::draw(random, scratch).noise.data());
    const double drawSeconds = seconds(start);
    const sonavel::LFM3AudioCodebookEmbedding codebook{
        sonavel::LFM3AudioTables::mapped(bundle / names::codebookFile, sonavel::LFM3AudioSpeechModels::codebookBytes)};
    sonavel::LFM3AudioFrame codes{};
    for (int f = 0; f < partFrames; ++f) benchmark::DoNotOptimize(codebook.embed(codes).data());  // pages mapped
    start = Clock::now();
    for (int f = 0; f < partFrames; ++f) {
        for (std::size_t c = 0; c < codes.size(); ++c) codes[c] = std::int32_t((f * 7 + int(c) * 13) % 64);
        benchmark::DoNotOptimize(codebook.embed(codes).data());
    }
    const double embedSeconds = seconds(start);
    sonavel::LFM3AudioSpectralHead head(std::make_shared<const sonavel::LFM3AudioCodecHead>(sonavel::LFM3AudioCodecHead::load(bundle / names::codecHeadFile)), 6);
    const std::vector<std::uint16_t> hidden(6 * 512, platform::float16FromFloat(0.01f));
    start = Clock::now();
    for (int f = 0; f < partFrames; ++f) benchmark::DoNotOptimize(head.synthesisFrames(hidden.data(), 6));
    const double headSeconds = seconds(start);
    state.counters["drawUsPerFrame"] = drawSeconds * 1e6 / partFrames;
    state.counters["embedUsPerFrame"] = embedSeconds * 1e6 / partFrames;
    state.counters["codecHeadUsPerFrame"] = headSeconds * 1e6 / partFrames;

    const double runs = double(state.iterations());
    state.counters["liveUsPerChunk"] = liveSeconds * 1e6 / runs / chunks;
    state.counters["bareUsPerChunk"] = bareLiveSeconds * 1e6 / runs / chunks;
    state.counters["liveOverBare"] = liveSeconds / bareLiveSeconds;
    state.counters["speechUsPerFrame"] = speechSeconds * 1e6 / runs / frames;
    state.counters["bareUsPerFrame"] = bareSpeechSeconds * 1e6 / runs / frames;
    state.counters["speechOverBare"] = speechSeconds / bareSpeechSeconds;
}

BENCHMARK(managerOverhead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
