/*
 * Parses the two JSON description files of a pack into plain structs, checks them and derives
 * values from them. Each load fetches the text through describedFile, passes it to its fromJson,
 * which demands the required keys, and then applies range checks of its own. A caller of fromJson
 * alone gets no range checks, yet mimiPhase divides by the values they cover.
 */
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-pack-description.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files/files.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-safetensors.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// at() throws when the key is absent and get_to throws when the value cannot convert, so a
// required field is not left silently at its default.
template <typename T>
void read(const json& document, const char* key, T& field) {
    document.at(key).get_to(field);
}

// An absent key leaves the field as it was, which is empty in a fresh struct. A key present with
// null does not count as absent: the conversion to T throws.
template <typename T>
void readOptional(const json& document, const char* key, std::optional<T>& field) {
    if (const auto found = document.find(key); found != document.end()) field = found->get<T>();
}

// An empty field leaves its key out instead of writing null, because readOptional would throw on a
// null when the text is read back.
template <typename T>
void writeOptional(json& document, const char* key, const std::optional<T>& field) {
    if (field) document[key] = *field;
}

std::string describedFile(const fs::path& pack, const char* name) {
    const fs::path file = pack / name;
    if (!fs::exists(file)) throw PocketTTSError::modelNotFound(fmt::format("{} missing in {}", name, pack.string()));
    return platform::readFileContents(file);
}

}  // namespace

// Keys not named here are ignored. A field added to the struct needs an entry both here and in
// toJson, or a round trip loses it.
PocketTtsSmallArch PocketTtsSmallArch::fromJson(const std::string& text) {
    const json document = json::parse(text);
    PocketTtsSmallArch arch;
    read(document, "model_id", arch.modelId);
    read(document, "d_model", arch.dModel);
    read(document, "num_layers", arch.numLayers);
    read(document, "num_heads", arch.numHeads);
    read(document, "num_kv_heads", arch.numKvHeads);
    read(document, "head_dim", arch.headDim);
    read(document, "attn_dim", arch.attnDim);
    read(document, "kv_dim", arch.kvDim);
    read(document, "ff_dim", arch.ffDim);
    read(document, "z_dim", arch.zDim);
    read(document, "ldim", arch.ldim);
    read(document, "flow_type", arch.flowType);
    read(document, "rope_max_period", arch.ropeMaxPeriod);
    read(document, "eos_threshold", arch.eosThreshold);
    read(document, "temperature", arch.temperature);
    read(document, "min_frames_before_eos", arch.minFramesBeforeEos);
    read(document, "text_vocab", arch.textVocab);
    readOptional(document, "text_rank", arch.textRank);
    read(document, "insert_bos_before_voice", arch.insertBosBeforeVoice);
    read(document, "sample_rate", arch.sampleRate);
    read(document, "frame_size", arch.frameSize);
    read(document, "upsample_stride", arch.upsampleStride);
    read(document, "mimi_decoder_dim", arch.mimiDecoderDim);
    read(document, "mimi_decoder_layers", arch.mimiDecoderLayers);
    read(document, "mimi_decoder_heads", arch.mimiDecoderHeads);
    read(document, "mimi_decoder_head_dim", arch.mimiDecoderHeadDim);
    read(document, "mimi_decoder_context", arch.mimiDecoderContext);
    readOptional(document, "eos_tail_extra", arch.eosTailExtra);
    readOptional(document, "fade_in", arch.fadeIn);
    readOptional(document, "fade_in_ms", arch.fadeInMs);
    readOptional(document, "fade_in_shape", arch.fadeInShape);
    return arch;
}

std::string PocketTtsSmallArch::toJson() const {
    // nlohmann takes a braced list of pairs that each start with a string as an object. Float
    // fields widen to double exactly, so finite values read back equal.
    json document{
        {"model_id", modelId}, {"d_model", dModel}, {"num_layers", numLayers}, {"num_heads", numHeads},
        {"num_kv_heads", numKvHeads}, {"head_dim", headDim}, {"attn_dim", attnDim}, {"kv_dim", kvDim},
        {"ff_dim", ffDim}, {"z_dim", zDim}, {"ldim", ldim}, {"flow_type", flowType},
        {"rope_max_period", ropeMaxPeriod}, {"eos_threshold", eosThreshold}, {"temperature", temperature},
        {"min_frames_before_eos", minFramesBeforeEos}, {"text_vocab", textVocab},
        {"insert_bos_before_voice", insertBosBeforeVoice}, {"sample_rate", sampleRate}, {"frame_size", frameSize},
        {"upsample_stride", upsampleStride}, {"mimi_decoder_dim", mimiDecoderDim},
        {"mimi_decoder_layers", mimiDecoderLayers}, {"mimi_decoder_heads", mimiDecoderHeads},
        {"mimi_decoder_head_dim", mimiDecoderHeadDim}, {"mimi_decoder_context", mimiDecoderContext},
    };
    writeOptional(document, "text_rank", textRank);
    writeOptional(document, "eos_tail_extra", eosTailExtra);
    writeOptional(document, "fade_in", fadeIn);
    writeOptional(document, "fade_in_ms", fadeInMs);
    writeOptional(document, "fade_in_shape", fadeInShape);
    return document.dump();
}

