/*
 * Reads a model's metadata JSON into a plain config and, as a separate step, checks whether its
 * numbers can be run on. Parsing replaces a missing or mistyped value by a fallback but accepts
 * numbers out of range, so a caller has to ask validationProblem before relying on them. That
 * check stops at its first finding and names the JSON key, not the field.
 */
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-config.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/asr/parakeet/streaming/metadata-values.hpp"
#include "sonavel/shared/asr-error.hpp"

namespace sonavel {

using platform::JsonValue;

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& metadataPath) {
    return fromJsonText(platform::readFileContents(metadataPath));
}

NemotronStreamingConfig NemotronStreamingConfig::fromJsonText(std::string_view text) {
    auto json = JsonValue::parse(text);
    // A top-level scalar such as 5 is reported as a parser error, while [] passes this test and
    // meets the ASRError below.
    if (json.kind() != JsonValue::Kind::object && json.kind() != JsonValue::Kind::array) {
        throw platform::JsonError("JSON text must have an object or an array at top level");
    }
    if (json.kind() != JsonValue::Kind::object) throw ASRError::processingFailed("Invalid metadata.json format");
    auto integer = [&](std::string_view key, std::int64_t fallback) { return wholeNumber(json.find(key)).value_or(fallback); };
    auto shape = [&](std::string_view key, std::vector<std::int64_t> fallback) {
        return wholeNumbers(json.find(key)).value_or(std::move(fallback));
    };
    NemotronStreamingConfig config;
    config.sampleRate = integer("sample_rate", 16000);
    config.melFeatures = integer("mel_features", 128);
    // These fallbacks fit together: 9 cached plus 112 new frames make 121, and 112 × 160 = 17920
    // samples last 1120 ms at 16000 Hz. They override the struct's own 224-frame values, so a key
    // left out here would mix the two geometries.
    config.chunkMelFrames = integer("chunk_mel_frames", 112);
    config.chunkMs = integer("chunk_ms", 1120);
    config.preEncodeCache = integer("pre_encode_cache", 9);
    config.totalMelFrames = integer("total_mel_frames", 121);
    config.vocabSize = integer("vocab_size", 1024);
    config.blankIdx = integer("blank_idx", 1024);
    config.encoderDim = integer("encoder_dim", 1024);
    config.decoderHidden = integer("decoder_hidden", 640);
    config.decoderLayers = integer("decoder_layers", 2);
    config.cacheChannelShape = shape("cache_channel_shape", {1, 24, 70, 1024});
    config.cacheTimeShape = shape("cache_time_shape", {1, 24, 1024, 8});
    return config;
}

std::optional<std::string> NemotronStreamingConfig::validationProblem() const {
    constexpr auto int32Max = std::numeric_limits<std::int32_t>::max();
    constexpr auto int32Min = std::numeric_limits<std::int32_t>::min();
    if (chunkMelFrames < 1) return fmt::format("chunk_mel_frames must be at least 1, not {}", chunkMelFrames);
    // chunkSamples multiplies by 160, and signed overflow is undefined; the largest count let
    // through is 57646075230342348.
    if (chunkMelFrames > std::numeric_limits<std::int64_t>::max() / 160) {
        return fmt::format("chunk_mel_frames {} makes a chunk too long to count in samples", chunkMelFrames);
    }
    if (melFeatures < 1) return fmt::format("mel_features must be at least 1, not {}", melFeatures);
    // Since the cache may not be negative, a negative total_mel_frames fails here as well; a cache
    // equal to the total passes.
    if (preEncodeCache < 0 || preEncodeCache > totalMelFrames) {
        return fmt::format("pre_encode_cache must lie between 0 and total_mel_frames ({}), not {}", totalMelFrames,
                           preEncodeCache);
    }
    if (blankIdx < int32Min || blankIdx > int32Max) {
        return fmt::format("blank_idx {} does not fit in 32 bits", blankIdx);
    }
    if (decoderHidden < 1) return fmt::format("decoder_hidden must be at least 1, not {}", decoderHidden);
    if (decoderLayers < 1) return fmt::format("decoder_layers must be at least 1, not {}", decoderLayers);
    for (const auto& [key, dims] : {std::pair{"cache_channel_shape", &cacheChannelShape}, std::pair{"cache_time_shape", &cacheTimeShape}}) {
        if (dims->empty()) return fmt::format("{} must not be empty", key);
        for (auto dim : *dims) {
            if (dim < 1) return fmt::format("{} must hold only positive sizes, not {}", key, dim);
        }
    }
    return std::nullopt;
}

}  // namespace sonavel
