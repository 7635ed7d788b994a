#pragma once
// The LuxTTS engine's numeric settings.

#include <array>
#include <cstddef>
#include <cstdint>

namespace sonavel::LuxTtsConstants {

inline constexpr int melSampleRate = 24000;     // Hz, of the prompt audio and its mel
inline constexpr int outputSampleRate = 48000;  // Hz, of the synthesized audio
inline constexpr std::size_t nFFT = 1024;
inline constexpr std::size_t hopLength = 256;  // samples per mel frame at 24 kHz
inline constexpr std::size_t nMels = 100;
inline constexpr float logMelFloor = 1e-7f;  // before the logarithm; its log fills the vocoder past the generated frames
inline constexpr float featScale = 0.1f;     // prompt mel into the decoder; its result divided by it for the vocoder
inline constexpr std::size_t maxTokens = 256;  // text-encoder slots: prompt + text tokens + 1 pad
inline constexpr std::size_t maxFrames = 1024;  // decoder frames: prompt + generated
inline constexpr std::size_t featDim = 100;
inline constexpr int numSteps = 4;
inline constexpr double tShift = 0.5;
inline constexpr float guidanceScale = 3.0f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr float targetRms = 0.1f;  // quieter prompts are raised to it
inline constexpr double maxPromptSeconds = 5.0;
inline constexpr std::size_t maxPromptSamples = 120000;
inline constexpr std::array<int, 2> vocoderBuckets = {282, 555};  // generated-frame capacities, ascending
inline constexpr std::size_t hop48k = 512;  // output samples per feature frame
inline constexpr std::uint64_t defaultSeed = 42;
inline constexpr std::size_t continuationSpanTokens = 102;  // most text tokens in one pass
inline constexpr std::size_t minimumSpanTokens = 8;
inline constexpr double maxPromptFramesPerToken = 12.0;
inline constexpr int spuriousPauseRetries = 3;
inline constexpr float pauseFloorDb = -45.0f;  // below the peak: a silent 10 ms window
inline constexpr double pauseMinimumSeconds = 0.08;
inline constexpr std::uint64_t continuationSeedStride = 64;
inline constexpr std::size_t continuationSpanFrameBudget = 468;  // generated frames per span at speed 1
inline constexpr double continuationCrossfadeSeconds = 0.03;

}  // namespace sonavel::LuxTtsConstants
