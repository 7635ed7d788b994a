#pragma once
// Texts several areas show alike where the other platform's wording names its own desktop,
// defined once with their departure.

#include "platform/text/departure.hpp"

namespace platform::desktopTexts {

inline constexpr const char* showInFileManager = "Show in File Manager";

inline constexpr Departure departures[] = {
    {"Show in Finder", showInFileManager},
};

}  // namespace platform::desktopTexts
