#pragma once
// A recording's capture time and length as plain English words for prompts.

#include <optional>
#include <string>

#include "tarnwick/store/note-timestamp.hpp"

namespace tarnwick::AIWords {

// "Thursday, March 5, 2026 at 9:05 AM", or up to the year without a time. The stored civil
// fields as they are: no zone conversion, no seconds; a month out of range has an empty name.
std::string recorded(const NoteTimestamp& captured);
// "1 second", "9 minutes 59 seconds", "1 hour 1 minute"; none for no length, one that is
// not finite, or one of 0 or less.
std::optional<std::string> length(std::optional<double> seconds);

}  // namespace tarnwick::AIWords
