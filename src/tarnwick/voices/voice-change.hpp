#pragma once
// What one recognition step changed: its batch, the person it is about, and the speakers
// recognised and withdrawn. Drives the note banner and undo.

#include <optional>
#include <string>
#include <vector>

#include "tarnwick/voices/voice-files.hpp"

namespace tarnwick {

struct VoiceChange {
    std::optional<std::string> batch;  // the batch id written into the activity log
    std::optional<Person> person;
    std::vector<VoiceRef> recognised;
    std::vector<VoiceRef> withdrawn;

    static VoiceChange none() { return {}; }
    bool operator==(const VoiceChange&) const = default;
};

}  // namespace tarnwick
