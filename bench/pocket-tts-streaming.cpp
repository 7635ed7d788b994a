// The host cost per frame of PocketTTS streaming synthesis at production geometry (512
// positions, 16 heads of 64, 1024-wide conditioning, 6 and 24 layers): whole streams through
// the manager (chunking, tokens, voice conditioning, cache hand-over, noise, the Mimi state, the
// frame channel) on a pack of instant models that hand back what they were given or outputs
// made once, against the same model calls in a bare loop on the same models in the same run.
// The IO placement's calls per frame are the flow-LM step, the flow decoder and the Mimi
// decoder; the stateful placement's are "generate" and the Mimi decoder. Counters, all medians:
// the time between two frames of a chunk on the stream's thread (the frame loop without the
// chunk starts), a bare frame's calls, their difference (the host's part of a frame) and that
// difference as a share of the 80 ms of audio a frame plays; from the last frame of a chunk to
// the first of the next (a chunk start), to a stream's first frame and for a whole stream.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include <fmt/format.h>

#include "platform/ml/built-in-models.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-manager.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-mimi.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-pack.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-tokenizer.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("the same model calls in a bare loop on the same models",
                                              "medians over 20 iterations",
                                              "2: the caller and the session's stream thread");

namespace fs = std::filesystem;
using namespace sonavel;
using platform::BuiltInModel;
using platform::FeatureDescription;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Placement = PocketTtsModelPlacement;
using Shape = MultiArray::Shape;

// Steps after each prefill until the step reports end of speech: a sentence's.
constexpr int typicalSteps = 40;
constexpr std::int64_t voicePositions = 125;
constexpr std::size_t latentDim = PocketTtsConstants::latentDim, hiddenDim = PocketTtsConstants::transformerDim;
const std::string text = "The quick brown fox jumps over the lazy dog. Birds sing while the fox sleeps in the sun.";

FeatureDescription fixed(Shape shape, MultiArrayDataType type = MultiArrayDataType::float32) {
    return {.multiArrayConstraint = platform::MultiArrayConstraint::fixed(std::move(shape), type)};
}
std::shared_ptr<MultiArray> filled(Shape shape, float value, MultiArrayDataType type = MultiArrayDataType::float32) {
    auto array = MultiArray::make(std::move(shape), type);
    for (std::size_t i = 0; i < array->count(); ++i) array->setValue(i, value);
    return array;
}

// The Mimi decoder's state inputs, each fed by the output of the same name.
std::map<std::string, Shape> mimiStateShapes() {
    std::map<std::string, Shape> shapes;
    for (const auto& name : PocketTtsMimiKeys::canonicalStateInputs()) {
        if (name.ends_with("_cache")) shapes[name] = {2, 1, 8, 250, 64};
        else if (name.ends_with("_offset") || name.ends_with("_first")) shapes[name] = {1};
        else if (name == "upsample_partial") shapes[name] = {1, 512, 16};
        else shapes[name] = {1, 512, 6};
    }
    return shapes;
}

// Times the frame loop where it runs, on the stream's own thread: from one Mimi decoder call to
// the next is one whole frame there (step, flow, Mimi, noise, the frame sent), whatever the
// reader is doing; a conditioning call starts a chunk. A reader on the same core may take its
// frames in a burst, so the reader's own clock says little about a frame.
struct FrameClock {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> running{false};
    std::vector<double> frameGaps, chunkStarts;  // seconds within a chunk, and from a chunk's last frame to the next one's first
    std::optional<Clock::time_point> last;
    bool inChunk = false;

    void frame() {
        if (!running) return;
        const auto now = Clock::now();
        if (last) (inChunk ? frameGaps : chunkStarts).push_back(std::chrono::duration<double>(now - *last).count());
        last = now;
        inChunk = true;
    }
    void chunkStart() { inChunk = false; }
};

class InstantPack {
public:
    InstantPack(PocketTtsLanguage language, Placement placement)
        : geometry_(PocketTtsCacheGeometry::production(language)), prefix_(fmt::format("bench-pocket-{}-", rawValue(language))) {
        const fs::path pack = folder_ / PocketTtsConstants::defaultModelsSubdirectory / folderName(Repo::pocketTts) / repoSubdirectory(language);
        bundle(pack, "mimi_decoder.mlmodelc", mimiDecoder(clock_));
        if (placement == Placement::aneState) {
            bundle(pack, "pocket_state.mlmodelc", stateModel());
        } else {
            bundle(pack, "cond_prefill.mlmodelc", cacheModel(true));
            bundle(pack, "flowlm_step.mlmodelc", cacheModel(false));
            bundle(pack, "flow_decoder_fused.mlmodelc", flowDecoder());
        }
        writeConstants(pack);
        manager_ = std::make_unique<PocketTtsManager>("alba", language, folder_.path(), PocketTtsPrecision::fp16, placement);
        manager_->initialize();
    }
    ~InstantPack() {
        for (const auto& name : names_) platform::unregisterBuiltInModel(name);
    }

