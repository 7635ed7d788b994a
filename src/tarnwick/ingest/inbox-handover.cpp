/*
 * Commits a finished recording to the inbox and, after a crash, repairs what an interrupted one
 * left there. A commit renames the hidden audio to its visible name and then writes the sidecar,
 * so a sidecar beside audio means the handover finished. Recovery first picks candidates from a
 * directory listing by name alone, then checks each on disk by type, age, process start time and
 * writer lock before acting. Stray partial tracks are deleted, while a stranded main recording is
 * renamed into view and given a salvaged sidecar. The files themselves are the only state carried
 * between calls.
 */
#include "tarnwick/ingest/inbox-handover.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/audio/audio-file.hpp"
#include "platform/files/file-error.hpp"
#include "platform/files/files.hpp"
#include "tarnwick/ingest/inbox-recording.hpp"
#include "platform/host/host-facts.hpp"
#include "platform/json/json-value.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A name of the form "." + stem + marker + ext taken apart; the stem has no leading dot and ext
// has none either.
struct StrayPart {
    StrayPartShape shape;
    std::string stem;
    std::string ext;
};

// One row drives both recognition in strayPart and the log line in the sweep, so a shape without a
// row here would never be swept.
struct ShapeSpelling {
    StrayPartShape shape;
    std::string_view marker;
    std::vector<std::string_view> extensions;
    // The sweep appends the file name directly, so the text ends with a colon and a space.
    std::string_view removedLine;
};

// Built once, on first use. No marker and extension pair is the tail of another pair, so at most
// one row can match a name and the order of rows does not matter.
const std::vector<ShapeSpelling>& shapeSpellings() {
    static const std::vector<ShapeSpelling> spellings = {
        {StrayPartShape::systemTrack, ".system.part.", {"m4a", "wav"},
         "  removed stray system-audio file left by an interrupted recording: "},
        {StrayPartShape::muxOutput, ".muxed.part.", {"m4a", "wav"},
         "  removed a half-written combined recording left by an interrupted save: "},
        {StrayPartShape::screenTrack, ".screen.part.", {"mov"},
         "  removed stray screen recording left by an interrupted recording: "},
        {StrayPartShape::screenFinal, ".screenfinal.part.", {"mov"},
         "  removed a half-written muxed screen recording left by an interrupted save: "},
    };
    return spellings;
}

// Splits a name by its ending. ".2024-01-02-030405.system.part.m4a" has 34 characters and its
// suffix 16, so the stem is the 17 characters after the dot. The stem is not checked for being a
// date, and a plain ".<stem>.part.m4a" gives none because it has no marker.
std::optional<StrayPart> strayPart(std::string_view name) {
    if (!name.starts_with('.')) return std::nullopt;
    for (const auto& spelling : shapeSpellings()) {
        for (auto ext : spelling.extensions) {
            std::string suffix = std::string(spelling.marker) + std::string(ext);
            if (!name.ends_with(suffix)) continue;
            if (name.size() <= 1 + suffix.size()) return std::nullopt;  // no stem
            return StrayPart{spelling.shape, std::string(name.substr(1, name.size() - 1 - suffix.size())), std::string(ext)};
        }
    }
    return std::nullopt;
}

// Accepts only the main audio of a recording. The search for a dot in the stem is what keeps the
// other tracks out: ".2024-01-02-030405.system.part.m4a" also ends in ".part.m4a", but leaves the
// stem "2024-01-02-030405.system" and is refused. The stem must also read as a start time, since
// the salvaged sidecar is dated from it.
std::optional<StrandedRecording> strandedRecording(std::string_view name) {
    if (!name.starts_with('.')) return std::nullopt;
    for (std::string_view ext : {"m4a", "wav", "caf"}) {
        std::string suffix = ".part." + std::string(ext);
        if (!name.ends_with(suffix)) continue;
        // The min keeps the unsigned subtraction from wrapping when the name is just ".part.m4a":
        // 9 - min(9, 10) gives 0 and so an empty stem.
        std::string stem(name.substr(1, name.size() - std::min(name.size(), 1 + suffix.size())));
        if (stem.empty() || stem.find('.') != std::string::npos) return std::nullopt;
        auto started = startedAtFromStem(stem);
        if (!started) return std::nullopt;
        return StrandedRecording{std::string(name), stem, std::string(ext), *started};
    }
    return std::nullopt;
}

// The entry itself, a symbolic link not followed: recovery never acts through a link.
std::optional<struct stat> entryStatus(const fs::path& path) {
    struct stat status {};
    // Every lstat failure, not only a missing entry, comes back as none.
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
}

