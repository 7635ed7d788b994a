#pragma once
// Constants every speech-synthesis engine shares.

#include <string_view>

namespace sonavel::TtsConstants {

inline constexpr std::string_view recommendedVoice = "af_heart";

}  // namespace sonavel::TtsConstants
