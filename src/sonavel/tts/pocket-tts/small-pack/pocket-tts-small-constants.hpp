#pragma once
// Everything of a small pack that is not a model: its two descriptions, the float tables of
// "constants_bin", the SentencePiece tokenizer and its voices, which are either KV snapshots
// ("constants_bin/<voice>.safetensors") or conditioning rows ("voices/<voice>.safetensors").

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/tts/pocket-tts/sentence-piece-tokenizer.hpp"
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-pack-description.hpp"

namespace sonavel {

struct PocketTtsSmallVoice {
    std::string name;  // the file name without ".safetensors"
    std::vector<std::vector<float>> kLayers;  // per layer: n x numKvHeads x headDim keys
    std::vector<std::vector<float>> vLayers;
    std::int64_t promptLength = 0;  // n, the prompt positions of every layer
    bool operator==(const PocketTtsSmallVoice&) const = default;
};

struct PocketTtsSmallConstants {
    struct Conditioning {
        std::vector<float> rows;  // count rows of dModel values
        std::int64_t count = 0;
    };

    PocketTtsSmallArch arch;
    PocketTtsSmallStateInfo state;
    std::vector<float> bosEmbedding;       // ldim values
    std::vector<float> textEmbedTable;     // textVocab rows of dModel values
    SentencePieceTokenizer tokenizer;
    std::vector<float> bosBeforeVoice;     // dModel values, or empty
    std::vector<float> speakerProjWeight;  // whole rows of dModel values, or empty
    std::filesystem::path constantsBinDirectory;
    std::filesystem::path voicesDirectory;  // need not exist

    // Throws PocketTTSError and PocketTtsConstantsLoadError as the tables are found wanting;
    // read, JSON and tokenizer errors pass unchanged.
    static PocketTtsSmallConstants load(const std::filesystem::path& pack);

    // A "/" in a name is removed before it is looked up.
    PocketTtsSmallVoice loadVoice(std::string_view name) const;
    Conditioning loadVoiceConditioning(std::string_view name) const;
    bool hasKVSnapshot(std::string_view name) const;
    // The voices of both folders, each once, sorted.
    std::vector<std::string> voiceNames() const;
    // One dModel row per id, ids clamped to the table.
    std::vector<float> embed(std::span<const std::int64_t> tokenIds) const;
};

}  // namespace sonavel