double modificationTime(const struct stat& status) {
    return double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9;
}

// The wall clock, because the result is compared with file modification times.
double currentTime() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Settled, and last changed before this process began.
bool leftByAnEarlierProcess(const struct stat& status, double now, double settleSeconds, double processStartedAt) {
    // With now 1000, a settle time of 60 and a process start of 990, a file modified at 930
    // qualifies (70 >= 60 and 930 < 990), while one modified at 995 fails both tests. A time in
    // the future gives a negative age and fails the first unless settleSeconds is just as
    // negative.
    double modified = modificationTime(status);
    return now - modified >= settleSeconds && modified < processStartedAt;
}

// A recording's writer holds its file under an exclusive lock until it closes it, and the
// lock ends with the writer's process: a locked file is still being written, whatever
// its age.
bool heldByAWriter(const fs::path& path) {
    // O_NOFOLLOW refuses a link at the last path component, and O_NONBLOCK keeps the open from
    // waiting on a FIFO. A file that cannot be opened is reported as not held.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // A shared lock conflicts only with an exclusive one, so two processes probing at once do not
    // mistake each other for a writer. errno is read before close can change it, and the close
    // drops the probe's own lock.
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Looks for the recording a combined file was made from, first under its hidden name, then its
// visible one. The first that exists decides, and it must be a non-empty regular file.
bool anyRecordingOnDisk(const fs::path& inbox, const std::string& stem, const std::string& ext) {
    for (const fs::path& candidate : {inbox / ("." + stem + ".part." + ext), inbox / (stem + "." + ext)}) {
        if (auto status = entryStatus(candidate)) return S_ISREG(status->st_mode) && status->st_size > 0;
    }
    return false;
}

// Frames divided by sample rate: 441000 frames at 44100 Hz give 10 seconds. Audio that cannot be
// read, or has no frames or rate, gives none, and the sidecar then leaves the duration out.
std::optional<double> audioDurationSeconds(const fs::path& audio) {
    try {
        platform::AudioFile file(audio);
        double rate = file.processingFormat().sampleRate();
        if (rate > 0 && file.length() > 0) return double(file.length()) / rate;
    } catch (const platform::AudioFileError&) {
    }
    return std::nullopt;
}

// Runs after the audio is already visible, so a failure is logged rather than thrown: the
// recording stays surfaced and the scan dates it by modification time. The temporary file is
// unlinked on failure because the sweep does not recognise names ending in ".json.part".
void writeSalvagedSidecar(const StrandedRecording& recording, const fs::path& audio, const fs::path& sidecar,
                          const IngestLog& log) {
    const fs::path temporary = sidecar.parent_path() / ("." + recording.stem + ".json.part");
    try {
        platform::writeFileAtomicallyVia(temporary, sidecar, salvagedSidecarJSON(recording, audioDurationSeconds(audio)));
    } catch (const std::exception& error) {
        ::unlink(temporary.c_str());
        log(fmt::format("  surfaced {} but could not write its sidecar: {} -- it will be dated by its file time "
                        "instead of by when it began",
                        recording.visibleName(), error.what()));
    }
}

// Compares with ASCII directly, so a negative char from a non-ASCII name is simply not a digit;
// std::isdigit would need an unsigned char value.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The description reads the member partName_, since the parameter has been moved from by then.
// That relies on partName_ being declared before description_.
InboxCommitError::InboxCommitError(Case errorCase, std::string partName)
    : case_(errorCase), partName_(std::move(partName)),
      description_(partName_ + " is no longer in the inbox -- it was committed by something else") {}

InboxCommitError InboxCommitError::partFileMissing(std::string partName) {
    return InboxCommitError(Case::partFileMissing, std::move(partName));
}

InboxCommitAction inboxCommitAction(bool partFileExists) {
    return partFileExists ? InboxCommitAction::commit : InboxCommitAction::refusePartFileMissing;
}

// The order matters: audio first, sidecar last. If the sidecar write throws, the audio keeps its
// visible name and the scan treats it as a file without a sidecar, ready only once it has settled.
void commitInboxRecording(const fs::path& partURL, const fs::path& audio, const fs::path& sidecar,
                          std::string_view sidecarJSON) {
    struct stat status {};
    if (inboxCommitAction(::stat(partURL.c_str(), &status) == 0) == InboxCommitAction::refusePartFileMissing) {
        // A read-only inbox never held it: that, not another commit, is why it is not there.
        if (::access(partURL.parent_path().c_str(), W_OK) != 0 && errno == EROFS)
            throw platform::FileError("move", partURL, EROFS);
        throw InboxCommitError::partFileMissing(partURL.filename().string());
    }
    // rename replaces a committed audio file in one step, so there is never a moment
    // without one.
    if (::rename(partURL.c_str(), audio.c_str()) != 0) throw platform::FileError("move", partURL, errno);
    // The sidecar marks the audio as complete: it reaches the disk before it appears.
    const fs::path temporary = sidecar.parent_path() / ("." + sidecar.filename().string() + ".part");
    platform::writeFileAtomicallyVia(temporary, sidecar, sidecarJSON);
}

std::vector<std::string> strayInboxPartFiles(const std::vector<std::string>& names) {
    std::vector<std::string> stray;
    for (const auto& name : names) {
        auto part = strayPart(name);
        if (!part) continue;
        // ".a.muxed.part.m4a" is listed only if ".a.part.m4a" or "a.m4a" is too; "a.wav" does not
        // count. With neither present, the combined file could be the only copy of that audio.
        if (part->shape == StrayPartShape::muxOutput) {
            auto listed = [&](const std::string& other) { return std::find(names.begin(), names.end(), other) != names.end(); };
            // A half-written combined recording is only stray beside the recording it was made from.
            if (!listed("." + part->stem + ".part." + part->ext) && !listed(part->stem + "." + part->ext)) continue;
        }
        stray.push_back(name);
    }
    return stray;
}

int sweepStrayInboxPartFiles(const fs::path& inbox, double settleSeconds, std::optional<double> now,
                             std::optional<double> processStartedAt, const IngestLog& log) {
    const auto names = inboxEntryNames(inbox);
    const double current = now ? *now : currentTime();
    const auto started = processStartedAt ? processStartedAt : processStartedAtSince1970();
    // Without a start time, files of this process cannot be told from those of an earlier one, so
    // nothing is removed.
    if (!started) {
        log("  could not read this process's start time -- nothing swept this launch");
        return 0;
    }
    int removed = 0;
    for (const auto& name : strayInboxPartFiles(names)) {
        const fs::path path = inbox / name;
        auto status = entryStatus(path);
        if (!status || !S_ISREG(status->st_mode) || !leftByAnEarlierProcess(*status, current, settleSeconds, *started)) continue;
        if (heldByAWriter(path)) continue;
        // Dereferencing is valid because strayInboxPartFiles returns only names that strayPart
        // accepts.
        const StrayPart part = *strayPart(name);
        // Asked again on disk, since the listing may be out of date by now and says nothing about
        // size or file type.
        if (part.shape == StrayPartShape::muxOutput && !anyRecordingOnDisk(inbox, part.stem, part.ext)) continue;
        // A file that cannot be removed is passed over without a log line and is not counted.
        if (::unlink(path.c_str()) != 0) continue;
        for (const auto& spelling : shapeSpellings()) {
            if (spelling.shape == part.shape) log(std::string(spelling.removedLine) + name);
        }
        ++removed;
    }
    return removed;
}

// A visible file or a sidecar alone is enough to count as committed. Given
// ".2024-01-02-030405.part.m4a" and "2024-01-02-030405.json", nothing is stranded.
std::vector<StrandedRecording> strandedInboxRecordings(const std::vector<std::string>& names) {
    std::vector<StrandedRecording> stranded;
    for (const auto& name : names) {
        auto recording = strandedRecording(name);
        if (!recording) continue;
        bool committed = std::find(names.begin(), names.end(), recording->visibleName()) != names.end() ||
                         std::find(names.begin(), names.end(), recording->sidecarName()) != names.end();
        if (!committed) stranded.push_back(*recording);
    }
    return stranded;
}

int surfaceStrandedInboxRecordings(const fs::path& inbox, double settleSeconds, std::optional<double> now,
                                   std::optional<double> processStartedAt, const IngestLog& log) {
    const auto names = inboxEntryNames(inbox);
    const double current = now ? *now : currentTime();
    const auto started = processStartedAt ? processStartedAt : processStartedAtSince1970();
    if (!started) {
        log("  could not read this process's start time -- nothing surfaced this launch");
        return 0;
    }
    int surfaced = 0;
    for (const auto& recording : strandedInboxRecordings(names)) {
        const fs::path hidden = inbox / recording.hiddenName;
        auto status = entryStatus(hidden);
        // An empty file stays hidden, as there is no audio to recover. The lock probe comes last,
        // so only files that pass the cheaper checks are opened.
        if (!status || !S_ISREG(status->st_mode) || status->st_size < 1 ||
            !leftByAnEarlierProcess(*status, current, settleSeconds, *started) || heldByAWriter(hidden)) {
            continue;
        }
        const fs::path visible = inbox / recording.visibleName();
        const fs::path sidecar = inbox / recording.sidecarName();
        // Looks at the disk again because the listing may be old. Links are not followed, so even
        // a dangling link counts as a taken name.
        if (entryStatus(visible) || entryStatus(sidecar)) continue;
        // Never onto a file that appeared since the look.
        if (int error = platform::renameNoReplace(hidden, visible)) {
            log(fmt::format("  could not surface the recording {}: {}", recording.hiddenName, platform::errorText(error)));
            continue;
        }
        writeSalvagedSidecar(recording, visible, sidecar, log);
        log(fmt::format("  surfaced a recording a crash left hidden: {} -> {}", recording.hiddenName, recording.visibleName()));
        ++surfaced;
    }
    return surfaced;
}

// Applies the same tests as surfacing, but keeps the files that fail on age alone and returns the
// longest wait. With now 1000, a settle time of 60 and a process start of 995, files modified at
// 950 and 980 have 10 and 40 seconds left, so the result is 40.
std::optional<double> strandedRecordingsSettleIn(const fs::path& inbox, double settleSeconds, std::optional<double> now,
                                                 std::optional<double> processStartedAt) {
    const double current = now ? *now : currentTime();
    const auto started = processStartedAt ? processStartedAt : processStartedAtSince1970();
    if (!started) return std::nullopt;
    std::optional<double> wait;
    for (const auto& recording : strandedInboxRecordings(inboxEntryNames(inbox))) {
        const fs::path hidden = inbox / recording.hiddenName;
        auto status = entryStatus(hidden);
        if (!status || !S_ISREG(status->st_mode) || status->st_size < 1) continue;
        const double modified = modificationTime(*status);
        const double left = settleSeconds - (current - modified);
        // A file changed since this process started would be refused however long one waited, and
        // one with no time left needs no second look.
        if (modified >= *started || left <= 0 || heldByAWriter(hidden)) continue;
        wait = std::max(wait.value_or(0.0), left);
    }
    return wait;
}

std::optional<std::string> startedAtFromStem(std::string_view stem) {
    // The length test comes first: it makes the fixed positions here and in number valid to read.
    if (stem.size() < 17 || stem[4] != '-' || stem[7] != '-' || stem[10] != '-') return std::nullopt;
    auto number = [&](std::size_t from, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (!isDigit(stem[i])) return std::nullopt;
            value = value * 10 + (stem[i] - '0');
        }
        return value;
    };
    auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    auto hour = number(11, 2), minute = number(13, 2), second = number(15, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Second 60 is let through for a leap second. Lower bounds are tested only for month and day,
    // since digits cannot form a negative number.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    if (stem.size() > 17) {
        // The counter needs at least one digit after its dash, and its value is dropped:
        // "2024-01-02-030405-2" gives "2024-01-02T03:04:05".
        if (stem[17] != '-' || stem.size() < 19) return std::nullopt;
        if (!std::all_of(stem.begin() + 18, stem.end(), isDigit)) return std::nullopt;
    }
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", *year, *month, *day, *hour, *minute, *second);
}

