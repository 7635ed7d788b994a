#pragma once
// The Supertonic-3 engine's published values: the configuration's defaults, the shapes of the
// voice styles and the text row, the synthesis defaults and the languages it speaks.

#include <array>
#include <cstddef>
#include <string_view>

namespace sonavel::Supertonic3Constants {

inline constexpr int sampleRate = 44100;          // Hz of the output
inline constexpr int baseChunkSize = 512;         // samples per latent chunk before compression
inline constexpr int chunkCompressFactor = 6;     // latent chunks folded into one latent frame
inline constexpr int latentDim = 24;              // latent channels per chunk
inline constexpr std::size_t ttlStyleTokens = 50;  // rows of the text-to-latent style
inline constexpr std::size_t ttlStyleDim = 256;    // width of the text-to-latent style
inline constexpr std::size_t dpStyleTokens = 8;    // rows of the duration style
inline constexpr std::size_t dpStyleDim = 16;      // width of the duration style
inline constexpr std::size_t textEmbDim = 256;     // width of the text embedding
inline constexpr std::size_t textTFixed = 128;     // code points of the fixed text row
inline constexpr int defaultTotalSteps = 8;        // vector-estimator steps
inline constexpr float defaultSpeed = 1.05f;       // speaking-rate factor
inline constexpr float defaultSilenceDuration = 0.05f;  // seconds between chunks
inline constexpr std::size_t maxChunkLengthLatin = 70;  // characters per chunk but for Korean and Japanese
inline constexpr std::size_t maxChunkLengthCJK = 57;    // characters per chunk for Korean and Japanese

// In the order the unsupported-language message lists them.
inline constexpr std::array<std::string_view, 32> availableLanguages = {
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
inline constexpr std::array<std::string_view, 2> cjkLanguages = {"ko", "ja"};

}  // namespace sonavel::Supertonic3Constants
