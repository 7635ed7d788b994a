/*
 * Turns a finished recording into a stored note and edits stored notes afterwards. Filing runs in
 * a fixed order: check the inbox audio, lock the store, build and validate the note, let the store
 * write it with its media, then remove each original once its copy has been compared with it. The
 * later edits share one pattern: lock, read the note by id, change some fields, write it back. A
 * note that cannot be written is reported through the return value.
 */
#include "pipeline/note-writer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "tarnwick/store/note-home.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/store/text-forms.hpp"
#include "transcription/nemotron-segments.hpp"
#include "transcription/transcription-engine.hpp"

namespace pipeline::NoteWriter {
namespace {

namespace fs = std::filesystem;

// The file's own status; a symbolic link is not followed.
std::optional<struct stat> fileStatus(const fs::path& path) {
    struct stat info {};
    // lstat describes a link itself, so a link in place of the audio or of its copy fails the
    // regular-file checks built on this. A missing file and every other lstat error give the same
    // nullopt.
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

bool isRegularFile(const fs::path& path) {
    auto info = fileStatus(path);
    return info && S_ISREG(info->st_mode);
}

// Problems "a" and "b" become "a; b"; no problems give an empty string.
std::string joined(const std::vector<std::string>& problems) {
    std::string out;
    for (const std::string& problem : problems) {
        if (!out.empty()) out += "; ";
        out += problem;
    }
    return out;
}

tarnwick::NoteTimestamp capturedAt(std::chrono::system_clock::time_point start, const platform::TimeZone& zone) {
    // floor rounds down before 1970 too, where a plain cast would round towards zero.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(start.time_since_epoch()).count();
    const std::int64_t offset = zone.offsetAt(seconds);
    // The offset in force at that instant is added before the split into calendar fields, so the
    // fields hold local time. 23:30 UTC with an offset of 3600 reads 00:30 of the next day, and
    // the offset is kept beside the fields.
    tarnwick::NoteTimestamp captured = tarnwick::NoteTimestamp::fromUTC(seconds + offset, 0);
    captured.utcOffsetSeconds = offset;
    return captured;
}

}  // namespace

WriteResult write(const fs::path& storeRoot, const Recording& recording, const platform::TimeZone& zone) {
    // Tested first, so a recording without audio returns before the store's layout is prepared or
    // its lock taken.
    if (!isRegularFile(recording.audio)) return WriteError("no audio at " + recording.audio.string());

    const tarnwick::Store store(storeRoot);
    // Held until the note is filed and its inbox copy cleared: a quill command at the same
    // time would take the same id or file the same recording.
    std::optional<platform::FileLock> lock;
    try {
        store.ensureLayout();
        lock = store.lockChanges();
    } catch (const std::exception& error) {
        return WriteError("could not prepare " + storeRoot.string() + ": " + error.what());
    }

    const tarnwick::NoteTimestamp captured = capturedAt(recording.startedAt, zone);
    const std::string transcript = tarnwick::pythonStrip(recording.transcript);
    // Stripped before the test below, so an id of nothing but whitespace is refused like an empty
    // one.
    const std::string sourceUUID = tarnwick::pythonStrip(recording.recordingID);
    if (sourceUUID.empty()) return WriteError("source_uuid is required \u2014 it is the idempotency key");

    tarnwick::Note note;
    // Without live text the note is marked as still pending, and writeNote below gets nullopt
    // instead of an empty transcript.
    if (transcript.empty()) {
        note.engine = "none";
        note.quality = "pending";
    } else {
        // A transcript that names no engine is credited to the apple engine. The quality is worked
        // out from the name chosen here, so the engine has to be set first.
        note.engine = recording.engine.empty()
                          ? std::string(transcription::TranscriptionEngines::noteEngineName(transcription::TranscriptionEngine::apple))
                          : recording.engine;
        note.quality = std::string(transcription::liveNoteQuality(note.engine));
    }
    // Must stay under the lock and before writeNote, since the id is settled here but the note is
    // filed only there.
    note.id = store.allocateId(tarnwick::makeId(captured, "", zone), sourceUUID);
    note.type = "memo";
    note.source = "hotkey";
    note.captured = captured;
    note.title = fmt::format("Recording {:04}-{:02}-{:02} {:02}:{:02}", captured.year, captured.month, captured.day,
                             captured.hour, captured.minute);
    note.sourceUUID = sourceUUID;
    // isfinite turns away infinities as well as NaN; the note's duration then stays unset.
    if (std::isfinite(recording.durationSec)) note.durationSec = recording.durationSec;
    if (recording.hasSystemChannel) note.channels = std::vector<std::string>{"mic", "system"};
    note.speakers = tarnwick::SpeakerNames::normalized(recording.speakers);

    // Comes before writeNote, so a note that breaks a rule leaves the inbox files untouched. The
    // invalidNote mark lets the caller tell this apart from a failure to write.
    if (auto problems = tarnwick::validate(note); !problems.empty()) return WriteError::invalidNote(joined(problems));

    fs::path notePath;
    try {
        // media and video are not set on the note up to here, yet they are read from the same
        // object below, so they can only come from this call.
        notePath = store.writeNote(note, transcript.empty() ? std::nullopt : std::optional(transcript), recording.audio,
                                   recording.video);
    } catch (const std::exception& error) {
        // The handed-in video is the recording's only copy: it stays.
        return WriteError(error.what());
    }

    // A path the note does not have stays nullopt, which makes drain keep the original.
    const auto landed = [&](const std::optional<std::string>& relative) -> std::optional<fs::path> {
        if (!relative) return std::nullopt;
        return store.root() / *relative;
    };
    // The answer is not used: the note is filed by now, so an inbox file that cannot be removed
    // stays behind and the call still returns Written. The lock is held until the function
    // returns, so it covers this step as well.
    drain(recording.audio, recording.sidecar, landed(note.media));
    // The video goes by the same proof as the audio: its copy is a regular file of its size.
    if (recording.video) drain(*recording.video, std::nullopt, landed(note.video));
    return Written{note.id, notePath.string(), note.media, note.video};
}

// The tests run in order and the first that fails returns its reason before unlink is reached, so
// the audio stays whenever its copy is in doubt.
std::optional<std::string> drain(const fs::path& audio, const std::optional<fs::path>& sidecar,
                                 const std::optional<fs::path>& landed) {
    if (!landed) return "the note recorded no media file";
    const auto copy = fileStatus(*landed);
    if (!copy || !S_ISREG(copy->st_mode)) return "no copy at " + landed->string();
    const auto original = fileStatus(audio);
    if (!original) return audio.string() + " is no longer readable";
    if (copy->st_size != original->st_size) return landed->string() + " is a different size";
    if (::unlink(audio.c_str()) != 0) return std::string(std::strerror(errno));
    // The sidecar goes last, so audio that was kept still has its sidecar beside it. Failing to
    // remove the sidecar is not reported, because the audio is already gone.
    if (sidecar && fileStatus(*sidecar)) ::unlink(sidecar->c_str());
    return std::nullopt;
}

bool rewriteTranscript(const std::string& noteID, const fs::path& storeRoot, const std::string& transcript,
                       const std::optional<std::string>& engine, const std::optional<std::string>& quality,
                       const std::optional<std::vector<std::string>>& vocabulary,
                       const tarnwick::SpeakerNames::Map& speakers) {
    try {
        const tarnwick::Store store(storeRoot);
        // Held across the read and the write, so that no other holder of the lock can change the
        // note in between and have its change overwritten.
        const auto lock = store.lockChanges();
        std::optional<tarnwick::Note> note = store.noteById(noteID);
        if (!note) return false;
        // nullopt means keep the stored value; an empty string or list given here does replace it.
        if (engine) note->engine = *engine;
        if (quality) note->quality = *quality;
        if (vocabulary) note->vocabulary = *vocabulary;
        // The map has no "keep" form: an empty one clears the stored names.
        note->speakers = speakers;
        store.writeNote(*note, transcript);
        return true;
    } catch (const std::exception&) {
        // An unknown id and a store error look the same to the caller.
        return false;
    }
}

bool setSpeakers(const std::string& noteID, const fs::path& storeRoot, const tarnwick::SpeakerNames::Map& speakers) {
    try {
        const tarnwick::Store store(storeRoot);
        const auto lock = store.lockChanges();
        std::optional<tarnwick::Note> note = store.noteById(noteID);
        if (!note) return false;
        note->speakers = tarnwick::SpeakerNames::normalized(speakers);
        // Called without a transcript, unlike in rewriteTranscript, since only the names have
        // changed.
        store.writeNote(*note);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace pipeline::NoteWriter
