/*
 * Turns inbox audio into notes and clears an inbox copy once its bytes match the note's media.
 * ingestRecordings prepares the folder, scans it, indexes the existing notes by source identity
 * and passes the ready recordings one by one to a Filer. The Filer writes a new note, or measures
 * both copies as AudioEvidence and then drains, heals, sets aside or keeps. Inbox audio is
 * unlinked here by drain alone, which looks at the disk again itself, so a step that fails earlier
 * leaves the recording for the next run. The index and the counters are shared by the whole pass.
 */
#include "tarnwick/ingest/ingest-recordings.hpp"

#include <cerrno>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/audio/audio-file.hpp"
#include "platform/files/file-error.hpp"
#include "platform/files/files.hpp"
#include "platform/files/regular-file.hpp"
#include "tarnwick/ingest/inbox-handover.hpp"
#include "tarnwick/store/note-home.hpp"
#include "tarnwick/store/text-forms.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A note of the identity index with the file it was read from.
struct Filed {
    Note note;
    // Kept apart from note.id, because the front matter may give an id other than the one the file
    // lies under.
    fs::path notePath;
};

// Where a note's audio is for the filer: the store root (a folder, so nothing is there)
// when the note names none; none when its media path leaves the home's media folder, so
// that such a path is never read, compared or removed.
std::optional<fs::path> mediaPathOf(const Store& store, const Note& note, const NoteHome& home) {
    // AudioEvidence finds no regular file at the root, so a decodable inbox copy goes on to heal a
    // note without media.
    if (!note.media || note.media->empty()) return store.root();
    return store.pathWithin(*note.media, home.mediaBoundary());
}

std::string outsideItsFolder(const Note& note) {
    return fmt::format("its media {} lies outside the note's own folder", pythonRepr(note.media.value_or("")));
}

// The id under which a note file lies: its folder's name, or a legacy file's own name.
std::string idOfFile(const Store& store, const fs::path& notePath, const Note& note) {
    const NoteHome home = NoteHome::of(notePath, note.id, store.root());
    if (home.layout == NoteHome::Layout::nested) return home.id;
    const std::string name = notePath.filename().string();
    // Cuts the last three characters, which relies on the name ending in ".md": "2024-a.md" has
    // nine, so the id is "2024-a".
    return name.substr(0, name.size() - std::string_view(".md").size());
}

// Decides whether the inbox copy is better than the filed one. It must decode, since a copy that
// cannot be opened proves nothing. With 12.0 s in the inbox and 3.5 s filed the answer is yes;
// with equal lengths, or when either length is unknown, it is no and the filed audio stays.
bool shouldHeal(const AudioEvidence& inbox, const AudioEvidence& filed) {
    using Content = AudioEvidence::Content;
    if (inbox.content != Content::decoded) return false;
    switch (filed.content) {
        // Lengths compare in time: files of different sample rates differ in frames.
        case Content::decoded: return filed.seconds && inbox.seconds && *filed.seconds < *inbox.seconds;
        case Content::noAudio: return true;
        // Without a duration, size is the measure: a missing file or a smaller unreadable one
        // gives way, while one of equal or greater size stays, as it may hold more than could be
        // decoded.
        case Content::undecodable: return !filed.exists || filed.byteSize < inbox.byteSize;
    }
    return false;
}

// One filing pass. index must run before the first call of file, or recordings that already have a
// note would be written again as new ones. The object keeps references to the store, zone and log,
// so these must outlive it.
class Filer {
public:
    Filer(const Store& store, const platform::TimeZone& zone, const IngestLog& log) : store_(store), zone_(zone), log_(log) {}

    RecordingsReport report;
    std::int64_t processed = 0;  // notes written plus notes healed

    void index(const NoteListing& listing) {
        // try_emplace leaves an existing entry alone, so the order of the listing decides which of
        // two notes with one identity is used.
        for (const auto& [path, note] : listing.notes) index_.try_emplace(note.sourceUUID, Filed{note, path});
    }

    void file(const Recording& recording) {
        auto found = index_.find(recording.sourceUUID);
        if (found == index_.end()) {
            writeNew(recording);
        } else {
            handleFiled(recording, found->second);
        }
    }

private:
    // Raises both counters, because failed includes the unresolved: two kept copies and one note
    // that could not be written give failed 3 and unresolved 2.
    void unresolved() {
        ++report.unresolved;
        ++report.failed;
    }