// The id comes from the stem alone, so salvaging the same recording again yields the same id.
// scanInbox reads these keys back: "hotkey" is one of its accepted sources, and "salvaged" must be
// a real boolean to count there.
std::string salvagedSidecarJSON(const StrandedRecording& recording, std::optional<double> durationSeconds) {
    platform::JsonValue::Object members = {
        {"id", platform::JsonValue::string("salvaged:" + recording.stem)},
        {"source", platform::JsonValue::string("hotkey")},
        {"started_at", platform::JsonValue::string(recording.startedAtISO)},
        {"app", platform::JsonValue::string("quillbay")},
        {"salvaged", platform::JsonValue::boolean(true)},
    };
    if (durationSeconds) members.emplace_back("duration_sec", platform::JsonValue::number(*durationSeconds));
    return platform::JsonValue::object(std::move(members)).dumpPrettySorted();
}

std::optional<StrandedRecording> salvageableAtQuit(const std::optional<std::string>& partName,
                                                   const std::vector<std::string>& inboxNames) {
    if (!partName) return std::nullopt;
    // A recording already committed or given a sidecar is filtered out here, so its part name
    // finds nothing.
    for (const auto& recording : strandedInboxRecordings(inboxNames)) {
        if (recording.hiddenName == *partName) return recording;
    }
    return std::nullopt;
}

bool stopMayCommit(std::string_view recording, const std::optional<std::string>& takenOverForRecording) {
    return !takenOverForRecording || *takenOverForRecording != recording;
}

std::optional<double> processStartedAtSince1970() { return platform::processStartTime(); }

}  // namespace tarnwick
