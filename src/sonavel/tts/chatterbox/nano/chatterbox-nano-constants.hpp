#pragma once
// The fixed numbers of Chatterbox Nano: a 12-layer speech-token language model with a
// 768-wide embedding, a mean-flow model and a HiFT vocoder, at 24 kHz.

#include <cstdint>
#include <string_view>

namespace sonavel::ChatterboxNanoConstants {

inline constexpr int sampleRate = 24000;          // Hz
inline constexpr int samplesPerMelFrame = 480;    // 20 ms
inline constexpr int prefillLength = 512;         // positions of the prefill window: conditioning, text, start of speech
inline constexpr int maxContext = 1536;           // positions of the decoder's key/value cache
inline constexpr int hiddenSize = 768;            // width of every embedding row
inline constexpr int layerCount = 12;             // one key and one value cache buffer each
inline constexpr int kvHeads = 12;
inline constexpr int headDim = 64;
inline constexpr int textVocabSize = 50276;       // least rows of the text-embedding table
inline constexpr int startSpeechToken = 6561;     // closes the prompt
inline constexpr int stopSpeechToken = 6562;      // ends generation
inline constexpr int speechVocabSize = 6561;      // speech tokens proper are 0 ..< this
inline constexpr int outputVocabSize = 6563;      // logits per step; least rows of the speech-embedding table
inline constexpr int silenceToken = 4299;         // appended after the generated speech
inline constexpr int silenceTokenCount = 3;
inline constexpr int flowTokenBucket = 500;       // of the standard capacity
inline constexpr int melFrameBucket = 1000;       // of the standard capacity
inline constexpr int hiftHarmonics = 9;           // rows of the vocoder's phase and noise inputs
inline constexpr float temperature = 0.8f;
inline constexpr int topK = 1000;
inline constexpr float topP = 0.95f;
inline constexpr float repetitionPenalty = 1.2f;
inline constexpr int maxNewTokens = 1000;         // most tokens sampled in one synthesis
inline constexpr std::string_view defaultVoice = "default";

// Values of one decoder cache buffer: heads x positions x dimensions.
inline constexpr std::int64_t kvLayerElements = std::int64_t{kvHeads} * maxContext * headDim;

}  // namespace sonavel::ChatterboxNanoConstants
