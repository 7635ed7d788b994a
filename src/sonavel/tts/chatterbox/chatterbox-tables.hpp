#pragma once
// The embedding tables and voice conditioning of both Chatterbox engines, kept outside the
// models in two safetensors files of the repository, with the dimension checks that decide
// whether a downloaded repository is usable. Every refusal is ChatterboxError
// (malformedAsset); a read error or a JSON syntax error in a header passes through as it is.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonavel/tts/chatterbox/chatterbox-constants.hpp"

namespace sonavel {

// What the Nano engine's tables must hold.
struct ChatterboxNanoTableLimits {
    std::int64_t hiddenSize = 768;       // columns of both tables and of the voice's conditioning
    std::int64_t leastTextRows = 50276;
    std::int64_t leastSpeechRows = 6563;
};

struct ChatterboxTables {
    struct Table {
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        std::vector<float> values;  // rows x cols, row-major

        const float* row(std::int64_t index) const { return values.data() + index * cols; }
    };

    struct Voice {
        Table condEmb;                         // the language model's conditioning rows
        std::vector<std::int32_t> promptTokens;  // the voice prompt's speech tokens
        Table promptFeat;                      // the flow's prompt mel frames, two per prompt token
        std::vector<float> embedding;          // the flow's speaker embedding
    };

    // The Nano engine's tables.
    struct Nano {
        Table textEmb;
        Table speechEmb;
    };

    using NanoLimits = ChatterboxNanoTableLimits;

    Table textEmb;    // "text_emb": one row per text token id
    Table speechEmb;  // "speech_emb": one row per speech token id
    Table textPos;    // "text_pos_emb": one row per text position
    Table speechPos;  // "speech_pos_emb": one row per speech position

    static ChatterboxTables load(const std::filesystem::path& tablesFile);
    // "t3_cond_emb", "prompt_feat", "prompt_token", "embedding", in that order. Both engines.
    static Voice loadVoice(const std::filesystem::path& voiceFile);
    // "text_emb", then "speech_emb".
    static Nano loadNano(const std::filesystem::path& tablesFile);

    // "tables dimensions mismatch", then "voice dimensions mismatch".
    static void validate(const ChatterboxTables& tables, const Voice& voice, const ChatterboxDimensions& dimensions = {});
    static void validateNano(const Nano& tables, const Voice& voice, const NanoLimits& limits = {},
                             const ChatterboxDimensions& flow = {});
    // The voice half of both checks: condEmb of hiddenSize columns, promptFeat of melChannels
    // columns and two rows per prompt token, at most melFrameBucket of them, and
    // speakerEmbeddingSize embedding values.
    static void validateVoice(const Voice& voice, std::int64_t hiddenSize, const ChatterboxDimensions& flow);
};

// One safetensors file read whole and indexed; it lives for one load.
class SafetensorsFile {
public:
    struct Entry {
        std::string dtype;  // as written; refused only when read
        std::vector<std::int64_t> shape;
        std::int64_t begin = 0;  // [begin, end) from the start of the data section
        std::int64_t end = 0;
    };

    static SafetensorsFile open(const std::filesystem::path& file);

    // "missing tensor '<name>'" when absent.
    const Entry& entry(std::string_view name) const;
    // F32 copied, F16 widened.
    std::vector<float> floatValues(std::string_view name) const;
    // I32 only; the shape is not consulted.
    std::vector<std::int32_t> int32Values(std::string_view name) const;
    // Leading dimensions of 1 dropped; the last remaining one is the columns.
    ChatterboxTables::Table table(std::string_view name) const;

    std::size_t entryCount() const { return entries_.size(); }
    std::int64_t dataStart() const { return dataStart_; }

private:
    SafetensorsFile() = default;
    std::string_view bytesOf(const Entry& entry) const;

    std::string data_;
    std::unordered_map<std::string, Entry> entries_;
    std::int64_t dataStart_ = 0;
};

}  // namespace sonavel
