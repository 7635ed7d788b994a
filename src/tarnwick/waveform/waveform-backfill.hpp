#pragma once
// Filling in the waveforms that notes of a store are missing. Decoding a whole store
// costs minutes, so this runs on request only, never as part of ingest; a second run
// without force writes nothing.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tarnwick/store/store.hpp"

namespace tarnwick {

struct BackfillReport {
    std::int64_t written = 0;   // waveform computed and note file rewritten
    std::int64_t skipped = 0;   // had a waveform (unforced), names no media, or its media file is missing
    std::int64_t refused = 0;   // media outside the note's own folder: not read
    std::vector<std::string> failed;  // ids whose audio gave no bars or whose file could not be written
    // Of failed, the ids whose note file could not be written, with why (naming the file).
    std::map<std::string, std::string> writeErrors;

    bool operator==(const BackfillReport&) const = default;
};

// Every readable note ends in exactly one of the four outcomes; unreadable notes in none.
BackfillReport backfillWaveforms(const Store& store, bool force);

}  // namespace tarnwick
