/*
 * Builds a synthetic language pack on disk for the tests and registers the scripted models behind
 * it. The constructor only picks a name prefix. Each write registers models under that prefix,
 * lays out their bundles and then adds constants, a voice and files that a download should skip.
 * The names gathered on the way are what the destructor unregisters, so the pack object has to
 * outlive the use of its models. Weights and tables are short repeating ramps whose seeds differ,
 * which lets a test tell one file's values from another's.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-test-pack.hpp"

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ml/built-in-models.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-models.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-tokenizer.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace sonavel::testing {
namespace {

// The raw bytes of the floats in host order, four to a value and with no header, so 32 values give
// 128 bytes.
std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Repeats after 97 values, within seed to seed + 0.96: element 96 is seed + 0.96 and element 97 is
// seed again.
std::vector<float> ramp(std::size_t count, float seed) {
    std::vector<float> values(count);
    for (std::size_t k = 0; k < count; ++k) values[k] = seed + static_cast<float>(k % 97) * 0.01f;
    return values;
}

// Creates the parent folders first, so nested entries such as mimi_init_state/conv0_prev.bin need
// no set-up of their own.
void put(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    testsupport::writeFile(file, bytes);
}

// The count lasts for the whole process and starts at 1, so two packs alive together never share a
// prefix.
int nextPackId() {
    static int id = 0;
    return ++id;
}

// The stateful model's two functions over one state; what they compute is the sessions' business.
platform::BuiltInModel placeholderStateModel() {
    platform::BuiltInModel model;
    model.state = {{"k_cache0", {.shape = {1, 8}, .dataType = platform::MultiArrayDataType::float16}}};
    for (const char* name : {"prefill", "generate"})
        model.functions[name] = {.run = [](const platform::FeatureProvider&, platform::ModelState*) { return platform::BuiltInModel::Outputs{}; }};
    model.defaultFunction = "generate";
    return model;
}

}  // namespace

// Only the heads and their width shrink, to 2 x 4 = 8 values a row; the rest, the layer count
// included, stays as production has it.
PocketTtsCacheGeometry packGeometry(PocketTtsLanguage language) {
    auto geometry = PocketTtsCacheGeometry::production(language);
    geometry.heads = 2;
    geometry.headDim = 4;
    return geometry;
}

// The result is an 8-byte header length, the JSON header and then the data. Offsets count from the
// start of the data, not of the file, so each entry must be described before its bytes are
// appended. With 4 positions, 2 heads and 4 values, a cache has 2 x 4 x 2 x 4 = 64 floats: layer 0
// takes bytes 0 to 256, its offset 256 to 264, and layer 1 starts at 264.
std::string voiceSafetensors(const PocketTtsCacheGeometry& geometry, std::int64_t positions, float seed) {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    std::string data;
    for (std::int64_t layer = 0; layer < geometry.layers; ++layer) {
        const auto cache = floatBytes(ramp(static_cast<std::size_t>(2 * positions * geometry.heads * geometry.headDim), seed + static_cast<float>(layer)));
        header[fmt::format("transformer.layers.{}.self_attn/cache", layer)] = {
            {"dtype", "F32"}, {"shape", {2, 1, positions, geometry.heads, geometry.headDim}}, {"data_offsets", {data.size(), data.size() + cache.size()}}};
        data += cache;
        std::string offset(8, '\0');
        std::memcpy(offset.data(), &positions, 8);
        header[fmt::format("transformer.layers.{}.self_attn/offset", layer)] = {
            {"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {data.size(), data.size() + 8}}};
        data += offset;
    }
    const auto text = header.dump();
    std::string bytes(8, '\0');
    const std::uint64_t length = text.size();
    std::memcpy(bytes.data(), &length, 8);
    return bytes + text + data;
}

SyntheticPocketPack::SyntheticPocketPack() : prefix_(fmt::format("pocket-pack-{}-", nextPackId())) {}

SyntheticPocketPack::~SyntheticPocketPack() {
    for (const auto& name : names_) platform::unregisterBuiltInModel(name);
}

void SyntheticPocketPack::write(const fs::path& repository, PocketTtsLanguage language, bool packEncoder) const {
    const auto geometry = packGeometry(language);
    const auto pack = repository / repoSubdirectory(language);
    auto& names = const_cast<std::vector<std::string>&>(names_);
    // The language is part of the registered name, so one pack object can write several languages
    // without their models colliding.
    const auto bundle = [&](const std::string& file, platform::BuiltInModel model, const fs::path& folder) {
        const std::string name = prefix_ + std::string(rawValue(language)) + "-" + file;
        platform::registerBuiltInModel(name, std::move(model));
        names.push_back(name);
        platform::writeBuiltInModelBundle(folder / file, name);
    };
    // The same low logit at every position, so the end-of-speech signal does not depend on how far
    // the step has run.
    const auto eos = [](std::int64_t) { return -10.0f; };
    bundle("cond_prefill.mlmodelc", scriptedConditioner(geometry, false, true), pack);
    bundle("flowlm_step.mlmodelc", scriptedFlowStep(geometry, false, eos), pack);
    bundle("flowlm_stepv2.mlmodelc", scriptedFlowStep(geometry, false, eos), pack);
    bundle("cond_prefill_ane.mlmodelc", scriptedConditioner(geometry, true, true), pack);
    bundle("flowlm_step_ane.mlmodelc", scriptedFlowStep(geometry, true, eos), pack);
    bundle("flow_decoder_fused.mlmodelc", scriptedFlowDecoder(), pack);
    bundle("mimi_decoder.mlmodelc", countingMimiDecoder(), pack);
    bundle("pocket_state.mlmodelc", placeholderStateModel(), pack);
    // The offset of 1 raises every conditioning value above the shared encoder's, so a test can
    // see which of the two ran.
    if (packEncoder) bundle("mimi_encoderv3.mlmodelc", scriptedMimiEncoder(125, 1024, 1.0f), pack);
    bundle("mimi_encoderv2.mlmodelc", scriptedMimiEncoder(125, 1024), repository);

    const auto constants = pack / "constants_bin";
    fs::create_directories(constants);
    // Training leaves its corpus and model files in the folder, so the loop below clears
    // everything but tokenizer.model. This has to come before the other constants are written
    // there, or they would be removed too.
    const auto tokenizer = englishSentencePieceModel(constants);
    testsupport::writeFile(constants / "tokenizer.model", tokenizer);
    for (const auto& leftover : fs::directory_iterator(constants))
        if (leftover.path().filename() != "tokenizer.model") fs::remove(leftover.path());
    put(constants / "bos_emb.bin", floatBytes(ramp(32, 0.5f)));
    // 600 rows of 1024 values, 600 being the vocabulary size asked of the tokenizer above.
    put(constants / "text_embed_table.bin", floatBytes(ramp(600 * 1024, -0.25f)));
    put(constants / "bos_before_voice.bin", floatBytes(ramp(1024, 2.0f)));
    put(constants / "alba.safetensors", voiceSafetensors(geometry, voicePositions, 0.125f));
    // Six values, enough for the [1, 2, 3] state that the counting decoder takes under this name.
    put(constants / "mimi_init_state" / "conv0_prev.bin", floatBytes({1, 2, 3, 4, 5, 6}));
    put(repository / "encoder_recover_pinv.bin", floatBytes(ramp(32768, 0.001f)));
    put(constants / "speaker_proj_weight.bin", floatBytes(ramp(32768, -0.002f)));

    // What a pack download leaves out.
    put(pack / "constants" / "raw.npy", "raw");
    // Shares its stem with the flowlm_step.mlmodelc bundle, so only the extension tells the two
    // apart.
    put(pack / "flowlm_step.mlpackage" / "Manifest.json", "{}");
    put(pack / ".DS_Store", "x");
    put(pack / "verify.wav", "RIFF");
}

}  // namespace sonavel::testing
