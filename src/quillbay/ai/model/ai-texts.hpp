#pragma once
// The AI windows' texts that say what is true on this desktop, and the table of every one of
// them that departs from the other platform's wording.

#include "platform/text/departure.hpp"
#include "platform/text/desktop-texts.hpp"

namespace quillbay::ai::texts {

inline constexpr const char* privacyNote =
    "Quillbay gets the words and files ready here on this computer. Your AI app reads them, and its provider processes "
    "them, not this computer.";
using platform::desktopTexts::showInFileManager;
inline constexpr const char* chooseModeSubtitle = "Some can open a folder on this computer. Others take what you paste into a chat.";
// After the mode's name.
inline constexpr const char* cannotOpenAFolder = " can't open a folder on this computer. ";

inline constexpr platform::Departure departures[] = {
    {"Quillbay gets the words and files ready here on your Mac. Your AI app reads them, and its provider processes them, "
     "not this Mac.",
     privacyNote},
    {"Some can open a folder on this Mac. Others take what you paste into a chat.", chooseModeSubtitle},
    {" can't open a folder on this Mac. ", cannotOpenAFolder},
};

}  // namespace quillbay::ai::texts
