#pragma once
// The values of the voice-activity detector: its settings, the segmentation and hysteresis
// settings, the model's recurrent state carried between 4096-sample chunks, a chunk's
// result, a speech segment in seconds, the streaming state, events and results, and the
// detector's error. Audio is 16 kHz mono; sample indices count from the start of the
// stream or buffer.

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "platform/ml/model.hpp"

namespace sonavel {

struct VadConfig {
    float defaultThreshold = 0.85f;  // speech probability from which a chunk is voice; the speech threshold by default
    bool debugMode = false;  // carried; nothing reads it
    platform::ComputeUnits computeUnits = platform::ComputeUnits::cpuAndNeuralEngine;  // for a model the detector loads

    bool operator==(const VadConfig&) const = default;
};

struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;  // seconds: the shortest segment segmentation keeps
    double minSilenceDuration = 0.75;  // seconds of silence that end a segment or a streaming speech run
    double maxSpeechDuration = 14.0;  // seconds before segmentation splits a segment; infinity: no limit
    double speechPadding = 0.1;  // seconds added around speech
    float silenceThresholdForSplit = 0.3f;  // a split silence's lowest probability must be at most this
    std::optional<float> negativeThreshold{};  // probability below which a chunk is silence; none: derived
    float negativeThresholdOffset = 0.15f;  // from the speech threshold to the silence threshold
    double minSilenceAtMaxSpeech = 0.098;  // seconds a silence must exceed to be a split point
    bool useMaxPossibleSilenceAtMaxSpeech = true;  // split at the longest remembered silence, else the latest

    // The configuration, or none when a value is out of range (NaN included): durations
    // at least 0 (maxSpeechDuration above 0, infinity allowed), thresholds within 0...1,
    // the offset at least 0.
    static std::optional<VadSegmentationConfig> make(double minSpeechDuration, double minSilenceDuration,
                                                     double maxSpeechDuration, double speechPadding,
                                                     float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                                     float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                                     bool useMaxPossibleSilenceAtMaxSpeech);

    // The silence threshold for a speech threshold of baseThreshold: negativeThreshold, else
    // baseThreshold less the offset, at least 0.01.
    float effectiveNegativeThreshold(float baseThreshold) const;
    // (speech threshold, silence threshold) with the detector's default threshold: with a
    // negative threshold, the speech threshold is it plus the offset, at most 1.
    std::pair<float, float> thresholdPair(float defaultThreshold) const;

    bool operator==(const VadSegmentationConfig&) const = default;
};

struct VadState {
    static constexpr std::size_t stateSize = 128;
    static constexpr std::size_t contextLength = 64;  // samples of the previous chunk before the new ones

    std::array<float, stateSize> hiddenState{};
    std::array<float, stateSize> cellState{};
    std::array<float, contextLength> context{};

    static VadState initial() { return {}; }
    bool operator==(const VadState&) const = default;
};

struct VadResult {
    float probability = 0;  // the chunk's speech probability
    bool isVoiceActive = false;  // probability at or above the detector's default threshold
    double processingTime = 0;  // seconds spent on the chunk
    VadState outputState;  // to pass with the stream's next chunk
};

struct VadSegment {
    double startTime = 0;  // seconds
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    // Seconds times the rate, truncated toward zero.
    std::int64_t startSample(int sampleRate) const { return std::int64_t(startTime * sampleRate); }
    std::int64_t endSample(int sampleRate) const { return std::int64_t(endTime * sampleRate); }
    std::int64_t sampleCount(int sampleRate) const { return endSample(sampleRate) - startSample(sampleRate); }
    bool operator==(const VadSegment&) const = default;
};

struct VadStreamState {
    VadState modelState;
    bool triggered = false;  // a speech run is open
    // The pending end of the run: the end of the first chunk of the current silence.
    std::optional<std::int64_t> tempEndSample{};
    std::int64_t processedSamples = 0;
    // The start of that first silent chunk, where the run ends when the silence lasts.
    std::optional<std::int64_t> tempSilenceStartSample{};

    static VadStreamState initial() { return {}; }
    bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };
    Kind kind = Kind::speechStart;
    std::int64_t sampleIndex = 0;
    std::optional<double> time{};  // seconds, only when asked for

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }
    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state;  // to pass with the next chunk
    std::optional<VadStreamEvent> event;  // at most one per chunk
    float probability = 0;
};

class VadError : public std::exception {
public:
    enum class Case { modelProcessingFailed, notInitialized, modelLoadingFailed };

    // "Model processing failed: <text>"
    static VadError modelProcessingFailed(std::string text);
    // "VAD system not initialized"
    static VadError notInitialized() { return VadError(Case::notInitialized, {}); }
    // "Failed to load VAD model"
    static VadError modelLoadingFailed() { return VadError(Case::modelLoadingFailed, {}); }

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    VadError(Case errorCase, std::string text);

    Case case_;
    std::string text_;
    std::string description_;
};

}  // namespace sonavel