    // Writes the note with its audio first and drains the inbox copy last. An exception from the
    // store counts as failed but not as unresolved, and returns before the drain, so the recording
    // is still there for another try.
    void writeNew(const Recording& recording) {
        const NoteTimestamp& start = recording.startedAt;
        Note note;
        note.type = "memo";
        note.source = recording.source;
        note.captured = start;
        // Zero padding keeps titles of equal width: 7 March 2024 at 9:05 gives "Recording
        // 2024-03-07 09:05".
        note.title = fmt::format("Recording {:04d}-{:02d}-{:02d} {:02d}:{:02d}", start.year, start.month, start.day,
                                 start.hour, start.minute);
        note.sourceUUID = recording.sourceUUID;
        note.engine = "none";
        note.quality = "pending";
        note.durationSec = recording.durationSec;
        if (recording.salvaged) note.body = std::string(interruptedRecordingCaveat) + "\n";
        fs::path notePath;
        try {
            note.id = store_.allocateId(makeId(start, "", zone_), recording.sourceUUID);
            notePath = store_.writeNote(note, std::nullopt, recording.audio, std::nullopt);
        } catch (const std::exception& error) {
            log_("  FAILED   " + recording.label() + ": " + error.what());
            ++report.failed;
            return;
        }
        log_("  wrote  " + note.id);
        // A second recording with the same identity later in this pass now takes the handleFiled
        // path instead of producing a second note.
        index_[recording.sourceUUID] = Filed{note, notePath};
        ++report.written;
        ++processed;
        // A copy that stays is found again by the next run.
        drain(recording, mediaPathOf(store_, note, NoteHome::of(notePath, note.id, store_.root())).value_or(store_.root()),
              log_);
    }

    // Settles a recording whose identity already has a note. filed refers to the entry inside
    // index_, so assigning to it after a heal updates what later recordings of this pass are
    // compared with.
    void handleFiled(const Recording& recording, Filed& filed) {
        log_("  already ingested as " + filed.note.id + ": " + recording.label());
        auto mediaPath = mediaPathOf(store_, filed.note, NoteHome::of(filed.notePath, filed.note.id, store_.root()));
        if (!mediaPath) {
            log_("  keeping " + recording.label() + " in the inbox: " + outsideItsFolder(filed.note));
            unresolved();
            return;
        }
        const AudioEvidence inbox = AudioEvidence::read(recording.audio);
        // Both copies are measured before anything is moved, and healNote receives these same
        // results, so its decisions rest on the state that shouldHeal judged.
        const AudioEvidence existing = AudioEvidence::read(*mediaPath);

        if (shouldHeal(inbox, existing)) {
            // The note file that was read is healed where it lies, whatever its front matter
            // calls itself, so that no second note appears under that other id.
            Note atItsFile = filed.note;
            atItsFile.id = idOfFile(store_, filed.notePath, filed.note);
            if (!healNote(store_, atItsFile, recording, inbox, existing, log_)) {
                unresolved();
                return;
            }
            ++report.healed;
            ++processed;
            // Healing can change the media path, so the note is read again; the drain below must
            // compare with the new file and not with the one it replaced.
            if (auto reread = store_.noteById(atItsFile.id)) {
                filed = Filed{*reread, NoteHome::resolve(atItsFile.id, store_.root()).notePath()};
            }
            auto landed = mediaPathOf(store_, filed.note, NoteHome::of(filed.notePath, filed.note.id, store_.root()));
            // The heal stands even if the inbox copy cannot be removed, so one recording can count
            // as healed and as unresolved.
            if (!drain(recording, landed.value_or(store_.root()), log_)) unresolved();
            return;
        }
        // Equal size merely makes a duplicate likely; drain compares the bytes, and a mismatch
        // there turns the recording into an unresolved one.
        if (existing.exists && existing.byteSize == inbox.byteSize) {
            if (drain(recording, *mediaPath, log_)) {
                ++report.skipped;
            } else {
                unresolved();
            }
        } else if (inbox.content != AudioEvidence::Content::noAudio) {
            drain(recording, *mediaPath, log_);  // keeps the copy and says why
            unresolved();
        } else if (setAsideInboxCopy(store_, recording, log_)) {
            ++report.setAside;
        } else {
            unresolved();
        }
    }

