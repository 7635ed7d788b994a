#pragma once
// The note screen's texts that say what is true on this desktop, and the table of every one
// of them that departs from the other platform's wording.

#include "platform/text/departure.hpp"
#include "platform/text/desktop-texts.hpp"

namespace quillbay::note::texts {

using platform::desktopTexts::showInFileManager;
inline constexpr const char* showVideoHelp = "Show the video file in the file manager";
inline constexpr const char* playVideoHelp = "Play the screen recording in your video player";

inline constexpr platform::Departure departures[] = {
    {"Show the video file in Finder", showVideoHelp},
    {"Play the screen recording in QuickTime", playVideoHelp},
};

}  // namespace quillbay::note::texts
