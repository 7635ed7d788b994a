#pragma once
// The fixed numbers of the multilingual Chatterbox model family, its languages and the
// published sampling defaults; and the dimensions record through which the tables checks,
// the loader and the synthesizer read those numbers, so that small models can stand in.

#include <array>
#include <cstdint>
#include <string_view>

namespace sonavel {

namespace ChatterboxConstants {
inline constexpr std::int64_t sampleRate = 24000;        // Hz
inline constexpr std::int64_t samplesPerMelFrame = 480;  // 20 ms
inline constexpr std::int64_t prefillLength = 256;       // positions in the prefill window
inline constexpr std::int64_t maxContext = 1024;         // positions in the decoder's context
inline constexpr std::int64_t hiddenSize = 1024;         // width of every embedding row
inline constexpr std::int64_t layerCount = 30;
inline constexpr std::int64_t kvHeads = 16;
inline constexpr std::int64_t headDim = 64;
inline constexpr std::int64_t condLength = 34;  // voice-conditioning positions the family is built for
inline constexpr std::int64_t textVocabSize = 2454;
inline constexpr std::int64_t startTextToken = 255;
inline constexpr std::int64_t stopTextToken = 0;
inline constexpr std::int64_t startSpeechToken = 6561;
inline constexpr std::int64_t stopSpeechToken = 6562;
inline constexpr std::int64_t speechVocabSize = 6561;  // speech tokens proper, ids 0 to 6560
inline constexpr std::int64_t outputVocabSize = 8194;  // width of the logits
inline constexpr std::int64_t flowTokenBucket = 500;
inline constexpr std::int64_t melFrameBucket = 1000;
inline constexpr std::int64_t hiftHarmonics = 9;
inline constexpr float cfgWeight = 0.5f;
inline constexpr float temperature = 0.8f;
inline constexpr float repetitionPenalty = 2.0f;
inline constexpr float minP = 0.05f;
inline constexpr float topP = 1.0f;  // 1: the stage is skipped
inline constexpr std::int64_t maxNewTokens = 1000;

// ISO 639-1 codes the text front end handles, sorted.
inline constexpr std::array<std::string_view, 18> supportedLanguages{
    "ar", "da", "de", "el", "en", "es", "fi", "fr", "hi", "it", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
// Languages of the model that need a text front end this engine lacks; refused like any other.
inline constexpr std::array<std::string_view, 5> unsupportedLanguages{"zh", "ja", "he", "ko", "ru"};
inline constexpr std::string_view defaultLanguage = "en";
inline constexpr std::string_view defaultVoice = "default";

bool isSupportedLanguage(std::string_view code);
}  // namespace ChatterboxConstants

// The sizes the models, tables and synthesis agree on; the default is the published family.
struct ChatterboxDimensions {
    std::int64_t layerCount = ChatterboxConstants::layerCount;  // one key and one value state buffer each
    std::int64_t kvHeads = ChatterboxConstants::kvHeads;
    std::int64_t headDim = ChatterboxConstants::headDim;
    std::int64_t maxContext = ChatterboxConstants::maxContext;        // decoder positions
    std::int64_t prefillLength = ChatterboxConstants::prefillLength;  // prefill window
    std::int64_t hiddenSize = ChatterboxConstants::hiddenSize;        // embedding row width
    std::int64_t textVocabSize = ChatterboxConstants::textVocabSize;  // least text embedding rows
    std::int64_t startTextToken = ChatterboxConstants::startTextToken;
    std::int64_t stopTextToken = ChatterboxConstants::stopTextToken;
    std::int64_t speechVocabSize = ChatterboxConstants::speechVocabSize;  // start and stop of speech follow it
    std::int64_t outputVocabSize = ChatterboxConstants::outputVocabSize;  // logits per guidance row
    std::int64_t maxNewTokens = ChatterboxConstants::maxNewTokens;
    std::int64_t flowTokenBucket = ChatterboxConstants::flowTokenBucket;
    std::int64_t melFrameBucket = ChatterboxConstants::melFrameBucket;
    std::int64_t melChannels = 80;
    std::int64_t speakerEmbeddingSize = 192;
    std::int64_t hiftHarmonics = ChatterboxConstants::hiftHarmonics;
    std::int64_t samplesPerMelFrame = ChatterboxConstants::samplesPerMelFrame;
    std::int64_t alignmentHeads = 3;

    std::int64_t startSpeechToken() const { return speechVocabSize; }
    std::int64_t stopSpeechToken() const { return speechVocabSize + 1; }
    // Values of one state buffer: two guidance rows of every head over the whole context.
    std::int64_t layerElements() const { return 2 * kvHeads * maxContext * headDim; }
};

}  // namespace sonavel
