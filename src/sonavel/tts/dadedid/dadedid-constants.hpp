#pragma once
// The Dadedid engine's fixed values, its model versions, precisions and voices.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "sonavel/shared/download/repo.hpp"

namespace sonavel {

namespace DadedidConstants {

inline constexpr int sampleRate = 24000;              // Hz
inline constexpr std::size_t samplesPerFrame = 600;   // audio samples per acoustic frame
inline constexpr long long maxFrames = 4000;          // most frames one chunk may make
inline constexpr std::size_t maxPhonemeLength = 510;  // phoneme scalars per chunk
inline constexpr std::size_t maxTokens = maxPhonemeLength + 2;  // with the boundary ids
inline constexpr std::size_t prosodyChannels = 224;   // of the text model's "d"
inline constexpr std::size_t textChannels = 512;      // of the text model's "asr_tok"
inline constexpr float defaultSpeed = 1.0f;

}  // namespace DadedidConstants

enum class DadedidVersion { v10, v12 };
enum class DadedidVariant { int8, fp32 };
// The position in this order is what the models' "voice" input takes.
enum class DadedidVoice { afHeart, bfIsabella, amPuck, bmFable };

std::string_view rawValue(DadedidVersion version);  // "1.0", "1.2"
std::string_view rawValue(DadedidVariant variant);  // "int8", "fp32": also the repository's sub-folder
std::string_view rawValue(DadedidVoice voice);      // "af_heart", ...
std::optional<DadedidVersion> dadedidVersionFromRawValue(std::string_view rawValue);
std::optional<DadedidVariant> dadedidVariantFromRawValue(std::string_view rawValue);
std::optional<DadedidVoice> dadedidVoiceFromRawValue(std::string_view rawValue);

// af_heart for 1.0; all four for 1.2.
std::span<const DadedidVoice> voices(DadedidVersion version);
// Whether the identifier begins with "b".
bool isBritish(DadedidVoice voice);
int position(DadedidVoice voice);
Repo repo(DadedidVariant variant, DadedidVersion version = DadedidVersion::v10);

}  // namespace sonavel
