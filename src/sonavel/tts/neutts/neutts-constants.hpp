#pragma once
// The fixed numbers and vocabularies of NeuTTS: 24 kHz audio from codec codes (50 a second),
// a 768-token prefill window, a 2048-position key/value cache of 28 layers, the built-in
// reference speakers and the emotions.

#include <array>
#include <cstdint>
#include <string_view>

namespace sonavel::NeuTtsConstants {

inline constexpr int sampleRate = 24000;       // Hz
inline constexpr int hopLength = 480;          // samples per codec code
inline constexpr int codebookSize = 65536;     // codes; speech tokens are this many ids from "<|speech_0|>" on
inline constexpr int prefillLength = 768;      // most ids a prompt may have
inline constexpr int maxContext = 2048;        // positions of the decode model's cache
inline constexpr int maxCodecCodes = 2000;     // most codes one codec call decodes (40 s)
inline constexpr float temperature = 1.0f;
inline constexpr int topK = 50;
inline constexpr int minNewTokens = 50;        // the end of speech is barred before this many draws
inline constexpr int layerCount = 28;
inline constexpr int kvHeads = 4;
inline constexpr int headDim = 128;

// The reference speakers of the model repository, each with "samples/<id>.json"; the first
// is the default. Errors list them, and the loader fetches them, in this order.
inline constexpr std::array<std::string_view, 4> speakers{"alba", "bram", "cleo", "dorian"};
inline constexpr std::array<std::string_view, 7> emotions{"angry", "disgusted", "fearful", "happy", "neutral", "sad", "surprised"};
inline constexpr std::string_view defaultSpeaker = speakers.front();
inline constexpr std::string_view defaultEmotion = "neutral";

}  // namespace sonavel::NeuTtsConstants
