#pragma once
// Unnamed voices grouped across notes, so the People pane can name a whole group at once,
// and the stretch of a note's audio played for one speaker.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/voices/voice-files.hpp"

namespace tarnwick {

// A group of similar unnamed voices.
struct UnknownVoice {
    std::vector<VoiceRef> members;  // by note id, then speaker number
    VoiceRef lead;  // the member closest to the group's middle; its clip stands for the group
    std::vector<std::string> notes;  // distinct note ids, ascending
    double seconds = 0;  // the members' seconds together

    // The lead's note id, "#" and speaker number: "N1#2".
    std::string id() const { return lead.note + "#" + std::to_string(lead.speaker); }
    bool operator==(const UnknownVoice&) const = default;
};

namespace VoiceGroups {

struct Voice {
    VoiceRef ref;
    std::vector<float> embedding;
    double seconds = 0;  // how long the speaker talks in that note

    bool operator==(const Voice&) const = default;
};

// One greedy pass, longest voices first: a voice joins the cluster whose middle is nearest
// within 0.4 (the older on a tie) unless it already holds a voice of the same note.
// Groups by more notes, then more seconds, then id.
std::vector<UnknownVoice> group(const std::vector<Voice>& voices);

}  // namespace VoiceGroups

namespace VoiceClipPicker {

// Seconds: the longest clip, and a gap that is long enough to stop looking.
constexpr double longest = 8;
constexpr double enough = 4;

struct Clip {
    double start = 0;  // seconds
    double length = 0;  // seconds
    bool operator==(const Clip&) const = default;
};

// The first of the speaker's blocks followed by at least 4 s before anybody's next block
// (8 s at most); else the earliest with the longest gap. None without blocks.
std::optional<Clip> pick(const std::map<std::int64_t, std::vector<double>>& blockStarts, std::int64_t speaker);

}  // namespace VoiceClipPicker
}  // namespace tarnwick