    PocketTtsManager& manager() { return *manager_; }
    platform::Model model(const std::string& file, std::optional<std::string> function = std::nullopt) const {
        const fs::path pack = folder_ / PocketTtsConstants::defaultModelsSubdirectory / folderName(Repo::pocketTts);
        for (const auto& entry : fs::recursive_directory_iterator(pack))
            if (entry.path().filename() == file) return platform::Model::load(entry.path(), {.functionName = function});
        throw std::runtime_error("no " + file);
    }
    const PocketTtsCacheGeometry& geometry() const { return geometry_; }
    FrameClock& clock() { return *clock_; }

private:
    Shape cacheShape() const {
        return {2, 1, static_cast<std::size_t>(geometry_.positions), static_cast<std::size_t>(geometry_.heads),
                static_cast<std::size_t>(geometry_.headDim)};
    }

    void bundle(const fs::path& pack, const std::string& file, BuiltInModel model) {
        names_.push_back(prefix_ + file);
        platform::registerBuiltInModel(names_.back(), std::move(model));
        platform::writeBuiltInModelBundle(pack / file, names_.back());
    }

    // The conditioner (batched) or the flow-LM step in the combined cache layout, with the
    // output names the converted models have: each cache handed back as it came, each counter
    // advanced by the rows written.
    BuiltInModel cacheModel(bool conditioner) {
        BuiltInModel::Function function;
        if (conditioner) {
            function.inputs["conditioning"] = fixed({1, static_cast<std::size_t>(PocketTtsConstants::condPrefillMaxTokens),
                                                     static_cast<std::size_t>(geometry_.embeddingDim)});
            function.inputs["valid_len"] = fixed({1});
        } else {
            function.inputs["sequence"] = fixed({1, 1, latentDim});
            function.inputs["bos_emb"] = fixed({latentDim});
            function.outputs["var_100"] = fixed({1, 1, hiddenDim});
            function.outputs["var_101"] = fixed({1, 1, 1});
        }
        for (std::int64_t layer = 0; layer < geometry_.layers; ++layer) {
            function.inputs[fmt::format("cache{}", layer)] = fixed(cacheShape());
            function.inputs[fmt::format("position{}", layer)] = fixed({1});
            function.outputs[fmt::format("new_cache_{}", 2 * layer + 1)] = fixed(cacheShape());
            function.outputs[fmt::format("var_{}", 7 + 5 * layer)] = fixed({1});
        }
        const auto layers = geometry_.layers;
        const auto hidden = filled({1, 1, hiddenDim}, 0.5f);
        function.run = [=, steps = steps_, clock = clock_, logit = endOfSpeechLogit()](const platform::FeatureProvider& inputs,
                                                                                        platform::ModelState*) {
            const double rows = conditioner ? inputs.requiredFeature("valid_len")->value(0) : 1;
            BuiltInModel::Outputs outputs;
            for (std::int64_t layer = 0; layer < layers; ++layer) {
                outputs[fmt::format("new_cache_{}", 2 * layer + 1)] = inputs.requiredFeature(fmt::format("cache{}", layer));
                auto counter = MultiArray::make({1}, MultiArrayDataType::float32);
                counter->setValue(0, inputs.requiredFeature(fmt::format("position{}", layer))->value(0) + rows);
                outputs[fmt::format("var_{}", 7 + 5 * layer)] = counter;
            }
            if (conditioner) {
                *steps = 0;
                clock->chunkStart();
            } else {
                outputs["var_100"] = hidden;
                outputs["var_101"] = logit(++*steps);
            }
            return outputs;
        };
        BuiltInModel model;
        model.functions["main"] = std::move(function);
        return model;
    }

    // The step's end-of-speech logit by the steps since the last prefill.
    static std::function<std::shared_ptr<MultiArray>(int)> endOfSpeechLogit() {
        return [speaking = filled({1, 1, 1}, -10), ended = filled({1, 1, 1}, 10)](int step) {
            return step >= typicalSteps ? ended : speaking;
        };
    }

    static BuiltInModel flowDecoder() {
        BuiltInModel::Function function;
        function.inputs["transformer_out"] = fixed({1, hiddenDim});
        function.inputs["latent_init"] = fixed({1, latentDim});
        function.outputs["latent_final"] = fixed({1, latentDim});
        function.run = [latent = filled({1, latentDim}, 0.25f)](const platform::FeatureProvider&, platform::ModelState*) {
            return BuiltInModel::Outputs{{"latent_final", latent}};
        };
        BuiltInModel model;
        model.functions["main"] = std::move(function);
        return model;
    }

