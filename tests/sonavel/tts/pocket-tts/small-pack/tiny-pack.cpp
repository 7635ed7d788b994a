/*
 * Writes a miniature model pack to disk and registers scripted models that stand behind its
 * bundles. The constructor writes the JSON descriptions, tables and tokenizer, then a voice if one
 * is asked for, then the models; the destructor takes the registrations back. The state model's
 * prefill, generate and generate_decode functions share their caches and one call record, and the
 * separate decoder writes to the same record. Inputs are echoed into caches, latents and audio by
 * simple arithmetic, so a test can tell from the results what the engine passed in.
 */
#include "tiny-pack.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"

namespace sonavel::testing {
namespace {

namespace fs = std::filesystem;
using platform::BuiltInModel;
using platform::FeatureDescription;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

FeatureDescription fixed(MultiArray::Shape shape) { return {.multiArrayConstraint = MultiArrayConstraint::fixed(std::move(shape))}; }

// The values must be as many as the shape holds, since they fill the array from its start.
std::shared_ptr<MultiArray> floats(MultiArray::Shape shape, std::span<const float> values) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float32);
    platform::writeFloats(*array, values);
    return array;
}

// Turns a one-hot row into its index: {0, 0, 1, 0} gives 2. On a tie the first wins, so a row of
// zeros gives 0.
int hotIndex(const MultiArray& phase) {
    const auto values = platform::readFloats(phase);
    return static_cast<int>(std::max_element(values.begin(), values.end()) - values.begin());
}

// Numbers the packs of the process, so two packs alive at once do not share a name in the model
// registry.
std::atomic<int>& counter() {
    static std::atomic<int> value{0};
    return value;
}

}  // namespace

// writeDescriptions has to come before writeVoice, because it creates the constants_bin folder the
// voice goes into.
TinyPack::TinyPack(TinyPackOptions options) : options_(std::move(options)), name_(fmt::format("tiny-pack-{}", counter()++)) {
    fs::create_directories(path());
    writeDescriptions();
    writeVoice();
    registerModels();
}

TinyPack::~TinyPack() {
    platform::unregisterBuiltInModel(name_ + "-state");
    platform::unregisterBuiltInModel(name_ + "-decoder");
}

// Reads the folder anew on each call, so files a test changes beforehand are taken into account.
std::shared_ptr<const PocketTtsSmallConstants> TinyPack::constants() const {
    return std::make_shared<const PocketTtsSmallConstants>(PocketTtsSmallConstants::load(path()));
}

PocketTtsSmallEngine TinyPack::engine(PocketTtsSmallMimiPrecision precision) const {
    return PocketTtsSmallEngine(PocketTtsSmallModels::load(path(), platform::ComputeUnits::all, precision), constants());
}

