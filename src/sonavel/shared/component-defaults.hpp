#pragma once
// Starting values of speech components that their own subsystems build: every new
// instance starts from these, before its constructor's own assignments. Fields not
// listed start empty, zero, false or absent. Loggers are made under the default
// subsystem with the category given.

#include <array>
#include <cstdint>
#include <string_view>

#include "sonavel/shared/asr-constants.hpp"

namespace sonavel {

struct VocabularyRescorerDefaults {
    static constexpr std::string_view loggerCategory = "VocabularyRescorer";
};

struct VocabularyBoostingSessionDefaults {
    static constexpr std::string_view loggerCategory = "VocabBoosting";
};

struct CtcKeywordSpotterDefaults {
    static constexpr std::string_view loggerCategory = "CtcKeywordSpotter";
    static constexpr int sampleRate = ASRConstants::sampleRate;  // Hz
    static constexpr int maxModelSamples = ASRConstants::maxModelSamples;  // 15 s at 16 kHz
    static constexpr int chunkOverlapSamples = 2 * sampleRate;  // 2 s at 16 kHz
    static constexpr float temperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    static constexpr bool debugMode = false;
};

// The token cursor starts with a newly generated random job id and all else zero
// or empty; live audio comes from the microphone until the caller says otherwise.
struct SlidingWindowAsrManagerDefaults {
    static constexpr std::string_view loggerCategory = "SlidingWindowASR";
};

struct SlidingWindowAsrSessionDefaults {
    static constexpr std::string_view loggerCategory = "SlidingWindowSession";
};

// Its audio converter and progress emitter start as new ones with their own defaults.
struct AsrManagerDefaults {
    static constexpr std::string_view loggerCategory = "ASR";
    // Known before any model or vocabulary is loaded.
    static constexpr std::array<int, 3> punctuationTokenIds = ASRConstants::punctuationTokens;
};

struct StreamingEouAsrManagerDefaults {
    static constexpr std::string_view loggerCategory = "StreamingEOU";
    static constexpr int hopLength = 160;  // samples
    static constexpr int eouDebounceMs = 1280;  // milliseconds

    // Settings of its log-mel processor.
    struct Mel {
        static constexpr int sampleRate = 16000;  // Hz
        static constexpr int nFFT = 512;
        static constexpr int hopLength = 160;  // samples
        static constexpr int winLength = 400;  // samples
        static constexpr float fMin = 0;  // Hz
        static constexpr float fMax = 8000;  // Hz
        static constexpr float preemph = 0.97f;
        static constexpr float logFloor = 0x1p-24f;
        static constexpr bool additiveLogFloor = true;  // the additive log-floor mode, not the clamped one
        static constexpr float padValue = 0;
        static constexpr int nMels = 128;
        static constexpr int padTo = 1;
        static constexpr bool windowPeriodic = false;
    };

    static_assert(Mel::hopLength == hopLength);
    static_assert(Mel::fMax == Mel::sampleRate / 2 && Mel::winLength <= Mel::nFFT);
};

struct StreamingNemotronAsrManagerDefaults {
    static constexpr std::string_view loggerCategory = "NemotronStreaming";
};

struct StreamingNemotronMultilingualAsrManagerDefaults {
    static constexpr std::string_view loggerCategory = "NemotronMultilingualStreaming";
    static constexpr int jointNoEncProjBatchedK = 8;
    static constexpr bool appendTerminalPunctuation = false;
};

struct RnntDecoderDefaults {
    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr int hiddenSize = ASRConstants::decoderHiddenSize;
    static constexpr int layers = 1;
};

struct StreamingUnifiedAsrManagerDefaults {
    static constexpr std::string_view loggerCategory = "UnifiedStreaming";
    static constexpr double vocabSegmentSeconds = 15.0;
    static constexpr double vocabPreRollSeconds = 1.0;
};

struct UnifiedAsrManagerDefaults {
    static constexpr std::string_view loggerCategory = "UnifiedOffline";
};

}  // namespace sonavel
