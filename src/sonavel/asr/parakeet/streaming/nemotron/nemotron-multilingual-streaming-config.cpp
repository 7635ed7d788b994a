/*
 * Builds a configuration from metadata text, finds the prompt id for a language code and checks
 * the values' ranges. Reading is lenient: a missing or ill-typed key keeps a default, and no range
 * is checked there. Call requireUsable between parsing and the first use of the values, as it
 * turns the first problem found into an exception.
 */
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-multilingual-streaming-config.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/asr/parakeet/streaming/metadata-values.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/shared/asr-error.hpp"

namespace sonavel {

using nemotron_detail::lowercasedAscii;
using nemotron_detail::uppercasedAscii;

using platform::JsonValue;

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromFile(const std::filesystem::path& metadataPath) {
    return fromJsonText(platform::readFileContents(metadataPath));
}

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromJsonText(std::string_view text) {
    auto json = JsonValue::parse(text);
    if (json.kind() != JsonValue::Kind::object) {
        throw ASRError::processingFailed("Invalid multilingual metadata.json format");
    }
    // An absent key and one of the wrong type are treated alike: "num_prompts": "64", a string,
    // gives 128.
    auto integer = [&](std::string_view key, std::int64_t fallback) {
        return wholeNumber(json.find(key)).value_or(fallback);
    };
    NemotronMultilingualStreamingConfig config;
    // Keys in this order, so that the dependent defaults see the values they depend on.
    config.chunkMelFrames = integer("chunk_mel_frames", 112);
    config.sampleRate = integer("sample_rate", 16000);
    config.melFeatures = integer("mel_features", 128);
    // With chunk_mel_frames 56 and neither dependent key present, chunkMs becomes 560 and
    // totalMelFrames 56 + 9 = 65.
    config.chunkMs = integer("chunk_ms", config.chunkMelFrames * 10);
    config.preEncodeCache = integer("pre_encode_cache", 9);
    config.totalMelFrames = integer("total_mel_frames", config.chunkMelFrames + 9);
    config.vocabSize = integer("vocab_size", 13087);
    // Without its own key the blank is the vocabulary size, one past the last ordinary id;
    // validationProblem therefore allows that value.
    config.blankIdx = integer("blank_idx", integer("vocab_size", 13087));
    config.encoderDim = integer("encoder_dim", 1024);
    config.decoderHidden = integer("decoder_hidden", 640);
    config.decoderLayers = integer("decoder_layers", 2);
    // A shape that is missing or holds anything but whole numbers leaves the member's initial
    // value.
    if (auto shape = wholeNumbers(json.find("cache_channel_shape"))) config.cacheChannelShape = *shape;
    if (auto shape = wholeNumbers(json.find("cache_time_shape"))) config.cacheTimeShape = *shape;
    config.numPrompts = integer("num_prompts", 128);
    config.defaultPromptId = integer("default_prompt_id", 101);
    if (const auto* prompts = json.find("prompt_dictionary"); prompts && prompts->kind() == JsonValue::Kind::object) {
        std::map<std::string, std::int64_t> dictionary;
        // The dictionary is taken whole or not at all: one id that is no whole number keeps the
        // initial one. An empty object does replace it.
        bool whole = true;
        for (const auto& [code, id] : prompts->asObject()) {
            auto number = wholeNumber(&id);
            if (!number) {
                whole = false;
                break;
            }
            dictionary[code] = *number;
        }
        if (whole) config.promptDictionary = std::move(dictionary);
    }
    if (auto tags = wholeNumbers(json.find("lang_tag_token_ids"))) {
        config.langTagTokenIds = std::set<std::int64_t>(tags->begin(), tags->end());
    }
    return config;
}

// Tries ever looser spellings and ends at the default, so an unknown code is not an error. "EN_us"
// is looked up as written, then as "EN-us", "en-US" and "en". The exact form goes first so that a
// dictionary key in unusual case can still match.
std::int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& languageCode) const {
    if (!languageCode || languageCode->empty()) return defaultPromptId;
    auto lookup = [&](const std::string& code) -> std::optional<std::int64_t> {
        auto found = promptDictionary.find(code);
        if (found == promptDictionary.end()) return std::nullopt;
        return found->second;
    };
    if (auto id = lookup(*languageCode)) return *id;
    std::string dashed = *languageCode;
    for (auto& c : dashed) {
        if (c == '_') c = '-';
    }
    if (auto id = lookup(dashed)) return *id;
    // One split at the first "-", empty pieces dropped.
    std::vector<std::string> pieces;
    // Only the first dash splits: "zh-hans-cn" gives "zh" and "hans-cn", tried as "zh-HANS-CN" and
    // then "zh". "en-" leaves the single piece "en", and "-" leaves none and so gets the default.
    auto dash = dashed.find('-');
    if (dash == std::string::npos) {
        pieces.push_back(dashed);
    } else {
        if (dash > 0) pieces.push_back(dashed.substr(0, dash));
        if (dash + 1 < dashed.size()) pieces.push_back(dashed.substr(dash + 1));
    }
    if (pieces.size() == 2) {
        if (auto id = lookup(lowercasedAscii(pieces[0]) + "-" + uppercasedAscii(pieces[1]))) return *id;
    }
    if (!pieces.empty()) {
        if (auto id = lookup(lowercasedAscii(pieces[0]))) return *id;
    }
    return defaultPromptId;
}

