#pragma once
// The records every recogniser returns: a transcription result with its token
// timings, and words built from those timings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json-value.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescoring-result.hpp"
#include "sonavel/shared/asr-performance-metrics.hpp"

namespace sonavel {

// One decoded token with its place in time.
struct TokenTiming {
    std::string token;  // as the vocabulary gives it; a leading "▁" or space starts a word
    std::int64_t tokenId = 0;  // index in the model vocabulary
    double startTime = 0;  // seconds from the start of the audio
    double endTime = 0;  // seconds from the start of the audio
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
    platform::JsonValue toJson() const;
    static TokenTiming fromJson(const platform::JsonValue& json);
};

// One word with its place in time.
struct WordTiming {
    std::string word;  // without marker and surrounding white space
    double startTime = 0;  // start of its first token, seconds
    double endTime = 0;  // end of its last token, seconds

    bool operator==(const WordTiming&) const = default;
    platform::JsonValue toJson() const;
    static WordTiming fromJson(const platform::JsonValue& json);
};

// Words from tokens in order: a token starting with "▁" or a space starts a word,
// any other continues it; "<blank>", "<pad>" and empty tokens are skipped.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens);

// The outcome of one transcription.
struct ASRResult {
    std::string text;
    float confidence = 0;  // overall confidence of the transcript
    double duration = 0;  // length of the audio, seconds
    double processingTime = 0;  // time spent producing the result, seconds
    std::optional<std::vector<TokenTiming>> tokenTimings;  // in transcript order
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;  // vocabulary terms the keyword spotter found
    std::optional<std::vector<std::string>> ctcAppliedTerms;  // vocabulary terms written into the text
    std::optional<std::vector<RescoringResult>> ctcReplacements;  // one decision per candidate word

    bool operator==(const ASRResult&) const = default;

    // Seconds of audio per second of work, in single precision.
    float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

    // A new result with the text and the three vocabulary fields replaced.
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied,
                            std::optional<std::vector<RescoringResult>> replacements) const;

    // Keys in field order; absent optional fields are left out.
    platform::JsonValue toJson() const;
    // Throws platform::JsonError when a required key is missing or of the wrong type;
    // a missing or null optional key reads as absent.
    static ASRResult fromJson(const platform::JsonValue& json);
};

}  // namespace sonavel
