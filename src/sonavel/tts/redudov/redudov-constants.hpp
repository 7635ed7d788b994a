#pragma once
// The Redudov engine's fixed values and its two model sizes.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "sonavel/shared/download/repo.hpp"

namespace sonavel {

enum class RedudovVariant { micro, nano };

inline constexpr std::array<RedudovVariant, 2> allRedudovVariants = {RedudovVariant::micro, RedudovVariant::nano};
std::string_view rawValue(RedudovVariant variant);  // "micro", "nano": also the repository's sub-folder
std::optional<RedudovVariant> redudovVariantFromRawValue(std::string_view rawValue);
Repo repo(RedudovVariant variant);

namespace RedudovConstants {

inline constexpr int sampleRate = 24000;      // Hz
inline constexpr std::size_t hopLength = 256;  // output samples per acoustic frame
inline constexpr std::size_t encoderTokens = 512;  // fixed token length of the encoder input
inline constexpr int maxFrames = 2048;             // the largest frame bucket
inline constexpr std::array<int, 8> frameBuckets = {256, 384, 512, 640, 768, 896, 1024, 2048};
inline constexpr std::size_t maxPhonemeChunkChars = 240;
inline constexpr float defaultNoiseScale = 0.667f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr double edgeFadeMs = 5.0;  // fade at both ends of a chunk: 120 samples

// Channels of the latent the synthesizer models take: 192 for micro, 128 for nano.
std::size_t interChannels(RedudovVariant variant);

}  // namespace RedudovConstants
}  // namespace sonavel
