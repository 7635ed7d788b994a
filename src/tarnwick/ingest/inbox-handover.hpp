#pragma once
// Handing a finished recording over through inbox/, and recovering what an interrupted
// recording left there at launch.
//
// While a recording runs its files are hidden: ".<stem>.part.m4a" (also .wav or .caf) and,
// with screen capture, ".<stem>.screen.part.mov". The commit gives the audio its visible
// name "<stem>.m4a" and then writes the sidecar "<stem>.json" through ".<stem>.json.part".
// Recovery only touches files last modified before this process started and that no
// writer holds locked (flock), so nothing a running recording still writes, in this
// process or another, is ever swept or surfaced.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/ingest/ingest-log.hpp"

namespace tarnwick {

// The stray partial files of interrupted recordings and saves, named "." + stem + marker + extension.
enum class StrayPartShape {
    systemTrack,  // ".system.part." + m4a or wav: a separate system-audio track
    muxOutput,    // ".muxed.part." + m4a or wav: a combined recording cut short during a save
    screenTrack,  // ".screen.part." + mov: the screen video
    screenFinal,  // ".screenfinal.part." + mov: a muxed screen recording cut short during a save
};

// A hidden recording that a crash left in the inbox.
struct StrandedRecording {
    std::string hiddenName;
    std::string stem;
    std::string fileExtension;  // "m4a", "wav" or "caf"
    std::string startedAtISO;  // local civil time read from the stem, without an offset

    std::string visibleName() const { return stem + "." + fileExtension; }
    std::string sidecarName() const { return stem + ".json"; }

    bool operator==(const StrandedRecording&) const = default;
};

enum class InboxCommitAction { commit, refusePartFileMissing };

class InboxCommitError : public std::exception {
public:
    enum class Case { partFileMissing };

    static InboxCommitError partFileMissing(std::string partName);

    Case errorCase() const { return case_; }
    const std::string& partName() const { return partName_; }
    // "<part name> is no longer in the inbox -- it was committed by something else"
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    InboxCommitError(Case errorCase, std::string partName);

    Case case_;
    std::string partName_;
    std::string description_;
};

// Renames the partial audio onto audio (replacing a file there in one step), then writes
// sidecarJSON through the hidden ".<sidecar name>.part" beside sidecar, flushed to disk
// before it is renamed onto sidecar. Fails with InboxCommitError when the partial audio
// is gone (nothing changed) or platform::FileError (EROFS) when it never could be there
// because the inbox is read-only, platform::FileError when the audio cannot be moved, or
// platform::AtomicWriteError when the sidecar cannot be written.
void commitInboxRecording(const std::filesystem::path& partURL, const std::filesystem::path& audio,
                          const std::filesystem::path& sidecar, std::string_view sidecarJSON);
InboxCommitAction inboxCommitAction(bool partFileExists);

// Removes the settled stray partial files older than this process (processStartedAt
// defaults to processStartedAtSince1970, now to the current time); a half-written combined
// recording only while its recording is still on disk. Returns how many were removed.
int sweepStrayInboxPartFiles(const std::filesystem::path& inbox, double settleSeconds, std::optional<double> now,
                             std::optional<double> processStartedAt, const IngestLog& log);
// The names, in input order, that are stray partial files the sweep may remove.
std::vector<std::string> strayInboxPartFiles(const std::vector<std::string>& names);

// Renames each settled, non-empty hidden recording older than this process to its
// visible name, when neither that name nor its sidecar's is taken, and writes a salvaged
// sidecar for it. Returns how many were surfaced.
int surfaceStrandedInboxRecordings(const std::filesystem::path& inbox, double settleSeconds, std::optional<double> now,
                                   std::optional<double> processStartedAt, const IngestLog& log);
// Seconds until the last hidden recording an earlier process left, and that only its
// youth keeps from being surfaced now, has settled: a launch right after a crash looks
// again then. None when no such recording waits.
std::optional<double> strandedRecordingsSettleIn(const std::filesystem::path& inbox, double settleSeconds,
                                                 std::optional<double> now, std::optional<double> processStartedAt);
// The hidden recordings among names, in input order, that were neither committed nor
// given a sidecar.
std::vector<StrandedRecording> strandedInboxRecordings(const std::vector<std::string>& names);

// "yyyy-MM-dd-HHmmss" with an optional "-<digits>" counter, as "yyyy-MM-ddTHH:mm:ss".
std::optional<std::string> startedAtFromStem(std::string_view stem);
// The salvaged sidecar, pretty-printed with sorted keys; "duration_sec" only when known.
std::string salvagedSidecarJSON(const StrandedRecording& recording, std::optional<double> durationSeconds);

// The stranded recording whose hidden name is partName, when the inbox holds one.
std::optional<StrandedRecording> salvageableAtQuit(const std::optional<std::string>& partName,
                                                   const std::vector<std::string>& inboxNames);
// False only when the recording was taken over by another save of the same recording.
bool stopMayCommit(std::string_view recording, const std::optional<std::string>& takenOverForRecording);

// When this process started, in seconds since 1970; none when the system cannot tell.
std::optional<double> processStartedAtSince1970();

}  // namespace tarnwick