    const Store& store_;
    const platform::TimeZone& zone_;
    const IngestLog& log_;
    std::map<std::string, Filed> index_;  // by source_uuid; the first note with an identity wins
};

}  // namespace

std::string RecordingsReport::render() const {
    std::string text = fmt::format("{} written, {} re-filed, {} already present, {} failed", written, healed, skipped, failed);
    if (setAside != 0) text += fmt::format("\n  no audio in them         {}  (moved to inbox/discarded/)", setAside);
    if (unresolved != 0) text += fmt::format("\n  could not be filed       {}  (still in the inbox \u2014 see above)", unresolved);
    if (unsettled != 0) text += fmt::format("\n  still being written      {}  (left for the next run)", unsettled);
    return text;
}

// Measures in stages and returns what is known so far: a path that is missing or not a regular
// file keeps the defaults, and a file that does not open still reports its size, which shouldHeal
// needs.
AudioEvidence AudioEvidence::read(const fs::path& path) {
    AudioEvidence evidence;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return evidence;
    evidence.exists = true;
    evidence.byteSize = status.st_size;
    try {
        platform::AudioFile file(path);
        if (file.length() < 1) {
            evidence.content = Content::noAudio;
            return evidence;
        }
        evidence.content = Content::decoded;
        evidence.frames = file.length();
        double rate = file.processingFormat().sampleRate();
        // A rate of 0 would make the division meaningless, so seconds stays unset. For example,
        // 600000 frames at 48000 per second give 12.5.
        if (rate > 0) evidence.seconds = double(file.length()) / rate;
    } catch (const platform::AudioFileError&) {
        evidence.content = Content::undecodable;
    }
    return evidence;
}

std::string AudioEvidence::text() const {
    if (!exists) return "nothing";
    if (content == Content::noAudio) return "no audio";
    if (content == Content::undecodable || !seconds) return "an unreadable file";
    return fmt::format("{:.1f}s of audio", *seconds);
}

// Runs one pass over the inbox. The order matters: the surfacing step comes before the scan so
// that recordings it makes visible are filed in this same pass.
RecordingsReport ingestRecordings(const Store& store, std::optional<std::int64_t> limit, double settleSeconds,
                                  const platform::TimeZone& zone, const IngestLog& log,
                                  const std::function<bool()>& isCancelled) {
    store.ensureLayout();
    sweepStrayInboxPartFiles(store.inboxDir(), settleSeconds, std::nullopt, std::nullopt, log);
    surfaceStrandedInboxRecordings(store.inboxDir(), settleSeconds, std::nullopt, std::nullopt, log);
    InboxScan scan = scanInbox(store, settleSeconds, std::nullopt, zone);
    Filer filer(store, zone, log);
    for (const auto& path : scan.unsettled) log("  still being written, skipping this pass: " + path.filename().string());
    filer.report.unsettled = static_cast<std::int64_t>(scan.unsettled.size());
    // Returning here spares reading every note of the store when there is nothing to compare.
    if (scan.ready.empty()) return filer.report;

    NoteListing listing = store.allNotesWithPaths();
    filer.index(listing);
    for (const auto& unreadable : listing.skipped) log("  UNREADABLE  " + unreadable.text());

    for (const Recording& recording : scan.ready) {
        // The limit counts notes changed, not recordings seen. With a limit of 2, duplicates that
        // are just drained use up none of it, and the loop stops before the recording that follows
        // the second note written or healed. A limit of 0 files nothing.
        if (limit && filer.processed >= *limit) break;
        // isCancelled defaults to an empty function, and calling an empty std::function throws,
        // hence the first test. A recording already begun is finished.
        if (isCancelled && isCancelled()) break;
        filer.file(recording);
    }
    return filer.report;
}

RecordingsReport fileRecordingsACrashLeft(const Store& store, double settleSeconds, const platform::TimeZone& zone,
                                          const IngestLog& log) {
    sweepStrayInboxPartFiles(store.inboxDir(), settleSeconds, std::nullopt, std::nullopt, log);
    // With nothing surfaced the function stops here, so other recordings waiting in the inbox are
    // left alone. Otherwise the call below files the whole inbox, without a limit and not just
    // what was surfaced.
    if (surfaceStrandedInboxRecordings(store.inboxDir(), settleSeconds, std::nullopt, std::nullopt, log) == 0) return {};
    return ingestRecordings(store, std::nullopt, settleSeconds, zone, log);
}