void TinyPack::writeDescriptions() const {
    // These sizes are repeated in the tables below and in the model shapes of registerModels, so
    // change them together: d_model is the width of a conditioning row, ldim the length of a
    // latent, and frame_size the 8 samples of a frame.
    nlohmann::json arch{{"model_id", "tiny"}, {"d_model", 4}, {"num_layers", 2}, {"num_heads", 1}, {"num_kv_heads", 1},
                        {"head_dim", 2}, {"attn_dim", 2}, {"kv_dim", 2}, {"ff_dim", 8}, {"z_dim", 3}, {"ldim", 3},
                        {"flow_type", "lsd"}, {"rope_max_period", 10000}, {"eos_threshold", -4}, {"temperature", 0.7},
                        {"min_frames_before_eos", options_.minFramesBeforeEos}, {"text_vocab", 10},
                        {"insert_bos_before_voice", false}, {"sample_rate", 24000}, {"frame_size", 8}, {"upsample_stride", 8},
                        {"mimi_decoder_dim", 4}, {"mimi_decoder_layers", 1}, {"mimi_decoder_heads", 1},
                        {"mimi_decoder_head_dim", 4}, {"mimi_decoder_context", 6}};
    // Without the option the key is left out altogether, not written as null.
    if (options_.eosTailExtra) arch["eos_tail_extra"] = *options_.eosTailExtra;
    testsupport::writeFile(path() / "arch.json", arch.dump());
    // The names and shapes must match registerModels: cond_prefill_t_max is the row count of
    // "conditioning", mimi_phases the width of "phase", and the conv and state entries name its
    // inputs and its "mimi_kv" buffer.
    const nlohmann::json state{{"functions", {"prefill", "generate", "generate_decode"}}, {"kv_cache_len", options_.kvCacheLen},
                               {"cond_prefill_t_max", 4}, {"mimi_phases", 4}, {"mimi_capacity", 6}, {"mimi_tokens_per_frame", 3},
                               {"mimi_conv_io", {{"conv_a", {1, 2}}, {"conv_b", {1}}}}, {"mimi_state", {{"mimi_kv", {1, 3}}}}};
    testsupport::writeFile(path() / "pocket_state.json", state.dump());
    const fs::path bin = path() / "constants_bin";
    fs::create_directories(bin);
    // 12 bytes are one latent of 3 floats.
    testsupport::writeFile(bin / "bos_emb.bin", std::string(12, '\0'));
    // 10 tokens * 4 values * 4 bytes make 160. Entry i is i * 0.01, so the row of token 2 starts
    // at 0.08 and a row can be traced back to its token.
    std::string table(160, '\0');
    for (int i = 0; i < 40; ++i) {
        const float value = static_cast<float>(i) * 0.01f;
        std::memcpy(table.data() + i * 4, &value, 4);
    }
    testsupport::writeFile(bin / "text_embed_table.bin", table);
    testsupport::writeFile(root() / "corpus.txt", "hello there one two three four five six seven\n");
    // Needs the SentencePiece trainer on the machine. The corpus is tiny, so the vocabulary limit
    // is soft: with a hard one, training fails if 20 pieces cannot be reached.
    const auto trained = testsupport::runCommand({"spm_train", "--input=" + (root() / "corpus.txt").string(),
                                                  "--model_prefix=" + (bin / "tokenizer").string(), "--vocab_size=20",
                                                  "--hard_vocab_limit=false", "--model_type=unigram"});
    EXPECT_EQ(trained.status, 0) << trained.error;
    fs::remove(bin / "tokenizer.vocab");
}

