#pragma once
// The fixed inputs of a PocketTTS language pack read from its "constants_bin" folder: headerless
// little-endian float files, and the built-in voices, safetensors files holding a ready
// key-value cache of the voice prompt.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-safetensors.hpp"
#include "sonavel/tts/pocket-tts/sentence-piece-tokenizer.hpp"

namespace sonavel {

// A built-in voice's key-value cache: per layer [2, 1, cacheSeqLen, heads, headDim] floats (keys,
// then values) and the layer's position counter.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        std::vector<float> cache;
        std::int64_t offset = 0;
        bool operator==(const LayerCache&) const = default;
    };
    std::vector<LayerCache> layers;
    std::int64_t cacheSeqLen = 0;
    bool operator==(const PocketTtsVoiceCacheSnapshot&) const = default;
};

// A built-in voice carries a snapshot; a cloned voice promptLength conditioning rows of 1024.
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;
    std::int64_t promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

// A pack's constants and tokenizer.
struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;                // the 32 values of every flow step's "bos_emb"
    std::vector<float> textEmbedTable;              // rows of 1024, one per token id
    SentencePieceTokenizer tokenizer;
    std::optional<std::vector<float>> bosBeforeVoice;  // 1024 values ahead of a cloned voice; absent in older packs
};

namespace PocketTtsConstantsLoader {

// <pack>/constants_bin: "bos_emb.bin" (32 floats), "text_embed_table.bin" (whole rows of 1024),
// "tokenizer.model", and "bos_before_voice.bin" (1024 floats) when present. Throws
// PocketTtsConstantsLoadError; read errors pass unchanged.
PocketTtsConstantsBundle load(const std::filesystem::path& pack);

// The little-endian floats of a headerless file; 1 to 3 trailing bytes are ignored.
std::vector<float> floatsOf(std::string_view bytes);

// <pack>/constants_bin/<name>.safetensors, the name cleaned to its letters, digits and "_".
// The cache shape must be [2, 1, S, heads, headDim] of the geometry in every layer.
PocketTtsVoiceData loadVoice(std::string_view name, const std::filesystem::path& pack,
                             const PocketTtsCacheGeometry& geometry = PocketTtsCacheGeometry{});
// The snapshot of one voice file's bytes; label opens every message.
PocketTtsVoiceCacheSnapshot voiceSnapshot(std::string_view bytes, std::string_view label,
                                          const PocketTtsCacheGeometry& geometry = PocketTtsCacheGeometry{});

}  // namespace PocketTtsConstantsLoader
}  // namespace sonavel
