#pragma once
// Speaker labels in transcripts and the speaker-number to name maps of notes.

#include <cstdint>
#include <map>
#include <string>

namespace tarnwick {

struct SpeakerNames {
    using Map = std::map<std::int64_t, std::string>;

    // Only entries numbered 1 or more whose name, trimmed of white space and line breaks
    // at both ends, is not empty; the trimmed name is kept.
    static Map normalized(const Map& names);
};

}  // namespace tarnwick
