#pragma once
// The fixed numbers of the Canary encoder-decoder family, its 25 prompt languages, the
// prompt that steers the decoder, and a voice-activity preset for cutting long audio at
// pauses.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sonavel/asr/canary/canary-precision.hpp"
#include "sonavel/vad/vad-types.hpp"

namespace sonavel {

enum class CanaryLanguage {
    bulgarian, croatian, czech, danish, dutch, english, estonian, finnish, french, german, greek, hungarian, italian,
    latvian, lithuanian, maltese, polish, portuguese, romanian, russian, slovak, slovenian, spanish, swedish, ukrainian,
};

// In declaration order.
const std::array<CanaryLanguage, 25>& allCanaryLanguages();
std::string_view rawValue(CanaryLanguage language);  // the ISO 639-1 code, "bg" ... "uk"
std::int32_t tokenId(CanaryLanguage language);  // the language's token in the model vocabulary
// Exactly one of the codes; anything else gives none.
std::optional<CanaryLanguage> canaryLanguageFromRawValue(std::string_view rawValue);

using CanaryPrompt = std::array<std::int32_t, 10>;

namespace CanaryConfig {

inline constexpr int sampleRate = 16000;
inline constexpr int maxSamples = 240000;  // one model window, 15 s
inline constexpr double chunkOverlapSeconds = 3.0;  // overlap of consecutive windows on long audio
inline constexpr int chunkOverlapSamples = 48000;
inline constexpr int melDim = 128;
inline constexpr int melFrames = 1501;  // mel frames of a full window
inline constexpr int encoderHidden = 1024;  // encoder frame and decoder hidden width
inline constexpr int encoderFrames = 188;  // encoder frames of a full window
inline constexpr int maxDecoderSteps = 128;  // decoder length when the model declares none
inline constexpr int vocabSize = 16384;
inline constexpr std::int32_t eosId = 3;
inline constexpr std::int32_t padId = 2;
inline constexpr std::int32_t bosId = 4;
inline constexpr CanaryPrompt promptEnTranscribePnc = {16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};
inline constexpr int promptSourceLangIndex = 4;
inline constexpr int promptTargetLangIndex = 5;

// Source and target languages with punctuation and capitalisation (pnc) or without.
// Throws ASRError processingFailed for a pair between two languages other than English.
CanaryPrompt makePrompt(CanaryLanguage source, CanaryLanguage target, bool pnc);

// Segmentation for cutting long audio at pauses of at least minSilence seconds; a negative
// or NaN minSilence throws std::invalid_argument.
VadSegmentationConfig vadSegmentation(double minSilence);

}  // namespace CanaryConfig

}  // namespace sonavel
