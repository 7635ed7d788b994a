#pragma once
// Filing the recordings waiting in inbox/ as notes. A recording whose identity is new
// becomes a note; one already filed is compared with its note's audio and then drained
// (removed once an identical copy sits at the note's media path), used to heal the
// note, set aside into inbox/discarded/ when it holds no audio, or kept with the reason
// logged. Nothing is deleted before its audio is known to be safe in a note.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/time/time-zone.hpp"
#include "tarnwick/ingest/inbox-recording.hpp"
#include "tarnwick/ingest/ingest-log.hpp"
#include "tarnwick/store/note.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {

struct RecordingsReport {
    std::int64_t written = 0;     // new notes
    std::int64_t healed = 0;      // notes whose audio was re-filed from the inbox copy
    std::int64_t skipped = 0;     // already filed; the inbox copy was removed
    std::int64_t setAside = 0;    // inbox copies without audio moved to inbox/discarded/
    std::int64_t unsettled = 0;   // still being written
    std::int64_t unresolved = 0;  // already filed; the inbox copy had to stay
    std::int64_t failed = 0;      // every unresolved recording and every note not written

    // The counts line, then a line for each of setAside, unresolved and unsettled that is
    // not 0; no final line feed.
    std::string render() const;

    bool operator==(const RecordingsReport&) const = default;
};

// What one audio path holds, measured once.
struct AudioEvidence {
    enum class Content {
        decoded,      // opens as audio with at least one frame
        noAudio,      // opens as audio with no frames
        undecodable,  // not a regular file, or does not open as audio
    };

    bool exists = false;  // a regular file, symbolic links followed
    std::int64_t byteSize = 0;  // 0 when not a regular file
    Content content = Content::undecodable;
    std::int64_t frames = 0;  // when decoded
    std::optional<double> seconds;  // when decoded and the sample rate is above 0

    static AudioEvidence read(const std::filesystem::path& path);
    // "nothing", "no audio", "an unreadable file" or "12.3s of audio".
    std::string text() const;
};

// The body of a note filed from a recording that crash recovery surfaced.
constexpr std::string_view interruptedRecordingCaveat =
    "This recording was interrupted before it was saved; the note holds the audio captured until then.";

// Files what is ready in the inbox, after surfacing the recordings an earlier process
// left hidden there (sweepStrayInboxPartFiles and surfaceStrandedInboxRecordings). limit counts notes written plus notes healed;
// isCancelled is asked before each recording. Fails only when the store layout cannot be
// ensured; every problem of one recording is logged and counted.
RecordingsReport ingestRecordings(const Store& store, std::optional<std::int64_t> limit, double settleSeconds,
                                  const platform::TimeZone& zone, const IngestLog& log,
                                  const std::function<bool()>& isCancelled = {});

// Launch recovery: sweeps the inbox's stray partial files and, when a crash left hidden
// recordings there, surfaces them and files the inbox. An empty report when there were none.
RecordingsReport fileRecordingsACrashLeft(const Store& store, double settleSeconds, const platform::TimeZone& zone,
                                          const IngestLog& log);

// Re-files note from the recording's audio; true when the note now holds that audio.
// A previous audio file that holds sound is never overwritten or removed: it stays beside
// the new one, under a free name when the new copy takes its place.
bool healNote(const Store& store, const Note& note, const Recording& recording, const AudioEvidence& recovered,
              const AudioEvidence& superseded, const IngestLog& log);
// Removes the inbox audio (then its sidecar) once a regular file of the same bytes stands
// at mediaLanded; true when the audio was removed.
bool drain(const Recording& recording, const std::filesystem::path& mediaLanded, const IngestLog& log);
// Moves the inbox audio and its sidecar into inbox/discarded/; true when the audio moved.
bool setAsideInboxCopy(const Store& store, const Recording& recording, const IngestLog& log);
// Moves path into folder under its own name, or "<stem>-2.<ext>", "<stem>-3.<ext>" ...,
// never replacing anything. Throws platform::FileError.
std::filesystem::path moveAside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace tarnwick