// A KV snapshot in the safetensors layout: per layer a [2, 1, n, 1, 2] F32 cache and an I64 offset.
void TinyPack::writeVoice() const {
    // No file is written then, and a test can supply a voice of its own.
    if (!options_.voicePromptLength) return;
    const int n = *options_.voicePromptLength;
    nlohmann::json header = nlohmann::json::object();
    std::string data;
    for (int layer = 0; layer < 2; ++layer) {
        std::string cache(static_cast<std::size_t>(2 * n * 2) * 4, '\0');
        for (int i = 0; i < 2 * n * 2; ++i) {
            // Layer 0 counts up from 0 and layer 1 from 50, in steps of a half. Values this small
            // are exact in float16, so a copy in the model's cache can be compared without
            // rounding.
            const float value = static_cast<float>(layer * 100 + i) * 0.5f;
            std::memcpy(cache.data() + i * 4, &value, 4);
        }
        const std::string prefix = fmt::format("transformer.layers.{}.self_attn/", layer);
        // Offsets count from the start of the data, so they are taken before the bytes are
        // appended. For 3 positions a cache has 48 bytes: layer 0 lies at 0 to 48 with its offset
        // at 48 to 56, and layer 1 at 56 to 104 and 104 to 112.
        header[prefix + "cache"] = {{"dtype", "F32"}, {"shape", {2, 1, n, 1, 2}}, {"data_offsets", {data.size(), data.size() + cache.size()}}};
        data += cache;
        // Equal to n: every position of the snapshot counts as filled.
        const std::int64_t offset = n;
        header[prefix + "offset"] = {{"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {data.size(), data.size() + 8}}};
        data.append(reinterpret_cast<const char*>(&offset), 8);
    }
    const std::string text = header.dump();
    const std::uint64_t length = text.size();
    std::string bytes(reinterpret_cast<const char*>(&length), 8);
    testsupport::writeFile(path() / "constants_bin" / (options_.voiceName + ".safetensors"), bytes + text + data);
}

// Builds the state model as a table of buffers and functions, registers it under the pack's name
// and writes a bundle that refers to that name; the decoder follows in the same way. The lambdas
// capture copies, not this.
void TinyPack::registerModels() {
    BuiltInModel state;
    const auto dense = platform::MultiArrayLayout::dense;
    const auto slots = static_cast<std::size_t>(options_.kvCacheLen);
    // Only the key cache of layer 0 takes its type and layout from the options, so a test can vary
    // one buffer while the other three stay dense float16.
    for (int layer = 0; layer < 2; ++layer) {
        state.state[fmt::format("k_cache{}", layer)] = {.shape = {1, slots, 1, 2},
                                                        .dataType = layer == 0 ? options_.kType : MultiArrayDataType::float16,
                                                        .layout = layer == 0 ? options_.kLayout : dense};
        state.state[fmt::format("v_cache{}", layer)] = {.shape = {1, slots, 1, 2}, .dataType = MultiArrayDataType::float16, .layout = dense};
    }
    state.state["mimi_kv"] = {.shape = {1, 3}, .dataType = MultiArrayDataType::float16, .layout = dense};
    // A shared pointer, so a model still in use after the pack is gone has a valid record to write
    // to.
    const auto calls = calls_;
    const bool newPosition = options_.newPosition;

    BuiltInModel::Function prefill{
        .inputs = {{"conditioning", fixed({1, 4, 4})}, {"valid_len", fixed({1})}, {"position", fixed({1})}},
        .outputs = {},
        .run = [calls, newPosition, slots](const platform::FeatureProvider& inputs, platform::ModelState* modelState) {
            const float rows = platform::readFloats(*inputs.requiredFeature("valid_len"))[0];
            const float position = platform::readFloats(*inputs.requiredFeature("position"))[0];
            const auto conditioning = platform::readFloats(*inputs.requiredFeature("conditioning"));
            // Each row's first value lands in k_cache0 at its slot, so snapshots show what came in.
            auto cache = modelState->buffer("k_cache0");
            // Only the valid rows are looked at; padding rows leave no trace in the cache.
            for (int r = 0; r < static_cast<int>(rows); ++r) {
                const std::vector<float> value{conditioning[static_cast<std::size_t>(r) * 4]};
                const auto slot = static_cast<std::size_t>(position + static_cast<float>(r));
                // A slot holds 2 values, hence slot * 2: at position 3, two rows go to elements 6
                // and 8. Slots past the end are skipped, and a cache of another type is left
                // untouched.
                if (cache->dataType() == MultiArrayDataType::float16 && slot < slots) platform::writeFloats(*cache, value, slot * 2);
            }
            std::lock_guard guard(calls->lock);
            calls->validLens.push_back(rows);
            calls->positions.push_back(position);
            calls->conditionings.push_back(conditioning);
            // Steps are counted from the latest prefill. When conditioning takes several calls,
            // the last one sets the zero that eosSteps refers to.
            calls->framesSincePrefill = 0;
            BuiltInModel::Outputs outputs;
            // The extra 100 sets the answer apart from a position the caller adds up itself:
            // position 3 with 4 rows gives 107, not 7.
            if (newPosition) outputs["new_position"] = floats({1}, std::vector<float>{position + rows + 100});
            return outputs;
        }};
    const auto eosSteps = options_.eosSteps;
    // Shared by generate and generate_decode, so both count frames and signal the end of speech
    // alike.
    const auto step = [calls, eosSteps](const platform::FeatureProvider& inputs) {
        const auto sequence = platform::readFloats(*inputs.requiredFeature("sequence"));
        const auto noise = platform::readFloats(*inputs.requiredFeature("latent_init"));
        const float position = platform::readFloats(*inputs.requiredFeature("position"))[0];
        std::vector<float> latent(3);
        // Mixes both inputs so that each shows in the result: a sequence value of 1 with noise 0.2
        // gives 3.
        for (int i = 0; i < 3; ++i) latent[i] = sequence[i] + 10 * noise[i];
        std::lock_guard guard(calls->lock);
        ++calls->frames;
        // Takes the count before raising it, so the first step after a prefill is step 0.
        const int stepInChunk = calls->framesSincePrefill++;
        // 10 and -10 lie on either side of the threshold of -4 in arch.json. Without eosSteps the
        // position itself is the score.
        const float eos = eosSteps ? (eosSteps->contains(stepInChunk) ? 10.0f : -10.0f) : position;
        // Both outputs are longer than needed: 99 follows the three latent values and -1 follows
        // the score, so a caller that reads too far picks up a value that stands out.
        return BuiltInModel::Outputs{{"latent_final", floats({1, 4}, std::vector<float>{latent[0], latent[1], latent[2], 99})},
                                     {"is_eos", floats({2}, std::vector<float>{eos, -1})}};
    };
    // Adds to the outputs it is given, so the fused function can put audio beside the latent of
    // its step. audioCount must be at least 2, as the first two samples are written unchecked.
    const auto decode = [calls](const platform::FeatureProvider& inputs, BuiltInModel::Outputs& outputs, std::size_t audioCount,
                                const std::vector<float>& noise) {
        const int phase = hotIndex(*inputs.requiredFeature("phase"));
        const auto convA = platform::readFloats(*inputs.requiredFeature("conv_a"));
        const auto convB = platform::readFloats(*inputs.requiredFeature("conv_b"));
        std::vector<float> audio(audioCount, 0.5f);
        audio[0] = static_cast<float>(phase);
        audio[1] = convA[0];
        // Stops at the end of the audio, so a short audioCount drops noise values instead of
        // writing past the buffer.
        for (std::size_t i = 0; i < noise.size() && 3 + i < audioCount; ++i) audio[3 + i] = noise[i];
        outputs["audio"] = floats({1, audioCount}, audio);
        // Each output is its input plus 1. If the caller feeds it back from a zeroed start, the
        // first value, also heard in sample 1, counts the frames: 0, 1, 2.
        outputs["conv_a_out"] = floats({1, 2}, std::vector<float>{convA[0] + 1, convA[1] + 1});
        outputs["conv_b_out"] = floats({1}, std::vector<float>{convB[0] + 1});
        std::lock_guard guard(calls->lock);
        calls->phases.push_back(phase);
        calls->convAInputs.push_back(convA);
        // Addresses are kept for identity checks only, such as whether an output array comes back
        // as the next input; the arrays may be gone by the time a test looks.
        calls->convAInputArrays.push_back(inputs.requiredFeature("conv_a").get());
        calls->convAOutputArrays.push_back(outputs["conv_a_out"].get());
    };
    state.functions["prefill"] = prefill;
    state.functions["generate"] = {
        .inputs = {{"sequence", fixed({1, 1, 3})}, {"latent_init", fixed({1, 3})}, {"position", fixed({1})}},
        .outputs = {},
        .run = [step](const platform::FeatureProvider& inputs, platform::ModelState*) { return step(inputs); }};
    const std::size_t fusedAudio = options_.fusedAudioCount;
    state.functions["generate_decode"] = {
        .inputs = {{"sequence", fixed({1, 1, 3})}, {"latent_init", fixed({1, 3})}, {"position", fixed({1})},
                   {"phase", fixed({1, 4})}, {"conv_a", fixed({1, 2})}, {"conv_b", fixed({1})}},
        .outputs = {},
        .run = [step, decode, fusedAudio](const platform::FeatureProvider& inputs, platform::ModelState* modelState) {
            // step releases the record's lock when it returns, and decode then takes it again. The
            // mutex is not recursive, so the two must not be nested.
            auto outputs = step(inputs);
            decode(inputs, outputs, fusedAudio, platform::readFloats(*inputs.requiredFeature("latent_init")));
            // The Mimi state counts the frames since it was last zeroed.
            auto mimi = modelState->buffer("mimi_kv");
            // Read before the increment, so the first frame after zeroing reports 0 in sample 2.
            const float frames = platform::readFloats(*mimi)[0];
            platform::writeFloats(*mimi, std::vector<float>{frames + 1});
            outputs["audio"]->setValue(2, frames);
            return outputs;
        }};
    state.defaultFunction = "generate";
    // Moves the model away, so its functions, buffers and default must be complete by here.
    platform::registerBuiltInModel(name_ + "-state", std::move(state));
    platform::writeBuiltInModelBundle(path() / "pocket_state.mlmodelc", name_ + "-state");

    if (!options_.scriptedDecoder) return;
    BuiltInModel decoder;
    decoder.functions["main"] = {
        .inputs = {{"latent", fixed({1, 3})}, {"phase", fixed({1, 4})}, {"conv_a", fixed({1, 2})}, {"conv_b", fixed({1})}},
        .outputs = {{"audio", fixed({1, options_.audioCount})}, {"conv_a_out", fixed({1, 2})}},
        .run = [decode](const platform::FeatureProvider& inputs, platform::ModelState*) {
            BuiltInModel::Outputs outputs;
            // Gives 8 samples whatever audioCount declares above, so a test can make the
            // declaration differ from the output. No noise is passed, which leaves samples 2 to 7
            // at 0.5.
            decode(inputs, outputs, 8, {});
            return outputs;
        }};
    // Changes the declaration only: decode puts "conv_b_out" in its outputs either way.
    if (options_.decoderConvBOut) decoder.functions["main"].outputs["conv_b_out"] = fixed({1});
    platform::registerBuiltInModel(name_ + "-decoder", std::move(decoder));
    platform::writeBuiltInModelBundle(path() / "mimi_decoder.mlmodelc", name_ + "-decoder");
}

}  // namespace sonavel::testing
