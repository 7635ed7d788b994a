#pragma once
// The library's texts that say what is true on this desktop, and the table of every one of
// them that departs from the other platform's wording.

#include <string_view>
#include <utility>

#include "platform/text/departure.hpp"
#include "platform/text/desktop-texts.hpp"

namespace quillbay::library::texts {

using platform::desktopTexts::showInFileManager;
// Around the store's folder.
inline constexpr const char* opensPrefix = "Opens ";
inline constexpr const char* opensSuffix = " in the file manager";
// A blocker whose remedy opens an address without naming it.
inline constexpr const char* openRemedy = "Open";

// The store's identifiers that its blockers quote, as a user reads them.
inline constexpr std::pair<std::string_view, std::string_view> storeIdentifierWords[] = {
    {"allocate_id", "the numbering of new notes"},
};

inline constexpr platform::Departure departures[] = {
    {" in Finder", opensSuffix},
    {"Open System Settings", openRemedy},
};

}  // namespace quillbay::library::texts
