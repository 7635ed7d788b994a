#pragma once
// The program's own texts that say what is true on this desktop, and the table of every one of
// them that departs from the other platform's wording.

#include <string_view>

#include "platform/text/departure.hpp"

namespace quillbay::program::texts {

// The command-line tool's install could not write its link: after the folder's name.
inline constexpr std::string_view runInATerminal = " isn't writable. Run this in a terminal instead:\n";

inline constexpr platform::Departure departures[] = {
    {" isn't writable. Run this in Terminal instead:\n", runInATerminal},
};

}  // namespace quillbay::program::texts
