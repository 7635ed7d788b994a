#pragma once
// What callers of the sliding-window recogniser see: its configuration (left context,
// centre and right context of every window, when text is confirmed), the result of one
// window, its errors, and the records of its token-revision stream.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/random/uuid.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescoring-result.hpp"
#include "sonavel/shared/asr-config.hpp"
#include "sonavel/shared/asr-result.hpp"
#include "sonavel/shared/audio-stream.hpp"
#include "sonavel/shared/token-language-filter.hpp"

namespace sonavel {

struct SlidingWindowAsrConfig {
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t maximumWindowSamples = 240000;  // the longest model input

    double chunkSeconds = 11.0;  // centre of a full window, seconds; also how far windows advance
    double hypothesisChunkSeconds = 2.0;  // seconds; kept with the configuration, never read
    double leftContextSeconds = 2.0;  // audio decoded before the centre, seconds
    double rightContextSeconds = 2.0;  // look-ahead after the centre of a full window, seconds
    double minContextForConfirmation = 10.0;  // seconds the stream must have delivered before text is confirmed
    double confirmationThreshold = 0.85;  // least window confidence (0 to 1) at which its text is confirmed
    std::optional<TdtConfig> tdtConfig{};  // decoding settings; none: the defaults of asrConfig()
    std::optional<Language> language{};  // hint for every window's decode

    // The default state.
    static SlidingWindowAsrConfig defaultPreset() { return {}; }
    static SlidingWindowAsrConfig streaming();
    // A centre of chunkDuration seconds; hypothesisChunkSeconds the smaller of half of it and 1.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    SlidingWindowAsrConfig applying(TdtConfig settings) const;
    SlidingWindowAsrConfig applying(std::optional<Language> hint) const;

    // left + centre + right, each truncated to whole samples separately. Throws
    // std::logic_error for a product or a sum past 64 bits.
    std::int64_t windowSamples() const;
    ASRConfig asrConfig() const;
    // SlidingWindowAsrError invalidConfiguration for a window past 240,000 samples.
    void validate() const;
};

struct SlidingWindowTranscriptionUpdate {
    std::string text;  // after vocabulary replacements
    bool isConfirmed = false;
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp{};
    std::vector<int> tokenIds;  // as decoded, unfiltered
    std::vector<TokenTiming> tokenTimings;  // without unknown tokens; seconds from the start of the stream
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;
    std::optional<std::vector<RescoringResult>> ctcReplacements;
    std::string confirmedTranscript;  // the recogniser's whole confirmed text after this window
    std::string volatileTranscript;  // and its provisional tail

    // The text of each token timing.
    std::vector<std::string> tokens() const;
};

class SlidingWindowAsrError : public std::exception {
public:
    enum class Case {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError invalidConfiguration(std::string message);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Case errorCase() const { return case_; }
    const std::exception_ptr& underlying() const { return underlying_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    SlidingWindowAsrError(Case errorCase, std::string description, std::exception_ptr underlying = nullptr)
        : case_(errorCase), description_(std::move(description)), underlying_(std::move(underlying)) {}

    Case case_;
    std::string description_;
    std::exception_ptr underlying_;
};

// Half-open range of stream sample indices.
struct SampleRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;
    bool operator==(const SampleRange&) const = default;
};

// The recogniser's record of the current job's published lineage.
struct SlidingWindowTokenCursor {
    platform::Uuid jobID = platform::Uuid::random();
    std::int64_t ordinal = 0;  // of the last published revision
    std::int64_t count = 0;  // tokens in the published list
    std::int64_t stable = 0;  // leading tokens published as stable
    bool isTerminal = false;
    SampleRange window{};
    SampleRange center{};
};

struct SlidingWindowTokenRevision {
    platform::Uuid jobID{};
    std::int64_t ordinal = 0;  // 1 for the first revision of a job
    std::int64_t previousTokenCount = 0;
    std::int64_t retainedTokenCount = 0;  // a prefix of the previous list; the rest is withdrawn
    std::int64_t stableTokenCount = 0;  // never withdrawn, never decreasing within a job
    SampleRange window{};
    SampleRange center{};
    bool isTerminal = false;
    bool operator==(const SlidingWindowTokenRevision&) const = default;
};

struct SlidingWindowTokenUpdate {
    std::vector<TokenTiming> tokens;  // appended after the retained prefix
    SlidingWindowTokenRevision revision;
    bool isConfirmed = false;  // false in the terminal update
    bool operator==(const SlidingWindowTokenUpdate&) const = default;
};

class SlidingWindowTokenStreamError : public std::exception {
public:
    enum class Case { multipleSubscribers, unavailableJob, invalidNativeUpdate, invalidLineage };
    explicit SlidingWindowTokenStreamError(Case errorCase) : case_(errorCase) {}
    Case errorCase() const { return case_; }
    bool operator==(const SlidingWindowTokenStreamError& other) const { return case_ == other.case_; }
    const char* what() const noexcept override;

private:
    Case case_;
};

}  // namespace sonavel
