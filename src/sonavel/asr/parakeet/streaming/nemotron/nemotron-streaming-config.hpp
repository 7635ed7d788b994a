#pragma once
// The chunk geometry, blank id, decoder sizes and encoder cache shapes of the English
// cache-aware streaming model: built-in values (a 2240 ms chunk) and the reader of a model
// folder's metadata.json, whose defaults describe a 1120 ms chunk instead.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel {

struct NemotronStreamingConfig {
    std::int64_t sampleRate = 16000;  // Hz; carried, not consulted
    std::int64_t melFeatures = 128;  // mel bands per frame
    std::int64_t chunkMelFrames = 224;  // new mel frames per chunk
    std::int64_t chunkMs = 2240;  // chunk length, milliseconds; for logs and the display name
    std::int64_t preEncodeCache = 9;  // mel frames carried over from the previous chunk
    std::int64_t totalMelFrames = 233;  // mel frames the encoder receives per chunk
    std::int64_t vocabSize = 1024;  // non-blank tokens; carried, not consulted
    std::int64_t blankIdx = 1024;  // id of the blank token
    std::int64_t encoderDim = 1024;  // width of an encoder frame; carried, not consulted
    std::int64_t decoderHidden = 640;  // width of the prediction network's LSTM state
    std::int64_t decoderLayers = 2;  // LSTM layers of the prediction network
    std::vector<std::int64_t> cacheChannelShape = {1, 24, 70, 1024};  // encoder channel cache
    std::vector<std::int64_t> cacheTimeShape = {1, 24, 1024, 8};  // encoder time cache

    // The reader: the file's read error and the parser's error pass on (a top level that
    // is neither an object nor an array is the parser's too); an array at top level is
    // ASRError processingFailed "Invalid metadata.json format". A missing or wrongly typed
    // value takes its reader default; values are taken as they stand.
    static NemotronStreamingConfig fromFile(const std::filesystem::path& metadataPath);
    static NemotronStreamingConfig fromJsonText(std::string_view text);

    // chunkMelFrames × 160: one mel frame is a hop of 160 samples.
    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

    // The first value a recogniser cannot run on (one that would never advance, overflow,
    // or size an array wrongly), in words naming its metadata key; none when all can run.
    std::optional<std::string> validationProblem() const;

    bool operator==(const NemotronStreamingConfig&) const = default;
};

}  // namespace sonavel
