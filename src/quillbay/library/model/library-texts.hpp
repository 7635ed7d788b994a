#pragma once
// The library's texts that say what is true on this desktop, and the table of every one of
// them that departs from the other platform's wording.

#include "platform/text/departure.hpp"
#include "platform/text/desktop-texts.hpp"

namespace quillbay::library::texts {

using platform::desktopTexts::showInFileManager;
// Around the store's folder.
inline constexpr const char* opensPrefix = "Opens ";
inline constexpr const char* opensSuffix = " in the file manager";
// A blocker whose remedy opens an address without naming it.
inline constexpr const char* openRemedy = "Open";

inline constexpr platform::Departure departures[] = {
    {" in Finder", opensSuffix},
    {"Open System Settings", openRemedy},
};

}  // namespace quillbay::library::texts
