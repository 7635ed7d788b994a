/*
 * Language lookup by binary search, which is right only while the table stays sorted.
 */
#include "sonavel/tts/chatterbox/chatterbox-constants.hpp"

#include <algorithm>

namespace sonavel::ChatterboxConstants {

bool isSupportedLanguage(std::string_view code) { return std::ranges::binary_search(supportedLanguages, code); }

}  // namespace sonavel::ChatterboxConstants