    static BuiltInModel mimiDecoder(std::shared_ptr<FrameClock> clock) {
        BuiltInModel::Function function;
        function.inputs["latent"] = fixed({1, latentDim});
        const auto shapes = mimiStateShapes();
        for (const auto& [name, shape] : shapes) {
            function.inputs[name] = fixed(shape);
            function.outputs[name] = fixed(shape);
        }
        const auto frame = static_cast<std::size_t>(PocketTtsConstants::samplesPerFrame);
        function.outputs["audio_out"] = fixed({1, 1, frame});
        function.run = [shapes, audio = filled({1, 1, frame}, 0.1f), clock](const platform::FeatureProvider& inputs, platform::ModelState*) {
            clock->frame();
            BuiltInModel::Outputs outputs{{"audio_out", audio}};
            for (const auto& entry : shapes) outputs[entry.first] = inputs.requiredFeature(entry.first);
            return outputs;
        };
        BuiltInModel model;
        model.functions["main"] = std::move(function);
        return model;
    }

    // "prefill" and "generate" over the 2 x layers half-precision state buffers, touching none.
    BuiltInModel stateModel() const {
        BuiltInModel model;
        const Shape shape = {1, static_cast<std::size_t>(geometry_.positions), static_cast<std::size_t>(geometry_.heads),
                             static_cast<std::size_t>(geometry_.headDim)};
        for (std::int64_t layer = 0; layer < geometry_.layers; ++layer)
            for (const char* name : {"k_cache", "v_cache"})
                model.state[fmt::format("{}{}", name, layer)] = {.shape = shape, .dataType = MultiArrayDataType::float16};
        model.functions["prefill"] = {.run = [steps = steps_, clock = clock_](const platform::FeatureProvider&, platform::ModelState*) {
            *steps = 0;
            clock->chunkStart();
            return BuiltInModel::Outputs{};
        }};
        model.functions["generate"] = {.run = [steps = steps_, logit = endOfSpeechLogit(), latent = filled({1, latentDim}, 0.25f)](
                                               const platform::FeatureProvider&, platform::ModelState*) {
            return BuiltInModel::Outputs{{"latent_final", latent}, {"is_eos", logit(++*steps)}};
        }};
        model.defaultFunction = "generate";
        return model;
    }

    void writeConstants(const fs::path& pack) const {
        const fs::path constants = pack / "constants_bin";
        fs::create_directories(constants);
        fs::create_directories(folder_ / "tokenizer");
        testsupport::writeFile(constants / "tokenizer.model", testing::englishSentencePieceModel(folder_ / "tokenizer"));
        writeFloats(constants / "bos_emb.bin", std::vector<float>(latentDim, 0.5f));
        writeFloats(constants / "text_embed_table.bin", std::vector<float>(1000 * static_cast<std::size_t>(geometry_.embeddingDim), 0.01f));
        writeFloats(constants / "bos_before_voice.bin", std::vector<float>(static_cast<std::size_t>(geometry_.embeddingDim), 0.02f));
        writeFloats(constants / "speaker_proj_weight.bin", std::vector<float>(32768, 0.001f));
        writeFloats(pack.parent_path().parent_path() / "encoder_recover_pinv.bin", std::vector<float>(32768, 0.001f));
        testsupport::writeFile(constants / "alba.safetensors", testing::voiceSafetensors(geometry_, voicePositions, 0.125f));
    }
    static void writeFloats(const fs::path& file, const std::vector<float>& values) {
        testsupport::writeFile(file, std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
    }

    testsupport::TemporaryFolder folder_;
    PocketTtsCacheGeometry geometry_;
    std::string prefix_;
    std::vector<std::string> names_;
    std::shared_ptr<int> steps_ = std::make_shared<int>(0);
    std::shared_ptr<FrameClock> clock_ = std::make_shared<FrameClock>();
    std::unique_ptr<PocketTtsManager> manager_;
};

// The same predictions as one frame of the placement, on inputs made once.
class BareFrame {
public:
    BareFrame(const InstantPack& pack, Placement placement) : mimi_(pack.model("mimi_decoder.mlmodelc")) {
        platform::DictionaryFeatureProvider::Features mimiInputs{{"latent", filled({1, latentDim}, 0.25f)}};
        for (const auto& [name, shape] : mimiStateShapes()) mimiInputs[name] = filled(shape, 0);
        mimiInputs_ = std::make_unique<platform::DictionaryFeatureProvider>(std::move(mimiInputs));
        if (placement == Placement::aneState) {
            generate_ = pack.model("pocket_state.mlmodelc", "generate");
            state_ = generate_->makeState();
            stepInputs_ = std::make_unique<platform::DictionaryFeatureProvider>(platform::DictionaryFeatureProvider::Features{
                {"sequence", filled({1, 1, latentDim}, 0.25f)}, {"latent_init", filled({1, latentDim}, 0)}, {"position", filled({1}, 200)}});
            return;
        }
        step_ = pack.model("flowlm_step.mlmodelc");
        flow_ = pack.model("flow_decoder_fused.mlmodelc");
        const auto& g = pack.geometry();
        platform::DictionaryFeatureProvider::Features stepInputs{{"sequence", filled({1, 1, latentDim}, 0.25f)}, {"bos_emb", filled({latentDim}, 0.5f)}};
        for (std::int64_t layer = 0; layer < g.layers; ++layer) {
            stepInputs[fmt::format("cache{}", layer)] = MultiArray::make(
                {2, 1, static_cast<std::size_t>(g.positions), static_cast<std::size_t>(g.heads), static_cast<std::size_t>(g.headDim)},
                MultiArrayDataType::float32, true, platform::MultiArrayLayout::dense);
            stepInputs[fmt::format("position{}", layer)] = filled({1}, 200);
        }
        stepInputs_ = std::make_unique<platform::DictionaryFeatureProvider>(std::move(stepInputs));
        flowInputs_ = std::make_unique<platform::DictionaryFeatureProvider>(platform::DictionaryFeatureProvider::Features{
            {"transformer_out", filled({1, hiddenDim}, 0.5f)}, {"latent_init", filled({1, latentDim}, 0)}});
    }

