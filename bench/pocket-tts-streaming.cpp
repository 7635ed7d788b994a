// The host cost per frame of PocketTTS streaming synthesis at production geometry (512
// positions, 16 heads of 64, 1024-wide conditioning, 6 and 24 layers): whole streams through
// the manager (chunking, tokens, voice conditioning, cache hand-over, noise, the Mimi state, the
// frame channel) on a pack of instant models that hand back what they were given or outputs
// made once, against the same model calls in a bare loop on the same models in the same run.
// The IO placement's calls per frame are the flow-LM step, the flow decoder and the Mimi
// decoder; the stateful placement's are "generate" and the Mimi decoder. Counters:
// microseconds per frame for each, their difference, and that difference as a share of the
// 80 ms of audio a frame plays; the median time between two frames (the frame loop without the
// chunk starts) and the time to the first frame.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/ml/built-in-models.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-manager.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-mimi.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-pack.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-tokenizer.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonavel;
using platform::BuiltInModel;
using platform::FeatureDescription;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Placement = PocketTtsModelPlacement;
using Shape = MultiArray::Shape;

// Steps after each prefill until the step reports end of speech: a sentence's, and a long one's
// (the frame loop's own cost is the difference).
constexpr int typicalSteps = 40, longSteps = 120;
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

class InstantPack {
public:
    InstantPack(PocketTtsLanguage language, Placement placement)
        : geometry_(PocketTtsCacheGeometry::production(language)), prefix_(fmt::format("bench-pocket-{}-", rawValue(language))) {
        const fs::path pack = folder_ / PocketTtsConstants::defaultModelsSubdirectory / folderName(Repo::pocketTts) / repoSubdirectory(language);
        bundle(pack, "mimi_decoder.mlmodelc", mimiDecoder());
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
    void setStepsToEndOfSpeech(int steps) { *stepsToEndOfSpeech_ = steps; }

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
        function.run = [=, steps = steps_, logit = endOfSpeechLogit()](const platform::FeatureProvider& inputs, platform::ModelState*) {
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
    std::function<std::shared_ptr<MultiArray>(int)> endOfSpeechLogit() const {
        return [speaking = filled({1, 1, 1}, -10), ended = filled({1, 1, 1}, 10), steps = stepsToEndOfSpeech_](int step) {
            return step >= *steps ? ended : speaking;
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

    static BuiltInModel mimiDecoder() {
        BuiltInModel::Function function;
        function.inputs["latent"] = fixed({1, latentDim});
        const auto shapes = mimiStateShapes();
        for (const auto& [name, shape] : shapes) {
            function.inputs[name] = fixed(shape);
            function.outputs[name] = fixed(shape);
        }
        const auto frame = static_cast<std::size_t>(PocketTtsConstants::samplesPerFrame);
        function.outputs["audio_out"] = fixed({1, 1, frame});
        function.run = [shapes, audio = filled({1, 1, frame}, 0.1f)](const platform::FeatureProvider& inputs, platform::ModelState*) {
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
        model.functions["prefill"] = {.run = [steps = steps_](const platform::FeatureProvider&, platform::ModelState*) {
            *steps = 0;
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
    std::shared_ptr<int> stepsToEndOfSpeech_ = std::make_shared<int>(typicalSteps);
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

// Totals over the streams of one length, and the quickest stream (the one least disturbed by
// the rest of the machine).
struct Timing {
    double streamSeconds = 0, bareSeconds = 0, firstFrameSeconds = 0, quickestStream = 1e9, quickestBare = 1e9;
    std::size_t frames = 0, streams = 0, framesPerStream = 0;
    double streamMicrosecondsPerFrame() const { return streamSeconds / static_cast<double>(frames) * 1e6; }
    double bareMicrosecondsPerFrame() const { return bareSeconds / static_cast<double>(frames) * 1e6; }
};

// One stream drained, then as many bare frames.
void timeStream(InstantPack& pack, const BareFrame& bare, Timing& timing) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto stream = pack.manager().synthesizeStreaming(text);
    std::size_t made = 0;
    while (stream.next())
        if (made++ == 0) timing.firstFrameSeconds += std::chrono::duration<double>(Clock::now() - started).count();
    const auto middle = Clock::now();
    for (std::size_t f = 0; f < made; ++f) bare.run();
    const auto ended = Clock::now();
    const double streamed = std::chrono::duration<double>(middle - started).count(), bared = std::chrono::duration<double>(ended - middle).count();
    timing.streamSeconds += streamed;
    timing.bareSeconds += bared;
    timing.quickestStream = std::min(timing.quickestStream, streamed);
    timing.quickestBare = std::min(timing.quickestBare, bared);
    timing.frames += made;
    timing.framesPerStream = made;
    ++timing.streams;
}

void Streaming(benchmark::State& state, PocketTtsLanguage language, Placement placement) {
    InstantPack pack(language, placement);
    const BareFrame bare(pack, placement);
    Timing typical, longer;
    for (auto _ : state) {
        pack.setStepsToEndOfSpeech(typicalSteps);
        timeStream(pack, bare, typical);
        pack.setStepsToEndOfSpeech(longSteps);
        timeStream(pack, bare, longer);
    }
    const double host = typical.streamMicrosecondsPerFrame() - typical.bareMicrosecondsPerFrame();
    state.counters["stream_us_per_frame"] = typical.streamMicrosecondsPerFrame();
    state.counters["bare_us_per_frame"] = typical.bareMicrosecondsPerFrame();
    state.counters["host_us_per_frame"] = host;
    state.counters["host_share_of_frame_audio"] = host / 80000.0;
    // The frame loop alone, from the quickest streams of each length: what the longer chunks'
    // extra frames cost beyond their bare calls; the rest of a stream is its fixed cost.
    const auto extraFrames = static_cast<double>(longer.framesPerStream - typical.framesPerStream);
    const double loop = ((longer.quickestStream - typical.quickestStream) - (longer.quickestBare - typical.quickestBare)) / extraFrames;
    state.counters["loop_host_us_per_frame"] = loop * 1e6;
    state.counters["fixed_ms_per_stream"] =
        (typical.quickestStream - typical.quickestBare - loop * static_cast<double>(typical.framesPerStream)) * 1e3;
    state.counters["first_frame_ms"] = typical.firstFrameSeconds / static_cast<double>(typical.streams) * 1e3;
    state.counters["frames_per_stream"] = static_cast<double>(typical.framesPerStream);
}
BENCHMARK_CAPTURE(Streaming, io_6_layers, PocketTtsLanguage::german, Placement::gpu)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(Streaming, io_24_layers, PocketTtsLanguage::german24L, Placement::gpu)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(Streaming, stateful_6_layers, PocketTtsLanguage::german, Placement::aneState)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(Streaming, stateful_24_layers, PocketTtsLanguage::german24L, Placement::aneState)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
