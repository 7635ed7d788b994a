#pragma once
// The status texts that say what is true on this computer, and the table of every one of them
// that departs from the other platform's wording. The Voice Memos library's own texts (its
// Full Disk Access blocker) stay as they are: they show only where such a library is.

#include "platform/text/departure.hpp"

namespace tarnwick::StatusTexts {

inline constexpr const char* noLibrary = "(no library on this computer)";
inline constexpr const char* runIngestWithoutLibrary =
    "Run `quill ingest recordings`. It creates the store and files whatever waits in the inbox.";

// Empty: not shown here at all.
inline constexpr platform::Departure departures[] = {
    {"(no library on this Mac)", noLibrary},
    // No library is the ordinary case here, not something to fix.
    {"No Voice Memos library on this Mac", ""},
    {"Run Ingest. It creates the store and imports every Voice Memo it can read.", runIngestWithoutLibrary},
};

}  // namespace tarnwick::StatusTexts