    void run() const {
        if (generate_) {
            benchmark::DoNotOptimize(generate_->prediction(*stepInputs_, *state_));
        } else {
            benchmark::DoNotOptimize(step_->prediction(*stepInputs_));
            benchmark::DoNotOptimize(flow_->prediction(*flowInputs_));
        }
        benchmark::DoNotOptimize(mimi_.prediction(*mimiInputs_));
    }

private:
    platform::Model mimi_;
    std::optional<platform::Model> step_, flow_, generate_;
    std::shared_ptr<platform::ModelState> state_;
    std::unique_ptr<platform::DictionaryFeatureProvider> stepInputs_, flowInputs_, mimiInputs_;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Seconds over every stream: to its first frame as the reader sees it, and whole; every bare
// frame, timed one by one.
struct Timing {
    std::vector<double> firstFrames, streams, bareFrames;
    std::size_t framesPerStream = 0;
};

// One stream drained, then as many bare frames. Medians, not totals: on a busy machine a stream
// now and then waits for a core, and a chunk start for pages of the caches it hands over, for
// far longer than a frame takes, in one of the two loops but not the other.
void timeStream(InstantPack& pack, const BareFrame& bare, Timing& timing) {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); };
    FrameClock& clock = pack.clock();
    clock.last.reset();
    clock.running = true;
    const auto started = Clock::now();
    const auto stream = pack.manager().synthesizeStreaming(text);
    std::size_t made = 0;
    while (stream.next())
        if (made++ == 0) timing.firstFrames.push_back(seconds(started, Clock::now()));
    timing.streams.push_back(seconds(started, Clock::now()));
    clock.running = false;
    for (std::size_t f = 0; f < made; ++f) {
        const auto from = Clock::now();
        bare.run();
        timing.bareFrames.push_back(seconds(from, Clock::now()));
    }
    timing.framesPerStream = made;
}

void Streaming(benchmark::State& state, PocketTtsLanguage language, Placement placement) {
    InstantPack pack(language, placement);
    const BareFrame bare(pack, placement);
    Timing timing;
    for (auto _ : state) timeStream(pack, bare, timing);
    const double frame = median(pack.clock().frameGaps) * 1e6, bareFrame = median(timing.bareFrames) * 1e6;
    state.counters["frame_us"] = frame;
    state.counters["bare_us_per_frame"] = bareFrame;
    state.counters["host_us_per_frame"] = frame - bareFrame;
    state.counters["host_share_of_frame_audio"] = (frame - bareFrame) / 80000.0;
    state.counters["chunk_start_ms"] = median(pack.clock().chunkStarts) * 1e3;
    state.counters["first_frame_ms"] = median(timing.firstFrames) * 1e3;
    state.counters["stream_ms"] = median(timing.streams) * 1e3;
    state.counters["frames_per_stream"] = static_cast<double>(timing.framesPerStream);
}
BENCHMARK_CAPTURE(Streaming, io_6_layers, PocketTtsLanguage::german, Placement::gpu)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(Streaming, io_24_layers, PocketTtsLanguage::german24L, Placement::gpu)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(Streaming, stateful_6_layers, PocketTtsLanguage::german, Placement::aneState)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(Streaming, stateful_24_layers, PocketTtsLanguage::german24L, Placement::aneState)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
