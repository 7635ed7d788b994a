// One 15 s window through the offline TDT recogniser's whole pipeline (array cache,
// preprocessor, encoder choice, greedy decoding, token timings) on synthetic models that
// cost nothing and hand back prepared outputs, against a bare loop making the same
// model calls with the same inputs. Both report the realtime multiple (audio seconds per
// second of work); their ratio is what the pipeline itself costs.
//
// Beside it, one stream of 10 minutes through the sliding-window recogniser (on the same
// prepared TDT models) and through each of the eleven catalogue variants (on the tests'
// scripted models, which do next to nothing): the realtime multiple of a stream, that is
// what mel features, windowing, decoding loops and text cost per second of audio.
//
//   build/bin/bench-offline-tdt-window

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/sliding-window/sliding-window-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/eou/streaming-eou-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/streaming-model-variant.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/asr/parakeet/unified/streaming-unified-asr-manager.hpp"
#include "sonavel/asr/parakeet/unified/unified-asr-manager.hpp"
#include "sonavel/asr/streaming/eou-test-models.hpp"
#include "sonavel/asr/unified/unified-test-models.hpp"
#include "support/scripted-transducer.hpp"
#include "support/support.hpp"

namespace {

// The variable exists so that the call runs during static initialisation, before the main function
// that BENCHMARK_MAIN defines.
const int described = benchreport::describe("the same model calls in a bare loop (BareCalls); the streams have none (realtime multiple)",
                                              "mean time per iteration over Google Benchmark's automatic iteration count; one pass for the streams",
                                              "1");

using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;
using sonavel::AsrModelVersion;

constexpr double windowSeconds = 15.0;
// Must agree with the prepared arrays: the encoder output is this many frames wide and
// encoderLength reports the same number, so the whole window counts as valid.
constexpr std::size_t encoderFrames = 188;
constexpr int tokenEvery = 3;  // a token every third frame: 62 tokens in the window

// Sets each element through its flat index, whatever the shape. Values pass as double, which holds
// the token ids 0 to 8192 exactly.
std::shared_ptr<MultiArray> filled(MultiArray::Shape shape, MultiArrayDataType type, double value) {
    auto array = MultiArray::make(std::move(shape), type);
    for (std::size_t i = 0; i < array->count(); ++i) array->setValue(i, value);
    return array;
}

// Running totals that are not reset between benchmarks, so a reader has to take differences. Being
// atomic, they stay right whichever thread runs a prediction.
struct Calls {
    std::atomic<int> decoder{0};
    std::atomic<int> joint{0};
};

// Prepared outputs: the mel, the encoder output (element 0 of frame f is its token, or -1),
// one projection per token, and the joint's scalars.
struct Prepared {
    std::shared_ptr<MultiArray> mel = filled({1, 128, 1501}, MultiArrayDataType::float32, 0.1);
    std::shared_ptr<MultiArray> melLength = filled({1}, MultiArrayDataType::int32, 1501);
    std::shared_ptr<MultiArray> encoder = MultiArray::make({1, 1024, encoderFrames}, MultiArrayDataType::float32);
    std::shared_ptr<MultiArray> encoderLength = filled({1}, MultiArrayDataType::int32, double(encoderFrames));
    // Handed out as both h_out and c_out for any token, so the decoder model has no memory: its
    // answer depends on the fed token alone.
    std::shared_ptr<MultiArray> state = filled({2, 1, 640}, MultiArrayDataType::float32, 0.0);
    std::vector<std::shared_ptr<MultiArray>> projections;  // by token id, 0 to 8192
    // Returned as the joint's duration on each call, with or without a token.
    std::shared_ptr<MultiArray> one = filled({1, 1, 1}, MultiArrayDataType::int32, 1);
    std::shared_ptr<MultiArray> probability = filled({1, 1, 1}, MultiArrayDataType::float32, 0.9);
    std::vector<std::shared_ptr<MultiArray>> tokens;  // token_id arrays by id
    Calls calls;

