#pragma once
// The geometry of one multilingual streaming model variant, as its "metadata.json" states
// it, with a default for every key, and the rule from a language code to the encoder's
// prompt id.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel {

struct NemotronMultilingualStreamingConfig {
    std::int64_t sampleRate = 16000;  // input sample rate, Hz
    std::int64_t melFeatures = 128;  // mel bins per frame
    std::int64_t chunkMelFrames = 112;  // mel frames of new audio per chunk
    std::int64_t chunkMs = 1120;  // chunk length, milliseconds
    std::int64_t preEncodeCache = 9;  // mel frames carried from the previous chunk in front of each chunk
    std::int64_t totalMelFrames = 121;  // mel frames the encoder takes per call
    std::int64_t vocabSize = 13087;  // token ids of the vocabulary
    std::int64_t blankIdx = 13087;  // token id of the transducer blank
    std::int64_t encoderDim = 1024;  // width of an encoder frame
    std::int64_t decoderHidden = 640;  // width of the prediction network's state
    std::int64_t decoderLayers = 2;  // layers of the prediction network's state
    std::vector<std::int64_t> cacheChannelShape = {1, 24, 56, 1024};  // encoder channel cache
    std::vector<std::int64_t> cacheTimeShape = {1, 24, 1024, 8};  // encoder time cache
    std::int64_t numPrompts = 128;  // prompt ids the encoder accepts
    std::int64_t defaultPromptId = 101;  // prompt without a language, or for an unknown code
    std::map<std::string, std::int64_t> promptDictionary = {{"auto", 101}};  // language code to prompt id
    std::set<std::int64_t> langTagTokenIds{};  // token ids whose pieces are language tags

    // Reads a metadata.json: the file's read error and the parser's error pass on; JSON
    // that is not an object is ASRError processingFailed "Invalid multilingual
    // metadata.json format". A key of the wrong type takes its default.
    static NemotronMultilingualStreamingConfig fromFile(const std::filesystem::path& metadataPath);
    static NemotronMultilingualStreamingConfig fromJsonText(std::string_view text);

    // 160 samples per mel frame, whatever sampleRate says.
    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }
    // Never fails: unknown or absent codes give defaultPromptId.
    std::int64_t promptId(const std::optional<std::string>& languageCode) const;

    // The first value that would size a buffer wrongly or not fit where it goes, in words
    // naming its key; none when the recogniser can run on this geometry.
    std::optional<std::string> validationProblem() const;

    bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

// Throws ASRError processingFailed carrying the validation problem, if there is one.
void requireUsable(const NemotronMultilingualStreamingConfig& config);

}  // namespace sonavel
