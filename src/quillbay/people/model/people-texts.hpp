#pragma once
// The people screens' texts that say what is true on this computer, and the table of every
// one of them that departs from the other platform's wording.

#include <string_view>

#include "platform/text/departure.hpp"

namespace quillbay::people::texts {

// The word the voice-fingerprint copy names this machine by ("on this computer").
inline constexpr std::string_view device = "computer";
inline constexpr const char* deleteEverythingHelp = "Delete every voice fingerprint and person on this computer";

inline constexpr platform::Departure departures[] = {
    {"Mac", device},
    {"Delete every voice fingerprint and person on this Mac", deleteEverythingHelp},
};

}  // namespace quillbay::people::texts