// Returns the first problem only, or nothing when all values are in range.
std::optional<std::string> NemotronMultilingualStreamingConfig::validationProblem() const {
    auto outside = [](std::string_view key, std::int64_t value, std::int64_t low, std::int64_t high) -> std::optional<std::string> {
        if (value >= low && value <= high) return std::nullopt;
        return fmt::format("metadata.json: \"{}\" must be between {} and {}, not {}", key, low, high, value);
    };
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t maxCacheElements = std::int64_t{1} << 28;
    struct Range {
        std::string_view key;
        std::int64_t value, low, high;
    };
    // A row whose limit comes from another field stands after that field's own row, so its message
    // quotes a limit that has already passed.
    const Range ranges[] = {
        {"sample_rate", sampleRate, 1, 1'000'000},
        {"mel_features", melFeatures, 1, 1024},
        {"chunk_mel_frames", chunkMelFrames, 1, 100'000},
        {"chunk_ms", chunkMs, 1, int32Max},
        {"total_mel_frames", totalMelFrames, 1, 200'000},
        {"pre_encode_cache", preEncodeCache, 0, totalMelFrames},
        {"vocab_size", vocabSize, 1, 1 << 24},
        {"blank_idx", blankIdx, 0, vocabSize},
        {"encoder_dim", encoderDim, 1, 65536},
        {"decoder_hidden", decoderHidden, 1, 65536},
        {"decoder_layers", decoderLayers, 1, 64},
        {"num_prompts", numPrompts, 1, 65536},
        {"default_prompt_id", defaultPromptId, 0, numPrompts - 1},
    };
    for (const auto& range : ranges) {
        if (auto problem = outside(range.key, range.value, range.low, range.high)) return problem;
    }
    auto shapeProblem = [&](std::string_view key, const std::vector<std::int64_t>& shape) -> std::optional<std::string> {
        if (shape.empty()) return fmt::format("metadata.json: \"{}\" must not be empty", key);
        std::int64_t elements = 1;
        for (auto dimension : shape) {
            // Dividing the limit avoids an overflow in the product below, and the test for
            // dimensions under 1 comes first to rule out division by zero. For 65536 × 65536 the
            // second step compares 65536 with 2^28 / 65536 = 4096 and refuses the shape.
            if (dimension < 1 || dimension > maxCacheElements || elements > maxCacheElements / dimension) {
                return fmt::format("metadata.json: \"{}\" must have dimensions of at least 1 and at most {} elements in all",
                                   key, maxCacheElements);
            }
            elements *= dimension;
        }
        return std::nullopt;
    };
    if (auto problem = shapeProblem("cache_channel_shape", cacheChannelShape)) return problem;
    if (auto problem = shapeProblem("cache_time_shape", cacheTimeShape)) return problem;
    // Runs after numPrompts has passed its own range check, on which this limit rests.
    for (const auto& [code, id] : promptDictionary) {
        if (id < 0 || id >= numPrompts) {
            return fmt::format("metadata.json: \"prompt_dictionary\" maps \"{}\" to {}, outside 0 to {}", code, id,
                               numPrompts - 1);
        }
    }
    for (auto id : langTagTokenIds) {
        // Unlike the blank, a tag must be a real vocabulary entry, so vocabSize itself is refused.
        if (id < 0 || id >= vocabSize) {
            return fmt::format("metadata.json: \"lang_tag_token_ids\" holds {}, outside 0 to {}", id, vocabSize - 1);
        }
    }
    return std::nullopt;
}

// Once this returns, promptId can give only ids from 0 to numPrompts - 1, since the default and
// the dictionary entries were both checked.
void requireUsable(const NemotronMultilingualStreamingConfig& config) {
    if (auto problem = config.validationProblem()) throw ASRError::processingFailed(*problem);
}

}  // namespace sonavel
