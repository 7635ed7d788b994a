/*
 * Walks the library's memos, oldest first, and writes a note for each one the store does not hold
 * yet. The container is found and checked and the store laid out before any memo is read; then
 * each memo passes the same gates in turn: known id, recording date, audio file, download,
 * transcript, write. Each memo that is handled adds to exactly one of written, skipped, evicted or
 * failed, while pending counts a part of written.
 */
#include "tarnwick/voice-memos/voice-memos-import.hpp"

#include <set>

#include <fmt/format.h>

#include "platform/time/time-zone.hpp"
#include "tarnwick/store/note-home.hpp"
#include "tarnwick/voice-memos/tsrp.hpp"

namespace tarnwick {
namespace {

// Leaves the id unset; the caller must allocate it before writing. The transcript decides only the
// engine and quality marks here, as its text goes to the store separately.
Note noteOf(const Memo& memo, const NoteTimestamp& captured, const std::optional<std::string>& transcript) {
    Note note;
    note.type = "memo";
    note.source = "voice-memos";
    note.captured = captured;
    note.title = memo.title.empty() ? "Untitled memo" : memo.title;
    note.sourceUUID = memo.uuid;
    note.engine = transcript ? "apple-tsrp" : "none";
    note.quality = transcript ? "apple" : "pending";
    note.durationSec = memo.durationSec;
    return note;
}

}  // namespace

IngestReport ingestVoiceMemos(const Store& store, std::optional<std::int64_t> limit, bool downloadEvicted,
                              const std::vector<std::filesystem::path>& containers,
                              const std::function<bool()>& isCancelled, const IngestLog& log,
                              const MemoDownload& download) {
    auto container = VoiceMemos::findContainer(containers);
    VoiceMemos::checkAccess(container);
    store.ensureLayout();

    IngestReport report;
    auto listing = store.allNotesWithPaths();
    std::set<std::string> known;
    for (const auto& entry : listing.notes) known.insert(entry.second.sourceUUID);
    report.unreadable = static_cast<std::int64_t>(listing.skipped.size());
    for (const auto& unreadable : listing.skipped) log("  UNREADABLE  " + unreadable.text());

    auto memos = VoiceMemos::readMemos(container);
    const auto zone = platform::TimeZone::current();
    for (const auto& memo : memos) {
        // Only written notes use up the limit: with a limit of 2, known and failed memos are
        // passed over until two notes exist.
        if (limit && report.written >= *limit) break;
        if (isCancelled()) break;
        if (known.contains(memo.uuid)) {
            ++report.skipped;
            continue;
        }
        const std::string& label = memo.title.empty() ? memo.path : memo.title;
        if (!memo.recordedAt) {
            log("  no recording date, skipping: " + label);
            ++report.failed;
            continue;
        }
        auto audio = VoiceMemos::locateAudio(container, memo.path);
        if (!audio) {
            log("  MISSING  " + label + " (no audio file)");
            ++report.failed;
            continue;
        }
        // Must come before the transcript is read: audio that is still in iCloud would yield none
        // and be filed as pending.
        if (VoiceMemos::isEvicted(*audio)) {
            if (!downloadEvicted) {
                log("  evicted, skipping (use --download): " + label);
                ++report.evicted;
                continue;
            }
            // Blocks for this memo, so a cancellation is noticed only before the next one.
            if (!VoiceMemos::materialize(*audio, download.timeout, download.tool)) {
                log("  download timed out: " + label);
                ++report.failed;
                continue;
            }
        }
        auto transcript = TSRP::extractTranscript(*audio);
        auto captured = NoteTimestamp::local(*memo.recordedAt, zone);
        Note note = noteOf(memo, captured, transcript);
        note.id = store.allocateId(makeId(captured, memo.title, zone), memo.uuid);
        try {
            store.writeNote(note, transcript, *audio, std::nullopt);
        } catch (const std::exception& error) {
            log("  FAILED   " + note.id + ": " + error.what());
            ++report.failed;
            continue;
        }
        log("  wrote  " + note.id);
        // Recorded only after a successful write, so a second row with the same id is skipped in
        // this run, while a failed one can be tried again.
        known.insert(memo.uuid);
        ++report.written;
        if (!transcript) ++report.pending;
    }
    return report;
}

std::string IngestReport::render() const {
    std::string text = fmt::format(
        "{} written, {} already present, {} failed\n"
        "  awaiting transcription   {}\n"
        "  evicted, not downloaded  {}",
        written, skipped, failed, pending, evicted);
    if (unreadable != 0) text += fmt::format("\n  unreadable note files    {}  (see the warnings above)", unreadable);
    return text;
}

}  // namespace tarnwick
