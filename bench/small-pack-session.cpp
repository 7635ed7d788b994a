// The small-pack session's host cost per frame: whole syntheses through the manager (chunking,
// voice restore, prefill, noise, frame loop, frame channel, joining) on an instant fake model at
// pack-like sizes (d_model 512, 6 layers of 8 kv heads of 64, a 512-slot cache, 32-value latents,
// 1920-sample frames), against the same number of bare "generate_decode" predictions on the same
// fake in the same run. Counters: microseconds per frame for each, their difference, and that
// difference as a share of one frame's 80 ms of audio.

#include <chrono>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-manager.hpp"
#include "support/support.hpp"

namespace {

// Builds a throwaway model pack on disk, backs it with an in-process fake model, and times the
// manager's synthesis against direct calls to that fake. Pack's constructor writes the
// configuration, tables, tokenizer and voice, then registers the fake and writes its bundle, and
// only then lets the manager load the folder. The benchmark loads the same bundle a second time
// for the bare calls. Both paths end in the same run function, so they share its frame counter,
// which a prefill call sets back to zero.
const int described = benchreport::describe("the same number of bare generate_decode predictions on the same fake",
                                              "mean over 20 iterations",
                                              "2: the caller and the session's stream thread");

namespace fs = std::filesystem;
using namespace sonavel;
using platform::BuiltInModel;
using platform::MultiArray;
using platform::MultiArrayDataType;

// These sizes are repeated as literals further down: attn_dim and kv_dim in arch.json are kvHeads
// × headDim = 8 × 64 = 512, and the 80 ms of a frame is 1920 samples at 24000 Hz. Change them
// together.
constexpr int dModel = 512, layers = 6, kvHeads = 8, headDim = 64, cache = 512, ldim = 32, frameSize = 1920, vocab = 4000;
constexpr int framesPerChunk = 40;  // the fake says end of speech here


// Members are destroyed in reverse order, so the manager goes before the folder it loaded from is
// removed.
struct Pack {
    testsupport::TemporaryFolder folder;
    std::unique_ptr<PocketTtsSmallManager> manager;
    // Held by shared pointer because the fake's functions, which live in the registry, keep their
    // own copy of it.
    std::shared_ptr<int> step = std::make_shared<int>(0);

    Pack() {
        const fs::path bin = folder / "constants_bin";
        fs::create_directories(bin);
        // The dimensions here have to agree with the tables, the voice and the model state written
        // below, which take theirs from the same constants.
        testsupport::writeFile(folder / "arch.json", nlohmann::json{
            {"model_id", "bench"}, {"d_model", dModel}, {"num_layers", layers}, {"num_heads", kvHeads}, {"num_kv_heads", kvHeads},
            {"head_dim", headDim}, {"attn_dim", 512}, {"kv_dim", 512}, {"ff_dim", 2048}, {"z_dim", 32}, {"ldim", ldim},
            {"flow_type", "lsd"}, {"rope_max_period", 10000}, {"eos_threshold", -4}, {"temperature", 0.7},
            {"min_frames_before_eos", 2}, {"text_vocab", vocab}, {"insert_bos_before_voice", false}, {"sample_rate", 24000},
            {"frame_size", frameSize}, {"upsample_stride", 1920}, {"mimi_decoder_dim", 512}, {"mimi_decoder_layers", 2},
            {"mimi_decoder_heads", 8}, {"mimi_decoder_head_dim", 64}, {"mimi_decoder_context", 250}, {"fade_in", true},
            {"fade_in_ms", 5.0}}.dump());
        // The conv_io shapes are those of the conv0 and conv1 arrays the fake returns, under the
        // key plus "_out", and mimi_kv has the shape of the model state of that name.
        testsupport::writeFile(folder / "pocket_state.json", nlohmann::json{
            {"functions", {"prefill", "generate_decode"}}, {"kv_cache_len", cache}, {"cond_prefill_t_max", 64},
            {"mimi_phases", 4}, {"mimi_capacity", 6}, {"mimi_tokens_per_frame", 3},
            {"mimi_conv_io", {{"conv_0", {1, 512, 6}}, {"conv_1", {1, 256, 4}}}}, {"mimi_state", {{"mimi_kv", {1, 8, 250, 64}}}}}.dump());
        testsupport::writeFile(bin / "bos_emb.bin", std::string(ldim * 4, '\0'));
        // 4000 rows of 512 floats, 8,192,000 bytes. Zeros will do, since the fake never reads its
        // inputs.
        testsupport::writeFile(bin / "text_embed_table.bin", std::string(std::size_t{vocab} * dModel * 4, '\0'));
        testsupport::writeFile(folder / "corpus.txt", "the quick brown fox jumps over the lazy dog while birds sing\n");
        // With the hard limit off, spm_train settles for fewer than 40 pieces when the one-line
        // corpus cannot yield that many.
        testsupport::runCommand({"spm_train", "--input=" + (folder / "corpus.txt").string(), "--model_prefix=" + (bin / "tokenizer").string(),
                                 "--vocab_size=40", "--hard_vocab_limit=false", "--model_type=unigram"});
        writeVoice(bin / "alba.safetensors", 100);
        // Comes before the load because it also writes pocket_state.mlmodelc into the folder.
        registerModel();
        manager = std::make_unique<PocketTtsSmallManager>(PocketTtsSmallModel::english18m);
        manager->load(folder.path());
    }
    ~Pack() { platform::unregisterBuiltInModel("bench-small-pack"); }

