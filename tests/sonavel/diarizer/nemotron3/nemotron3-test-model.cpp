/*
 * Builds fake diarization models whose outputs are plain arithmetic on their inputs, so a test can
 * work out the expected values itself. The full model turns a mel chunk into embeddings, packs
 * them behind the live cache and FIFO rows and scores each packed row; the split model receives
 * rows already packed and scores them with the same code. The fixture registers a model under a
 * fresh name, writes a bundle carrying that name and a silence embedding into its folder, and
 * loads both from there. What it registers is unregistered when the test ends.
 */
#include "nemotron3-test-model.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace sonavel::testing {
namespace {

using platform::FeatureDescription;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

FeatureDescription fixed(MultiArray::Shape shape, MultiArrayDataType type = MultiArrayDataType::float32) {
    return {.multiArrayConstraint = MultiArrayConstraint::fixed(std::move(shape), type)};
}

// The array is float32 whatever predictionType the options declare, so the declared type and the
// type handed back can differ.
std::shared_ptr<MultiArray> arrayOf(MultiArray::Shape shape, const std::vector<float>& values) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float32);
    platform::writeFloats(*array, values);
    return array;
}

// Speaker probabilities of packed rows (rows × dims values), and their 10 ms rows.
void predictionsOf(const Nemotron3Config& config, const std::vector<float>& packed, int usedRows, std::vector<float>& preds,
                   std::vector<float>& hires) {
    const int total = config.packedFrames(), n = config.numSpeakers, d = config.preEncoderDims, u = config.upsampleFactor;
    // Zeroing everything first is what gives unused rows probability 0; the rule applied to a zero
    // row would give speaker 0 about 0.43 instead.
    preds.assign(std::size_t(total) * n, 0.0f);
    hires.assign(std::size_t(total) * u * n, 0.0f);
    for (int row = 0; row < usedRows; ++row) {
        // Speaker s reads value s of the row, so preEncoderDims must be at least numSpeakers.
        const std::span<const float> embedding(packed.data() + std::size_t(row) * d, std::size_t(d));
        for (int s = 0; s < n; ++s) {
            const float p = syntheticProbability(embedding, s);
            preds[std::size_t(row) * n + s] = p;
            // With 8 sub-rows a p of 0.5 becomes 0.45, 0.455 and so on up to 0.485, so a mix-up of
            // sub-rows shows in the values.
            for (int sub = 0; sub < u; ++sub) hires[(std::size_t(row) * u + sub) * n + s] = p * (0.9f + 0.01f * float(sub));
        }
    }
}

}  // namespace

// The chunk must cover the whole window, window × subsamplingFactor mel frames, because padding
// frames are averaged like the others.
std::vector<float> syntheticEmbeddings(const Nemotron3Config& config, std::span<const float> chunk) {
    const int window = config.chunkEncFrames(), d = config.preEncoderDims, s = config.subsamplingFactor, bands = config.melFeatures;
    std::vector<float> embeddings(std::size_t(window) * d, 0.0f);
    for (int w = 0; w < window; ++w) {
        for (int dim = 0; dim < d; ++dim) {
            float sum = 0;
            // Dimensions beyond the mel bands wrap round: with 128 bands, dimension 130 averages
            // band 2 and adds 0.13, which keeps it apart from dimension 2 with its 0.002.
            for (int k = 0; k < s; ++k) sum += chunk[(std::size_t(w) * s + k) * bands + dim % bands];
            embeddings[std::size_t(w) * d + dim] = sum / float(s) + 0.001f * float(dim);
        }
    }
    return embeddings;
}

// An embedding value of 0 gives speaker 3 about 0.5, as 0.1 × 3 cancels the 0.3, so speakers
// differ even on equal values.
float syntheticProbability(std::span<const float> embedding, int speaker) {
    return 1.0f / (1.0f + std::exp(-(0.8f * embedding[speaker] + 0.1f * float(speaker) - 0.3f)));
}