    Prepared() {
        // The flat index f is frame f of channel 0, the one value per frame that the joint looks
        // at. Frame 6 holds 6.0 and is token 6; frames 7 and 8 hold -1 and are silent.
        for (std::size_t f = 0; f < encoderFrames; ++f) encoder->setValue(f, f % tokenEvery == 0 ? double(f) : -1.0);
        // The range includes 8192, one past the last vocabulary id, because the joint answers with
        // it when there is no token and the decoder can be fed it.
        for (int id = 0; id <= 8192; ++id) {
            projections.push_back(filled({1, 640, 1}, MultiArrayDataType::float32, double(id)));
            tokens.push_back(filled({1, 1, 1}, MultiArrayDataType::int32, double(id)));
        }
    }
};

// Built on first use. Fixture::make calls this while the fixture is still under construction, so
// this instance is finished first and destroyed last, and the model closures' references into it
// stay valid.
Prepared& prepared() {
    static Prepared instance;
    return instance;
}

BuiltInModel model(BuiltInModel::Run run) {
    BuiltInModel built;
    built.functions["main"].run = std::move(run);
    return built;
}

// The folder must be declared before models: members initialise in order, and make() writes the
// bundles into the folder.
struct Fixture {
    testsupport::TemporaryFolder folder;
    sonavel::AsrModels models = make();

    sonavel::AsrModels make() {
        auto& p = prepared();
        platform::registerBuiltInModel("bench-preprocessor", model([&p](const FeatureProvider&, platform::ModelState*) {
                                           return BuiltInModel::Outputs{{"mel", p.mel}, {"mel_length", p.melLength}};
                                       }));
        BuiltInModel encoder = model([&p](const FeatureProvider&, platform::ModelState*) {
            return BuiltInModel::Outputs{{"encoder", p.encoder}, {"encoder_length", p.encoderLength}};
        });
        // Of the four models only the encoder declares an input shape. It equals the shape of the
        // prepared mel, so change the two together.
        encoder.functions["main"].inputs["mel"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 128, 1501})};
        platform::registerBuiltInModel("bench-encoder", std::move(encoder));
        // The fed token indexes projections directly and has to lie in 0 to 8192. Its projection
        // carries the id as its value, which is how the joint later learns what was fed last.
        platform::registerBuiltInModel("bench-decoder", model([&p](const FeatureProvider& inputs, platform::ModelState*) {
                                           ++p.calls.decoder;
                                           const int token = inputs.requiredFeature("targets")->data<std::int32_t>()[0];
                                           return BuiltInModel::Outputs{{"decoder", p.projections[std::size_t(token)]},
                                                                        {"h_out", p.state}, {"c_out", p.state}};
                                       }));
        // Emits the frame's token unless it was the last one fed. With 3 fed, frame 6 gives token
        // 6; asked again after 6 was fed, it gives 8192, so a frame cannot emit without end. The
        // comparison is exact, since float32 represents these small integers without rounding.
        platform::registerBuiltInModel("bench-joint", model([&p](const FeatureProvider& inputs, platform::ModelState*) {
                                           ++p.calls.joint;
                                           const float frame = inputs.requiredFeature("encoder_step")->data<float>()[0];
                                           const float fed = inputs.requiredFeature("decoder_step")->data<float>()[0];
                                           const bool emit = frame >= 0 && frame != fed;
                                           return BuiltInModel::Outputs{{"token_id", p.tokens[emit ? std::size_t(frame) : 8192]},
                                                                        {"token_prob", p.probability},
                                                                        {"duration", p.one}};
                                       }));
        for (const auto& [name, file] : {std::pair{"bench-preprocessor", "Preprocessor.mlmodelc"}, std::pair{"bench-encoder", "Encoder.mlmodelc"},
                                         std::pair{"bench-decoder", "Decoder.mlmodelc"}, std::pair{"bench-joint", "JointDecisionv3.mlmodelc"}}) {
            platform::writeBuiltInModelBundle(folder / file, name);
        }
        const auto load = [&](const char* file) { return platform::Model::load(folder / file); };
        sonavel::TokenVocabulary vocabulary;
        // U+2581 is SentencePiece's mark for the start of a word, so each token is a word of its
        // own: id 6 reads as w6. Id 8192 gets no entry, as it stands for no token.
        for (int id = 0; id < 8192; ++id) vocabulary[id] = "\u2581w" + std::to_string(id);
        // The models are passed by position, with the encoder ahead of the preprocessor, which is
        // not the order in which they run.
        return sonavel::AsrModels{load("Encoder.mlmodelc"), load("Preprocessor.mlmodelc"), load("Decoder.mlmodelc"),
                                  load("JointDecisionv3.mlmodelc"), std::nullopt, {}, sonavel::AsrModels::defaultConfiguration(),
                                  std::move(vocabulary), AsrModelVersion::v3};
    }
};