    // Writes a safetensors file: an 8-byte header length, the JSON header, then the raw data. Each
    // layer gets a cache tensor of n positions and an offset tensor holding n.
    static void writeVoice(const fs::path& file, int n) {
        nlohmann::json header = nlohmann::json::object();
        std::string data;
        for (int layer = 0; layer < layers; ++layer) {
            // Two halves (keys and values) of n positions in 4-byte floats: for n = 100, 2 × 100 ×
            // 8 × 64 × 4 = 409,600 bytes.
            const std::size_t bytes = std::size_t{2} * n * kvHeads * headDim * 4;
            const std::string prefix = fmt::format("transformer.layers.{}.self_attn/", layer);
            // Offsets count from the start of the data, not of the file, so data.size() must be
            // read before the tensor is appended. With n = 100 the second layer's cache starts at
            // 409,608, after the first cache and its 8-byte offset.
            header[prefix + "cache"] = {{"dtype", "F32"}, {"shape", {2, 1, n, kvHeads, headDim}}, {"data_offsets", {data.size(), data.size() + bytes}}};
            data += std::string(bytes, '\0');
            const std::int64_t offset = n;
            header[prefix + "offset"] = {{"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {data.size(), data.size() + 8}}};
            data.append(reinterpret_cast<const char*>(&offset), 8);
        }
        const std::string text = header.dump();
        // The format wants this length as a little-endian 64-bit integer; the bytes are copied in
        // host order, so this relies on a little-endian machine.
        const std::uint64_t length = text.size();
        testsupport::writeFile(file, std::string(reinterpret_cast<const char*>(&length), 8) + text + data);
    }

    // Outputs made once and handed back every call, so the model itself costs next to nothing.
    void registerModel() {
        BuiltInModel model;
        for (int layer = 0; layer < layers; ++layer)
            for (const char* name : {"k_cache", "v_cache"})
                model.state[fmt::format("{}{}", name, layer)] = {.shape = {1, std::size_t{cache}, std::size_t{kvHeads}, std::size_t{headDim}},
                                                                 .dataType = MultiArrayDataType::float16,
                                                                 .layout = platform::MultiArrayLayout::dense};
        model.state["mimi_kv"] = {.shape = {1, 8, 250, 64}, .dataType = MultiArrayDataType::float16, .layout = platform::MultiArrayLayout::dense};
        // Starting a new prefill restarts the count, so each chunk gets its own run of frames
        // before the end of speech.
        model.functions["prefill"] = {.inputs = {}, .outputs = {}, .run = [step = step](const platform::FeatureProvider&, platform::ModelState*) {
            *step = 0;
            return BuiltInModel::Outputs{};
        }};
        auto latent = MultiArray::make({1, std::size_t{ldim}}, MultiArrayDataType::float32);
        auto audio = MultiArray::make({1, std::size_t{frameSize}}, MultiArrayDataType::float32);
        auto eos = MultiArray::make({1}, MultiArrayDataType::float32);
        auto speaking = MultiArray::make({1}, MultiArrayDataType::float32);
        // The two scores lie on either side of the eos_threshold of -4 in arch.json: 10 ends the
        // speech, -10 lets it go on.
        eos->setValue(0, 10);
        speaking->setValue(0, -10);
        auto conv0 = MultiArray::make({1, 512, 6}, MultiArrayDataType::float32);
        auto conv1 = MultiArray::make({1, 256, 4}, MultiArrayDataType::float32);
        model.functions["generate_decode"] = {
            .inputs = {}, .outputs = {},
            .run = [=, step = step](const platform::FeatureProvider&, platform::ModelState*) {
                // Counts before comparing: calls 1 to 39 after a prefill say speaking, the 40th
                // and later ones say end.
                const bool end = ++*step >= framesPerChunk;
                return BuiltInModel::Outputs{{"latent_final", latent}, {"is_eos", end ? eos : speaking}, {"audio", audio},
                                             {"conv_0_out", conv0}, {"conv_1_out", conv1}};
            }};
        model.defaultFunction = "generate_decode";
        platform::registerBuiltInModel("bench-small-pack", std::move(model));
        platform::writeBuiltInModelBundle(folder / "pocket_state.mlmodelc", "bench-small-pack");
    }
};

void SmallPackSession(benchmark::State& state) {
    Pack pack;
    const std::string text = "The quick brown fox jumps over the lazy dog. Birds sing while the fox sleeps.";
    // Needs the pack built first, for the bundle and the registered name. Being declared after it,
    // this model is also destroyed before the name is unregistered.
    const auto generate = platform::Model::load(pack.folder / "pocket_state.mlmodelc", {.functionName = "generate_decode"});
    auto modelState = generate.makeState();
    const platform::DictionaryFeatureProvider inputs({});
    double sessionSeconds = 0, bareSeconds = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const auto samples = pack.manager->synthesizeSamples(text, std::nullopt, 0.7f, 1, false);
        // Whole frames in the returned audio, so that the bare loop makes as many predictions:
        // 76,800 samples would give 40.
        const auto made = samples.size() / frameSize;
        const auto middle = std::chrono::steady_clock::now();
        // These calls push the shared counter further on; the next synthesis's prefill clears it.
        for (std::size_t f = 0; f < made; ++f) benchmark::DoNotOptimize(generate.prediction(inputs, *modelState));
        const auto ended = std::chrono::steady_clock::now();
        sessionSeconds += std::chrono::duration<double>(middle - started).count();
        bareSeconds += std::chrono::duration<double>(ended - middle).count();
        frames += made;
    }
    // Totals over all iterations divided by all frames, in microseconds.
    const double session = sessionSeconds / static_cast<double>(frames) * 1e6, bare = bareSeconds / static_cast<double>(frames) * 1e6;
    state.counters["session_us_per_frame"] = session;
    state.counters["bare_us_per_frame"] = bare;
    state.counters["host_us_per_frame"] = session - bare;
    // 80,000 µs is one frame's audio, so a host cost of 40 µs would give 0.0005.
    state.counters["host_share_of_frame_audio"] = (session - bare) / 80000.0;
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(SmallPackSession)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
