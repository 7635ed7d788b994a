/*
 * Reads a language pack's constants, tokenizer and built-in voices into plain structs, and refuses
 * input of the wrong size or shape with a PocketTtsConstantsLoadError. load passes each raw float
 * file through floatFile, which checks that it exists and how many values it holds. loadVoice
 * cleans the name, reads the file and hands its bytes to voiceSnapshot, which pairs cache and
 * offset tensors by layer index before it copies any data. Apart from the logger, nothing is kept
 * between calls.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace fs = std::filesystem;

namespace sonavel::PocketTtsConstantsLoader {
namespace {

using LoadError = PocketTtsConstantsLoadError;
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

std::string listed(const std::vector<std::int64_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

// The caller must know that eight bytes lie at offset; memcpy is used because that position need
// not be aligned for an int64.
std::int64_t int64At(std::string_view bytes, std::int64_t offset) {
    std::int64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 8);  // little-endian, as this platform
    return value;
}

// "transformer.layers.<index>.self_attn/cache" or ".../offset": the index and which, or none.
std::optional<std::pair<std::int64_t, bool>> layerTensor(std::string_view name) {
    static constexpr std::string_view prefix = "transformer.layers.";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view index = name.substr(0, dot), rest = name.substr(dot);
    const bool cache = rest == ".self_attn/cache";
    if (!cache && rest != ".self_attn/offset") return std::nullopt;
    // A leading sign is accepted, so "-1" yields an index that the contiguity check in
    // voiceSnapshot refuses, instead of a name that is silently passed over.
    std::size_t at = 0;
    bool negative = false;
    if (!index.empty() && (index[0] == '+' || index[0] == '-')) {
        negative = index[0] == '-';
        at = 1;
    }
    if (at == index.size()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (; at < index.size(); ++at) {
        if (index[at] < '0' || index[at] > '9') return std::nullopt;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(index[at] - '0');
        if (magnitude > static_cast<std::uint64_t>(int64Max) + (negative ? 1 : 0)) return std::nullopt;
    }
    // Negated while still unsigned, so a magnitude of 2^63 becomes the lowest int64 without signed
    // overflow.
    const auto value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return std::pair{value, cache};
}

}  // namespace

// Integer division sets the count, so 10 bytes give 2 floats. The bytes need no float alignment,
// as they are copied and not cast.
std::vector<float> floatsOf(std::string_view bytes) {
    std::vector<float> values(bytes.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);  // little-endian, as this platform
    return values;
}

PocketTtsVoiceCacheSnapshot voiceSnapshot(std::string_view bytes, std::string_view voiceLabel, const PocketTtsCacheGeometry& geometry) {
    const std::string label = std::string(voiceLabel) + ".safetensors: ";
    const auto tensors = parseSafetensors(bytes, voiceLabel);
    // The maps keep indices sorted, which the comparison and the gap test below depend on. Their
    // pointers refer into tensors, so that container must outlive them. Tensors with other names
    // are ignored.
    std::map<std::int64_t, const SafetensorsTensor*> caches, offsets;
    for (const auto& [name, tensor] : tensors) {
        if (const auto layer = layerTensor(name)) (layer->second ? caches : offsets)[layer->first] = &tensor;
    }
    if (caches.empty()) throw LoadError::invalidSize(label + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    std::vector<std::int64_t> cacheIndices, offsetIndices;
    for (const auto& [index, tensor] : caches) cacheIndices.push_back(index);
    for (const auto& [index, tensor] : offsets) offsetIndices.push_back(index);
    // Both lists are sorted, so plain equality proves that each cache has its offset and each
    // offset its cache.
    if (cacheIndices != offsetIndices) {
        throw LoadError::malformed(fmt::format("{}cache/offset layer indices differ (caches: {}, offsets: {})", label, listed(cacheIndices),
                                               listed(offsetIndices)));
    }
    // Indices 0, 1, 3 fail at k = 2, where 3 is found. Once this passes, the layers run from 0
    // without a gap, so the at() lookups below cannot throw.
    for (std::size_t k = 0; k < cacheIndices.size(); ++k) {
        if (cacheIndices[k] != static_cast<std::int64_t>(k)) {
            throw LoadError::invalidSize(fmt::format("{}layer indices not contiguous (gap at {})", label, k), static_cast<std::int64_t>(k), cacheIndices[k]);
        }
    }
    // Layer 0 sets the shape that the loop demands of every other layer, which is why one
    // cacheSeqLen can serve them all. With the default geometry [2, 1, 125, 16, 64] passes, and so
    // does a sequence length of 0.
    const auto& shape = caches.at(0)->shape;
    // A negative S would make every later size of the cache wrap.
    if (shape.size() != 5 || shape[0] != 2 || shape[1] != 1 || shape[2] < 0 || shape[3] != geometry.heads || shape[4] != geometry.headDim) {
        throw LoadError::malformed(label + "unexpected cache shape " + listed(shape));
    }
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = shape[2];
    for (std::size_t i = 0; i < cacheIndices.size(); ++i) {
        const auto& cache = *caches.at(static_cast<std::int64_t>(i));
        if (cache.shape != shape) {
            throw LoadError::malformed(fmt::format("{}cache shape mismatch at layer {} ({} vs {})", label, i, listed(cache.shape), listed(shape)));
        }
        if (cache.dtype != "F32") throw LoadError::malformed(fmt::format("{}layer {} cache dtype {} (want F32)", label, i, cache.dtype));
        const auto& offset = *offsets.at(static_cast<std::int64_t>(i));
        if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1}) {
            throw LoadError::malformed(fmt::format("{}layer {} offset shape/dtype unexpected ({}, {})", label, i, listed(offset.shape), offset.dtype));
        }
        // int64At reads eight bytes whatever the tensor holds, so the length has to be settled
        // before the call.
        if (offset.byteCount < 8) throw LoadError::invalidSize(fmt::format("{}layer {} offset holds {} bytes", label, i, offset.byteCount), 8, offset.byteCount);
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        layer.cache = floatsOf(bytes.substr(static_cast<std::size_t>(cache.byteOffset), static_cast<std::size_t>(cache.byteCount)));
        layer.offset = int64At(bytes, offset.byteOffset);
        snapshot.layers.push_back(std::move(layer));
    }
    return snapshot;
}

namespace {

// The floats of a required file, refused unless its count passes the check.
std::vector<float> floatFile(const fs::path& file, const std::string& name, std::int64_t expected, bool wholeRows) {
    // With an error_code, a path that cannot be queried counts as absent and gives fileNotFound
    // instead of a filesystem exception.
    std::error_code missing;
    if (!fs::exists(file, missing)) throw LoadError::fileNotFound(name);
    auto values = floatsOf(platform::readFileContents(file));
    const auto count = static_cast<std::int64_t>(values.size());
    // With wholeRows, expected is a row width and any positive multiple passes: for 1024, 2048
    // floats are two rows, while 1500 or 0 are refused. Otherwise the count must match exactly.
    if (wholeRows ? (count == 0 || count % expected != 0) : count != expected) throw LoadError::invalidSize(name, expected, count);
    return values;
}

}  // namespace

PocketTtsConstantsBundle load(const fs::path& pack) {
    const fs::path constants = pack / "constants_bin";
    auto bos = floatFile(constants / "bos_emb.bin", "bos_emb", 32, false);
    auto table = floatFile(constants / "text_embed_table.bin", "text_embed_table", 1024, true);
    std::error_code missing;
    if (!fs::exists(constants / "tokenizer.model", missing)) throw LoadError::fileNotFound("tokenizer.model");
    const std::string model = platform::readFileContents(constants / "tokenizer.model");
    // Optional only so that the tokenizer can be built inside the try and moved out after it. The
    // file is read before the try, so a read error keeps its own type and only constructor errors
    // become tokenizerLoadFailed.
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(model);
    } catch (const std::exception& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }
    std::optional<std::vector<float>> bosBeforeVoice;
    // Absence is logged and leaves the optional empty, but a file that is present with the wrong
    // count still throws.
    if (!fs::exists(constants / "bos_before_voice.bin", missing)) {
        logger().debug("PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the language pack is updated");
    } else {
        bosBeforeVoice = floatFile(constants / "bos_before_voice.bin", "bos_before_voice", 1024, false);
    }
    logger().info("Loaded PocketTTS constants from " + pack.filename().string());
    return {std::move(bos), std::move(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

PocketTtsVoiceData loadVoice(std::string_view name, const fs::path& pack, const PocketTtsCacheGeometry& geometry) {
    // Dots, slashes, hyphens and spaces are dropped, not rejected: "../al-ba" loads
    // alba.safetensors. Only a name with nothing left is refused.
    std::string clean;
    for (const char32_t scalar : platform::toScalars(name)) {
        if (scalar == U'_' || platform::isLetter(scalar) || platform::isNumber(scalar)) platform::appendUtf8(clean, scalar);
    }
    if (clean.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(name));
    const fs::path file = pack / "constants_bin" / (clean + ".safetensors");
    std::error_code missing;
    if (!fs::exists(file, missing)) throw LoadError::fileNotFound(clean + ".safetensors");
    auto snapshot = voiceSnapshot(platform::readFileContents(file), clean, geometry);
    logger().info(fmt::format("Loaded PocketTTS voice '{}' from safetensors ({} layers, seq={})", clean, snapshot.layers.size(), snapshot.cacheSeqLen));
    // The empty prompt and zero length leave the snapshot as the voice's only data.
    return {{}, 0, std::move(snapshot)};
}

}  // namespace sonavel::PocketTtsConstantsLoader