// Loads the models once, on first use, and shares them between the benchmarks on the TDT models.
// Pipeline, BareCalls and SlidingWindowStream reach it before their timed part.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Calls one pass makes, counted on the first pass.
std::pair<int, int> callsPerWindow = {0, 0};

void Pipeline(benchmark::State& state) {
    const sonavel::AsrManager manager({}, fixture().models);
    const std::vector<float> samples(240000, 0.01f);
    // Google Benchmark may call this function several times with growing iteration counts while
    // the totals keep rising, so the count starts from what stands here and not from zero.
    int decoderBefore = prepared().calls.decoder;
    int jointBefore = prepared().calls.joint;
    std::size_t tokens = 0;
    for (auto _ : state) {
        // A fresh state for each pass. A state carried over would begin the next window with the
        // last token already fed, and the first pass's call counts would no longer stand for the
        // others.
        sonavel::TdtDecoderState decoderState(2);
        const auto result = manager.executeMLInferenceWithTimings(samples, std::nullopt, std::nullopt, decoderState, {});
        const auto& h = result.hypothesis;
        const auto timings = manager.createTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
        tokens = timings.size();
        benchmark::DoNotOptimize(timings.data());
        // Taken after exactly one pass and then kept, so later passes and later calls of this
        // function leave it alone. BareCalls replays these numbers.
        if (callsPerWindow.first == 0) {
            callsPerWindow = {prepared().calls.decoder - decoderBefore, prepared().calls.joint - jointBefore};
        }
    }
    // This kind of counter is multiplied by the iterations and divided by the measured time: 100
    // windows in 0.5 s give 15 * 100 / 0.5 = 3000 times realtime.
    state.counters["realtime"] = benchmark::Counter(windowSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["tokens"] = double(tokens);
    state.counters["decoder_calls"] = callsPerWindow.first;
    state.counters["joint_calls"] = callsPerWindow.second;
}
BENCHMARK(Pipeline)->Unit(benchmark::kMillisecond);

// The same model calls with prepared inputs and nothing around them.
void BareCalls(benchmark::State& state) {
    // Pipeline is registered first and fills the counts in a full run, but a filter that picks
    // only this benchmark leaves them at zero. The decoder and joint loops would then be empty and
    // the baseline far too cheap.
    if (callsPerWindow.first == 0) {
        state.SkipWithError("run Pipeline first");
        return;
    }
    const auto& models = fixture().models;
    // All inputs are built before the loop, so the timed part holds predictions and no array
    // filling. The audio has the same length and value as in Pipeline.
    const platform::DictionaryFeatureProvider audio({{"audio_signal", filled({1, 240000}, MultiArrayDataType::float32, 0.01)},
                                                     {"audio_length", filled({1}, MultiArrayDataType::int32, 240000)}});
    const platform::DictionaryFeatureProvider mel({{"mel", prepared().mel}, {"mel_length", prepared().melLength}});
    // One fixed token serves for all decoder calls, because the model does the same lookup
    // whichever token it is fed.
    const platform::DictionaryFeatureProvider step({{"targets", filled({1, 1}, MultiArrayDataType::int32, 8192)},
                                                    {"target_length", filled({1}, MultiArrayDataType::int32, 1)},
                                                    {"h_in", prepared().state}, {"c_in", prepared().state}});
    // An encoder value of -1 makes the joint answer 8192 each time. That costs the same as a real
    // token, as both are a lookup in the prepared arrays.
    const platform::DictionaryFeatureProvider joint({{"encoder_step", filled({1, 1024, 1}, MultiArrayDataType::float32, -1)},
                                                     {"decoder_step", filled({1, 640, 1}, MultiArrayDataType::float32, 0)}});
    for (auto _ : state) {
        benchmark::DoNotOptimize(models.preprocessor.prediction(audio));
        benchmark::DoNotOptimize(models.encoder->prediction(mel));
        // The calls run grouped by model, not interleaved as in decoding; only their number
        // matches a pipeline pass.
        for (int i = 0; i < callsPerWindow.first; ++i) benchmark::DoNotOptimize(models.decoder.prediction(step));
        for (int i = 0; i < callsPerWindow.second; ++i) benchmark::DoNotOptimize(models.joint.prediction(joint));
    }
    state.counters["realtime"] = benchmark::Counter(windowSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BareCalls)->Unit(benchmark::kMillisecond);

constexpr std::int64_t streamSeconds = 600;
constexpr std::size_t streamBlock = 8000;  // half a second, as a capture callback hands it over

// A tone of about 440 Hz (0.173 * 16000 / 2π), made once and kept. The phase is computed in
// double: near the end it reaches 1.66 million, where neighbouring floats lie 0.125 rad apart and
// the sine would turn rough. Callers fetch it before starting their clock.
const std::vector<float>& tenMinutes() {
    static const std::vector<float> audio = [] {
        std::vector<float> samples(std::size_t(streamSeconds * 16000));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * float(std::sin(0.173 * double(i)));
        return samples;
    }();
    return audio;
}

// Allocates and fills a new buffer for each block. Both streams call it inside their timed span,
// so this copy is part of the reported cost.
platform::AudioBuffer streamBuffer(std::span<const float> samples) {
    auto buffer = *platform::AudioBuffer::make(*platform::AudioFormat::monoFloat32(16000), std::uint32_t(samples.size()));
    buffer.setFrameLength(std::uint32_t(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.channelData<float>(0));
    return buffer;
}

// Takes seconds from the caller's own clock, since the benchmark's timer also covers loading the
// models. A stream done in 3 s reports 600 / 3 = 200. The counters are overwritten on each pass,
// which fits the single iteration the streams are registered with.
void reportStream(benchmark::State& state, double seconds, std::size_t textBytes) {
    state.counters["realtime"] = double(streamSeconds) / seconds;
    state.counters["text_bytes"] = double(textBytes);
}

void SlidingWindowStream(benchmark::State& state) {
    for (auto _ : state) {
        sonavel::SlidingWindowAsrManager manager;
        manager.loadModels(fixture().models);
        manager.startStreaming();
        const auto& audio = tenMinutes();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < audio.size(); at += streamBlock) {
            manager.streamAudio(streamBuffer(std::span(audio).subspan(at, std::min(streamBlock, audio.size() - at))));
        }
        // finish() belongs to the timed span, so work left over after the last block is counted
        // too.
        const auto text = manager.finish();
        reportStream(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), text.size());
    }
}
BENCHMARK(SlidingWindowStream)->Iterations(1)->Unit(benchmark::kSecond);

// A token every third encoder frame of the stream, five tokens in turn: the pattern repeats
// only after 1.2 s, beyond the offline merger's match tolerance, so seams align on time.
std::map<std::int64_t, std::vector<std::int64_t>> everyThirdFrame(std::int64_t frames) {
    std::map<std::int64_t, std::vector<std::int64_t>> script;
    // Frames 0, 3, 6, 9 and 12 carry tokens 0 to 4, and frame 15 starts again with 0. Frames
    // without an entry have no token.
    for (std::int64_t frame = 0; frame < frames; frame += 3) script[frame] = {(frame / 3) % 5};
    return script;
}

// The scripted models of the variant's family, written into a folder for the one load.
struct VariantModels {
    // Declared first, so it exists before the models write into it and is removed after they are
    // gone. Of the three optionals below, the constructor fills exactly one.
    testsupport::TemporaryFolder folder;
    std::optional<sonavel::eoutests::EouTestModels> eou;
    std::optional<testsupport::ScriptedTransducer> nemotron;
    std::optional<sonavel::unifiedtests::UnifiedTestModels> unified;
    // The unified models hear their script only where the audio has a tone in the frame.
    std::vector<float> unifiedAudio;

    explicit VariantModels(sonavel::StreamingModelVariant variant) {
        const std::int64_t totalSamples = streamSeconds * 16000;
        // The variant's family is found by asking for its chunk size: EOU first, then Nemotron,
        // and whatever answers to neither is treated as unified.
        if (auto size = sonavel::eouChunkSize(variant)) {
            eou.emplace(folder.path(), sonavel::geometry(*size).validOutputLen, everyThirdFrame(streamSeconds * 25));
            eou->calls().handsCachesBack = true;
        } else if (auto chunk = sonavel::nemotronChunkSize(variant)) {
            std::vector<testsupport::ScriptedToken> script;
            // Frames are multiples of 3, so frame % 7 is zero only at 0, 21, 42 and so on: one
            // token in seven is 6 and the six between are 0.
            for (std::int64_t frame = 0; frame < streamSeconds * 25; frame += 3) script.push_back({frame, frame % 7 == 0 ? 6 : 0});
            nemotron.emplace(folder.path(), testsupport::ScriptedTransducerOptions{
                                                .chunkMelFrames = sonavel::rawValue(*chunk) / 10,  // mel frames of 10 ms
                                                .melFeatures = 128,
                                                .encoderProjection = false,
                                                .script = std::move(script),
                                                .promptInput = false,
                                                .encoderBundle = "encoder/encoder_int8.mlmodelc"});
        } else {
            // A variant without a streaming configuration falls back to this fixed one; the test
            // below uses the same condition to choose how windows are laid out.
            const auto config = sonavel::unifiedConfig(variant).value_or(sonavel::UnifiedConfig::parakeetEnglish(13, 13));
            unified.emplace(folder.path(), config);
            unified->state().script = everyThirdFrame(totalSamples / config.frameSamples);
            // Made from the very script given to the models and over the same number of frames, so
            // that tones and tokens fall on the same frames.
            unifiedAudio = sonavel::unifiedtests::scriptedAudio(unified->state().script, totalSamples / config.frameSamples);
            if (sonavel::unifiedConfig(variant)) {
                unified->state().windowStartFrames = sonavel::unifiedtests::plannedStartFrames(config, totalSamples);
            } else {
                for (auto start : sonavel::UnifiedBatchLayout{config}.chunkStarts(totalSamples)) {
                    // Chunk starts come in samples and the script counts in frames. If a frame
                    // were 1280 samples, a chunk starting at 25600 would be entered as frame 20.
                    unified->state().windowStartFrames.push_back(start / config.frameSamples);
                }
            }
        }
    }
};

// Each pointer cast yields null when the manager is of another class, and the next is tried. The
// last is a reference cast, which throws std::bad_cast for an unknown class, so a new manager
// class needs its own line before it.
void loadFromFolder(sonavel::StreamingAsrManager& manager, const std::filesystem::path& folder) {
    if (auto* eou = dynamic_cast<sonavel::StreamingEouAsrManager*>(&manager)) return eou->loadModels(folder);
    if (auto* nemotron = dynamic_cast<sonavel::StreamingNemotronAsrManager*>(&manager)) return nemotron->loadModels(folder);
    if (auto* unified = dynamic_cast<sonavel::StreamingUnifiedAsrManager*>(&manager)) return unified->loadModels(folder);
    dynamic_cast<sonavel::UnifiedAsrManager&>(manager).loadModels(folder);
}

void CatalogueVariantStream(benchmark::State& state, sonavel::StreamingModelVariant variant) {
    for (auto _ : state) {
        // Declared before the manager, so the folder and the scripted models outlive it. Writing
        // and loading them stays outside the clock started below.
        VariantModels models(variant);
        const auto manager = sonavel::createManager(variant);
        loadFromFolder(*manager, models.folder.path());
        const auto& audio = models.unified ? models.unifiedAudio : tenMinutes();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < audio.size(); at += streamBlock) {
            manager->appendAudio(streamBuffer(std::span(audio).subspan(at, std::min(streamBlock, audio.size() - at))));
            // Processing follows each half-second block, so decoding is spread over the stream as
            // in live use and not left to finish().
            manager->processBufferedAudio();
        }
        const auto text = manager->finish();
        reportStream(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), text.size());
    }
}

// The argument is used twice, as the case's name in the report and as the enumerator, so a
// misspelt variant fails to compile.
#define QUILLBAY_VARIANT_STREAM(variant)                                                                  \
    BENCHMARK_CAPTURE(CatalogueVariantStream, variant, sonavel::StreamingModelVariant::variant)->Iterations(1) \
        ->Unit(benchmark::kSecond)
QUILLBAY_VARIANT_STREAM(parakeetEou160ms);
QUILLBAY_VARIANT_STREAM(parakeetEou320ms);
QUILLBAY_VARIANT_STREAM(parakeetEou1280ms);
QUILLBAY_VARIANT_STREAM(nemotron2240ms);
QUILLBAY_VARIANT_STREAM(nemotron1120ms);
QUILLBAY_VARIANT_STREAM(nemotron560ms);
QUILLBAY_VARIANT_STREAM(parakeetUnified2080ms);
QUILLBAY_VARIANT_STREAM(parakeetUnified1120ms);
QUILLBAY_VARIANT_STREAM(parakeetUnified320ms);
QUILLBAY_VARIANT_STREAM(parakeetUnified640ms);
QUILLBAY_VARIANT_STREAM(parakeetUnifiedOffline15s);

}  // namespace

BENCHMARK_MAIN();