platform::BuiltInModel syntheticNemotron3Model(const Nemotron3Config& config, SyntheticNemotron3Options options) {
    const auto window = std::size_t(config.chunkEncFrames());
    const auto total = std::size_t(config.packedFrames());
    const auto d = std::size_t(config.preEncoderDims), n = std::size_t(config.numSpeakers);
    platform::BuiltInModel model;
    platform::BuiltInModel::Function function;
    function.inputs = {
        {"chunk", fixed({1, window * config.subsamplingFactor, std::size_t(config.melFeatures)})},
        {"chunk_lengths", fixed({1}, MultiArrayDataType::int32)},
        {"spkcache", fixed({1, std::size_t(config.spkcacheLen), d})},
        {"spkcache_lengths", fixed({1}, MultiArrayDataType::int32)},
        {"fifo", fixed({1, std::size_t(config.fifoLen), d})},
        {"fifo_lengths", fixed({1}, MultiArrayDataType::int32)},
    };
    if (options.declareOutputs) {
        function.outputs = {
            {"speaker_preds", fixed({1, total, n}, options.predictionType)},
            {"speaker_preds_10ms", fixed({1, total * config.upsampleFactor, n}, options.predictionType)},
        };
        if (options.withEmbeddings) function.outputs["chunk_pre_encode_embs"] = fixed({1, window, d});
    }
    // The config and options are captured by value, so the model may outlive the arguments; the
    // copied options still point to the caller's calls counter.
    function.run = [config, options](const platform::FeatureProvider& inputs, platform::ModelState*) {
        // The counter goes up before the comparison, so the default failAt of 0 matches no call,
        // and a failing call is counted too.
        if (++*options.calls == options.failAt) throw std::runtime_error("synthetic model failure");
        const int d = config.preEncoderDims, total = config.packedFrames(), window = config.chunkEncFrames();
        const auto chunk = platform::readFloats(*inputs.requiredFeature("chunk"));
        const int melLength = platform::readInt32s(*inputs.requiredFeature("chunk_lengths"))[0];
        const int cached = platform::readInt32s(*inputs.requiredFeature("spkcache_lengths"))[0];
        const int queued = platform::readInt32s(*inputs.requiredFeature("fifo_lengths"))[0];
        const auto cache = platform::readFloats(*inputs.requiredFeature("spkcache"));
        const auto fifo = platform::readFloats(*inputs.requiredFeature("fifo"));
        const auto embeddings = syntheticEmbeddings(config, chunk);
        // Rounds up, so a partly filled last encoder frame counts: with a factor of 8, 100 mel
        // frames give (100 + 7) / 8 = 13. The cap keeps the count inside the window.
        const int valid = std::min((melLength + config.subsamplingFactor - 1) / config.subsamplingFactor, window);

        // Live rows are packed without gaps: with 100 cached and 20 queued rows the chunk starts
        // at row 120. The three counts together must not exceed packedFrames(), or the copies
        // would run past the buffer.
        std::vector<float> packed(std::size_t(total) * d, 0.0f);
        std::copy_n(cache.begin(), std::size_t(cached) * d, packed.begin());
        std::copy_n(fifo.begin(), std::size_t(queued) * d, packed.begin() + std::ptrdiff_t(cached) * d);
        std::copy_n(embeddings.begin(), std::size_t(valid) * d, packed.begin() + std::ptrdiff_t(cached + queued) * d);
        std::vector<float> preds, hires;
        predictionsOf(config, packed, cached + queued + valid, preds, hires);

        const auto t = std::size_t(total), dims = std::size_t(d), speakers = std::size_t(config.numSpeakers);
        platform::BuiltInModel::Outputs outputs{
            {"speaker_preds", arrayOf({1, t, speakers}, preds)},
            {"speaker_preds_10ms", arrayOf({1, t * config.upsampleFactor, speakers}, hires)},
        };
        // The whole window goes back here, including rows past valid that were left out of the
        // packed sequence.
        if (options.withEmbeddings) outputs["chunk_pre_encode_embs"] = arrayOf({1, std::size_t(window), dims}, embeddings);
        return outputs;
    };
    model.functions["main"] = std::move(function);
    return model;
}

platform::BuiltInModel syntheticNemotron3SplitModel(const Nemotron3Config& config) {
    const auto total = std::size_t(config.packedFrames());
    const auto d = std::size_t(config.preEncoderDims);
    platform::BuiltInModel model;
    platform::BuiltInModel::Function function;
    function.inputs = {
        {"packed", fixed({1, total, d})},
        {"attn_bias", fixed({1, 1, 1, total})},
        {"output_mask", fixed({1, total, 1})},
    };
    function.run = [config](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto packed = platform::readFloats(*inputs.requiredFeature("packed"));
        const auto mask = platform::readFloats(*inputs.requiredFeature("output_mask"));
        const auto bias = platform::readFloats(*inputs.requiredFeature("attn_bias"));
        // Counts leading rows with mask 1 and bias 0 and stops at the first other one: masks 1, 1,
        // 0, 1 with zero bias give 2, so a live row after a gap also scores 0.
        int used = 0;
        while (used < int(mask.size()) && mask[std::size_t(used)] == 1.0f && bias[std::size_t(used)] == 0.0f) ++used;
        std::vector<float> preds, hires;
        predictionsOf(config, packed, used, preds, hires);
        const auto t = std::size_t(config.packedFrames()), speakers = std::size_t(config.numSpeakers);
        return platform::BuiltInModel::Outputs{
            {"speaker_preds", arrayOf({1, t, speakers}, preds)},
            {"speaker_preds_10ms", arrayOf({1, t * config.upsampleFactor, speakers}, hires)},
        };
    };
    model.functions["main"] = std::move(function);
    return model;
}

void writeFloatFile(const std::filesystem::path& file, const std::vector<float>& values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    std::filesystem::create_directories(file.parent_path());
    testsupport::writeFile(file, bytes);
}

std::vector<float> silenceEmbeddingValues(int dims) {
    std::vector<float> values(static_cast<std::size_t>(dims));
    // A ramp makes values read from the wrong place visible: 512 dimensions run from -0.5 to about
    // 0.522.
    for (int i = 0; i < dims; ++i) values[std::size_t(i)] = -0.5f + 0.002f * float(i);
    return values;
}

void Nemotron3ModelFixture::TearDown() {
    for (const auto& name : registered_) platform::unregisterBuiltInModel(name);
}

std::string Nemotron3ModelFixture::registerModel(platform::BuiltInModel model, const std::filesystem::path& bundle) {
    // Static, so names stay distinct across the tests of a process and not just within one
    // fixture.
    static std::atomic<int> counter{0};
    std::string name = "synthetic-nemotron3-" + std::to_string(++counter);
    platform::registerBuiltInModel(name, std::move(model));
    // Noted before the bundle is written, so TearDown still unregisters the model if that write
    // throws.
    registered_.push_back(name);
    platform::writeBuiltInModelBundle(bundle, name);
    return name;
}

Nemotron3Models Nemotron3ModelFixture::localModels(const Nemotron3Config& config, SyntheticNemotron3Options options) {
    // The bundle and the silence file must both be in the folder before load runs.
    registerModel(syntheticNemotron3Model(config, std::move(options)), folder / config.modelFileName);
    writeFloatFile(folder / "learnable_sil_emb.bin", silenceEmbeddingValues(config.preEncoderDims));
    return Nemotron3Models::load(config, folder.path(), platform::ComputeUnits::cpuOnly);
}

}  // namespace sonavel::testing