PocketTtsSmallArch PocketTtsSmallArch::load(const fs::path& pack) {
    PocketTtsSmallArch arch = fromJson(describedFile(pack, "arch.json"));
    // Without these no table has a row to read, or layers to iterate.
    if (arch.numLayers < 0)
        throw PocketTtsConstantsLoadError::malformed(fmt::format("arch.json: num_layers {} is below 0", arch.numLayers));
    if (arch.dModel < 1)
        throw PocketTtsConstantsLoadError::malformed(fmt::format("arch.json: d_model {} is below 1", arch.dModel));
    if (arch.textVocab < 1)
        throw PocketTtsConstantsLoadError::malformed(fmt::format("arch.json: text_vocab {} is below 1", arch.textVocab));
    return arch;
}

std::vector<float> PocketTtsSmallArch::fadeInRamp() const {
    if (!fadeIn.value_or(false) || !fadeInMs || !(*fadeInMs > 0)) return {};
    // Clamped before the integer conversion, so a huge or infinite length stays one frame.
    const double samples = std::min(*fadeInMs * static_cast<double>(sampleRate) / 1000.0, static_cast<double>(frameSize));
    // Less than one whole sample leaves nothing to fade. The negated test also catches NaN, whose
    // conversion to an integer would be undefined.
    if (!(samples >= 1)) return {};
    const auto length = static_cast<std::int64_t>(samples);
    const bool cosine = fadeInShape && *fadeInShape == "cosine";
    constexpr float pi = 3.1415925f;  // one unit in the last place below the float nearest pi
    std::vector<float> ramp(static_cast<std::size_t>(length));
    for (std::int64_t i = 0; i < length; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(length);
        ramp[static_cast<std::size_t>(i)] = cosine ? (1.0f - std::cos(t * pi)) * 0.5f : t;
    }
    return ramp;
}

PocketTtsSmallStateInfo PocketTtsSmallStateInfo::fromJson(const std::string& text) {
    const json document = json::parse(text);
    PocketTtsSmallStateInfo info;
    read(document, "functions", info.functions);
    read(document, "kv_cache_len", info.kvCacheLen);
    read(document, "cond_prefill_t_max", info.condPrefillTMax);
    read(document, "mimi_phases", info.mimiPhases);
    read(document, "mimi_capacity", info.mimiCapacity);
    read(document, "mimi_tokens_per_frame", info.mimiTokensPerFrame);
    read(document, "mimi_conv_io", info.mimiConvIO);
    read(document, "mimi_state", info.mimiState);
    return info;
}

// The tokens-per-frame test comes first because the later ones divide by it. Capacity must hold a
// whole number of frames, and the phases must be twice that number: capacity 32 with 16 tokens per
// frame means 2 frames and needs exactly 4 phases.
PocketTtsSmallStateInfo PocketTtsSmallStateInfo::load(const fs::path& pack) {
    PocketTtsSmallStateInfo info = fromJson(describedFile(pack, "pocket_state.json"));
    // A capacity of 0 would leave mimiPhase no phase to give (and divide by zero).
    const bool consistent = info.mimiTokensPerFrame >= 1 && info.mimiCapacity >= info.mimiTokensPerFrame &&
                            info.mimiCapacity % info.mimiTokensPerFrame == 0 &&
                            info.mimiPhases == 2 * (info.mimiCapacity / info.mimiTokensPerFrame) && info.kvCacheLen >= 1 &&
                            info.condPrefillTMax >= 1;
    if (!consistent)
        throw PocketTTSError::processingFailed(fmt::format("pocket_state.json is inconsistent: capacity {}, tokens/frame {}, phases {}, L {}",
                                                           info.mimiCapacity, info.mimiTokensPerFrame, info.mimiPhases,
                                                           info.kvCacheLen));
    return info;
}

bool PocketTtsSmallStateInfo::hasFusedGenerateDecode() const {
    return std::find(functions.begin(), functions.end(), "generate_decode") != functions.end();
}

// Needs a frame of 0 or more and values that passed load's checks; the result then stays below
// mimiPhases. With capacity 32 and 16 tokens per frame, n is 2, so frames 0, 1, 2, 3, 4, 5 give
// phases 0, 1, 2, 3, 2, 3. Phases 0 and 1 do not come back.
std::int64_t PocketTtsSmallStateInfo::mimiPhase(std::int64_t frame) const {
    const std::int64_t n = mimiCapacity / mimiTokensPerFrame;
    return frame < n ? frame : n + frame % n;
}

}  // namespace sonavel