// Replaces the note's audio in the order move aside, write, read back. note.id must be the id
// under which the file lies, because the home folder is derived from it. On false the caller skips
// the drain, so the inbox copy stays.
bool healNote(const Store& store, const Note& note, const Recording& recording, const AudioEvidence& recovered,
              const AudioEvidence& superseded, const IngestLog& log) {
    const std::string id = note.id;
    auto couldNotRefile = [&](std::string_view why) {
        log(fmt::format("  could not re-file {} from {}: {}", id, recording.label(), why));
        return false;
    };
    Note copy = note;
    // The length measured in the new audio comes before the sidecar's figure, which serves when
    // nothing could be measured.
    copy.durationSec = recovered.content == AudioEvidence::Content::decoded && recovered.seconds ? recovered.seconds
                                                                                                  : recording.durationSec;
    copy.waveform = std::nullopt;  // computed again from the new audio

    const NoteHome home = NoteHome::resolve(id, store.root());
    std::optional<fs::path> oldPath;
    if (note.media && !note.media->empty()) {
        oldPath = store.pathWithin(*note.media, home.mediaBoundary());
        // Refuses before anything has been moved or written, so the note and both audio files are
        // as they were.
        if (!oldPath) return couldNotRefile(outsideItsFolder(note));
    }

    // Audio that holds sound at the place the new copy goes is moved to a free name
    // beside it first, never overwritten.
    const fs::path target = home.mediaPath(Store::mediaExtension(recording.audio, "m4a"));
    // The new copy may land exactly where the note's present audio is, or under another name. The
    // two cases differ in what is logged and in which old file is left to deal with at the end.
    const bool targetIsOld = oldPath && Store::resolve(target.string()) == oldPath->string();
    const AudioEvidence atTarget = targetIsOld ? superseded : AudioEvidence::read(target);
    std::optional<fs::path> keptAs;
    // Audio without frames or that does not decode is not moved aside; the new copy may take its
    // place.
    if (atTarget.content == AudioEvidence::Content::decoded) {
        try {
            keptAs = moveAside(target, target.parent_path());
        } catch (const platform::FileError& error) {
            return couldNotRefile(error.description());
        }
        if (!targetIsOld) log("  kept the audio that stood at " + target.filename().string() + " as " + keptAs->filename().string());
    }

    try {
        store.writeNote(copy, std::nullopt, recording.audio, std::nullopt);
    } catch (const std::exception& error) {
        // The note still names the file that was moved: put it back.
        if (keptAs) platform::renameNoReplace(*keptAs, target);
        return couldNotRefile(error.what());
    }

    // The result is judged by what the store now returns, not by the absence of an exception.
    auto reread = store.noteById(id);
    if (!reread || !reread->media) {
        log("  re-filed " + id + " but it no longer names its audio \u2014 keeping " + recording.label());
        return false;
    }
    auto newPath = mediaPathOf(store, *reread, NoteHome::resolve(id, store.root()));
    // Evidence for a missing or forbidden path has size 0, which cannot equal the size of a
    // decoded recording, so those cases fail the check below as well.
    AudioEvidence landed = newPath ? AudioEvidence::read(*newPath) : AudioEvidence{};
    if (landed.byteSize != recovered.byteSize) {
        log("  re-filed " + id + " but its audio did not land \u2014 keeping " + recording.label());
        return false;
    }
    log("  re-filed " + id + " from " + recording.label() + ": " + recovered.text() + ", where the note had " +
        superseded.text());

    // If the old audio stood at the target, it was already moved and just needs a log line.
    // Otherwise it may remain under its old name: it is kept when it decodes and unlinked when it
    // does not. The path comparison prevents removal of the audio just written.
    if (keptAs && targetIsOld) {
        log("  left the note's previous audio beside it: " + keptAs->filename().string());
    } else if (oldPath && newPath && oldPath->string() != newPath->string() && superseded.exists) {
        if (superseded.content == AudioEvidence::Content::decoded) {
            log("  left the note's previous audio beside it: " + oldPath->filename().string());
        } else if (::unlink(oldPath->c_str()) == 0) {
            log("  removed the empty file it used to point at: " + oldPath->filename().string());
        }
    }
    return true;
}

