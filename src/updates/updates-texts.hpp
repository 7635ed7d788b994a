#pragma once
// The updater's texts that say what is true on this computer, and the table of every one of
// them that departs from the other platform's wording.

#include "platform/text/departure.hpp"
#include "platform/text/desktop-texts.hpp"

namespace updates::texts {

inline constexpr const char* offline = "This computer doesn't seem to be connected to the internet. Try again once it is.";
inline constexpr const char* notWritable =
    "Quillbay can't update itself where it is installed: its folder can't be written. Update it the way you installed "
    "it, or download the update manually.";
inline constexpr const char* finishByHand =
    "The update is downloaded and verified. Unpack it over the folder Quillbay runs from to finish.";
using platform::desktopTexts::showInFileManager;
// The identity header's line without a version to show.
inline constexpr const char* notAPackagedRelease = "Not a packaged release";

inline constexpr platform::Departure departures[] = {
    {"This Mac doesn't seem to be connected to the internet. Try again once it is.", offline},
    {"Quillbay can't update itself where it is installed. Move it to your Applications folder, or download the update "
     "manually.",
     notWritable},
    {"The update is downloaded and verified. Drag Quillbay into your Applications folder to finish.", finishByHand},
    {"Not running from an app bundle", notAPackagedRelease},
};

}  // namespace updates::texts
