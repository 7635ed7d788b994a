#pragma once
// Recordings waiting in the store's inbox/: which audio files are complete, and each
// one's identity, source, start time and duration as its JSON sidecar gives them.
//
// The sidecar of <base>.<ext> is <base>.json: one JSON object, written pretty-printed with
// sorted keys. The application writes "app", "duration_sec", "engine", "id", "saw_signal",
// "source", "started_at" and "transcript"; crash recovery writes "app", "id", "salvaged",
// "source", "started_at" and, when known, "duration_sec". Filing reads only "id",
// "source", "started_at" and "duration_sec".

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "platform/json/json-value.hpp"
#include "platform/time/time-zone.hpp"
#include "tarnwick/store/note-timestamp.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {

// Seconds an inbox audio file without a sidecar must rest unchanged before it counts as
// complete.
constexpr double inboxSettleSeconds = 2.0;
// The suffixes, compared in lower case, that make an inbox file audio.
constexpr std::array<std::string_view, 11> inboxAudioSuffixes = {
    ".webm", ".m4a", ".mp3", ".wav", ".opus", ".ogg", ".flac", ".aiff", ".aif", ".caf", ".mp4"};

// An inbox recording ready to be filed.
struct Recording {
    std::filesystem::path audio;
    // Set whenever a regular file stands under the sidecar name, readable or not.
    std::optional<std::filesystem::path> sidecar;
    std::string source;  // "email", "hotkey", "inbox" or "voice-memos"
    std::string sourceUUID;  // never empty
    // Civil time in the scan's zone, with that zone's offset.
    NoteTimestamp startedAt;
    std::optional<double> durationSec;  // from the sidecar only
    // Surfaced by crash recovery: the recording was cut short before it was saved.
    bool salvaged = false;

    // The audio file's name.
    std::string label() const;

    bool operator==(const Recording&) const = default;
};

struct InboxScan {
    std::vector<Recording> ready;  // by start time, ties in name order
    std::vector<std::filesystem::path> unsettled;  // still being written, in name order
};

// Lists inbox/ (not inbox/discarded/). An empty audio file, and one without a sidecar
// modified less than settleSeconds before now (default: the current time), is unsettled;
// the rest are ready. Never fails and changes nothing.
// Every entry name of the folder, hidden ones included, in byte order; empty when the
// folder cannot be listed.
std::vector<std::string> inboxEntryNames(const std::filesystem::path& folder);

InboxScan scanInbox(const Store& store, double settleSeconds, std::optional<double> now, const platform::TimeZone& zone);

// A sidecar's "started_at" as civil time in zone; none when it is missing, not a string,
// blank or not ISO 8601.
std::optional<NoteTimestamp> parseStartedAt(const platform::JsonValue* value, const platform::TimeZone& zone);

// A JSON number as an identity: whole values below 9.007e15 in magnitude in decimal,
// others by pythonFloatRepr.
std::string pythonNumberStr(double number);

// The identity of an inbox file whose sidecar gives none: "inbox:" and the first 32 hex
// digits of the SHA-256 of "<name>:<size>:<modification time in nanoseconds>".
std::string dropInUUID(const std::filesystem::path& audio, std::int64_t size, const struct stat& status);

}  // namespace tarnwick