// Checks in rising order of cost: a regular file at the destination, equal size, equal bytes. A
// failed check logs its reason and returns false with the inbox untouched.
bool drain(const Recording& recording, const fs::path& mediaLanded, const IngestLog& log) {
    const std::string label = recording.label();
    struct stat landed {};
    // Callers pass the store root when the note has no usable media path; being a folder, it fails
    // here and the inbox copy is kept.
    if (::stat(mediaLanded.c_str(), &landed) != 0 || !S_ISREG(landed.st_mode)) {
        log("  keeping " + label + " in the inbox: no copy at " + mediaLanded.string());
        return false;
    }
    auto couldNotClear = [&](int error) { log("  could not clear " + label + " from the inbox: " + platform::errorText(error)); };
    struct stat inbox {};
    if (::stat(recording.audio.c_str(), &inbox) != 0) {
        couldNotClear(errno);
        return false;
    }
    if (inbox.st_size != landed.st_size) {
        log("  keeping " + label + " in the inbox: " + mediaLanded.string() + " is a different size");
        return false;
    }
    // Recordings of one length and format have one size: only the bytes tell copies apart.
    try {
        if (!platform::sameContents(recording.audio, mediaLanded)) {
            log("  keeping " + label + " in the inbox: " + mediaLanded.string() + " holds different audio");
            return false;
        }
    } catch (const platform::FileReadError& error) {
        log("  keeping " + label + " in the inbox: could not compare it with " + mediaLanded.string() + ": " + error.reason());
        return false;
    }
    // The audio goes before the sidecar. In the other order, a failure in between would leave
    // audio without its recorded identity, and the next scan would take it for a different
    // recording.
    if (::unlink(recording.audio.c_str()) != 0) {
        couldNotClear(errno);
        return false;
    }
    // A sidecar that is already gone is fine. Another error is logged, yet the result stays true
    // because the audio itself was removed.
    if (recording.sidecar && ::unlink(recording.sidecar->c_str()) != 0 && errno != ENOENT) couldNotClear(errno);
    return true;
}

bool setAsideInboxCopy(const Store& store, const Recording& recording, const IngestLog& log) {
    const fs::path folder = store.inboxDir() / "discarded";
    fs::path moved;
    try {
        fs::create_directories(folder);
        // The audio moves first, so that if this fails the sidecar still stands beside it and the
        // recording keeps its identity.
        moved = moveAside(recording.audio, folder);
    } catch (const std::exception& error) {
        log("  could not set " + recording.label() + " aside: " + error.what());
        return false;
    }
    if (recording.sidecar) {
        try {
            moveAside(*recording.sidecar, folder);
        } catch (const platform::FileError&) {
            // The sidecar alone says nothing; without its audio the scan never reads it.
        }
    }
    log("  set aside " + recording.label() + ": it opens fine and holds no audio at all \u2014 moved to inbox/discarded/" +
        moved.filename().string());
    return true;
}

// Tries names until one is free. If "rec.m4a" and "rec-2.m4a" are taken in the folder, the file
// becomes "rec-3.m4a"; without an extension the names are "rec-2", "rec-3" and so on.
fs::path moveAside(const fs::path& path, const fs::path& folder) {
    const std::string stem = path.stem().string();
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    auto numbered = [&](long n) { return folder / (stem + "-" + std::to_string(n) + (ext.empty() ? "" : "." + ext)); };
    // Set aside within its own folder, a file's own name is taken by itself.
    fs::path target = folder / path.filename();
    long n = 2;
    // Without this step the first try would rename the file to itself instead of freeing its name.
    if (target == path) target = numbered(n++);
    for (;;) {
        // The rename itself reports a taken name, so no other process can claim it between a check
        // and the move. Errors other than EEXIST would not be cured by another number and end the
        // loop.
        int error = platform::renameNoReplace(path, target);
        if (error == 0) return target;
        if (error != EEXIST) throw platform::FileError("move", path, error);
        target = numbered(n++);
    }
}

}  // namespace tarnwick
