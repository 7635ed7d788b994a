#pragma once
// The note store over one plain folder.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files/file-lock.hpp"
#include "tarnwick/store/deletion.hpp"
#include "tarnwick/store/note.hpp"
#include "tarnwick/store/store-error.hpp"

namespace tarnwick {

// A note file that could not be read as a note.
struct UnreadableNote {
    std::filesystem::path path;
    std::string error;  // the failure in words
    // No note file beside the media a filing copies in first: a filing was stopped before
    // it wrote the note, which the next ingest of its recording writes there.
    bool interruptedFiling = false;
    // "<file name>: <error>"
    std::string text() const;
    bool operator==(const UnreadableNote&) const = default;
};

// One readable note of a listing, as it was read.
struct ListedNote {
    std::string inNotes;  // its file, relative to notes/
    Note note;
    double modificationTime = 0;  // of its file, as it was read: seconds since the epoch
};

struct NoteListing {
    std::vector<std::pair<std::filesystem::path, Note>> notes;
    // Of each of notes, its file's last change as it was read: seconds since the epoch.
    std::vector<double> modificationTimes;
    std::vector<UnreadableNote> skipped;
};

class Store {
public:
    // Computes the waveform text of a note's media file; none when the file yields no bars.
    // Waveform::encoded unless replaced.
    using WaveformProvider = std::function<std::optional<std::string>(const std::filesystem::path& media)>;

    // A leading "~" or "~user" is expanded to that home folder; a relative path is taken
    // against the current folder. Touches no file.
    explicit Store(const std::filesystem::path& root);

    // The store to use: the given folder, else a non-empty QUILL_HOME from environment,
    // else "quill" inside home. Creates nothing.
    static Store open(const std::optional<std::filesystem::path>& folder,
                      const std::map<std::string, std::string>& environment, const std::filesystem::path& home);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path notesDir() const { return root_ / "notes"; }
    std::filesystem::path inboxDir() const { return root_ / "inbox"; }
    std::filesystem::path dailyDir() const { return root_ / "daily"; }
    std::filesystem::path rawDir() const { return root_ / "raw"; }      // legacy layout only
    std::filesystem::path mediaDir() const { return root_ / "media"; }  // legacy layout only

    const WaveformProvider& waveformProvider() const { return waveformProvider_; }
    void setWaveformProvider(WaveformProvider provider) { waveformProvider_ = std::move(provider); }

    // Creates notes/, daily/ and inbox/, writes README.md when it is missing or an
    // earlier shipped text, and vocabulary.md when it is missing. Idempotent.
    // Fails with StoreError.
    void ensureLayout() const;
    // The README step of ensureLayout: writes readme() at readmePath when no file is there,
    // or over a regular file of at most 65,536 bytes whose digest is in shippedDigests.
    static void refreshReadme(const std::filesystem::path& readmePath, const std::set<std::string>& shippedDigests);

    // The infix of set-aside unreadable note files: ".<id>.md.broken-<stamp>".
    static constexpr std::string_view brokenSuffix = ".broken-";
    // The store's README.md.
    static const std::string& readme();
    // SHA-256 digests (lowercase hex) of README texts that earlier versions wrote.
    static const std::set<std::string>& previouslyShippedReadmeDigests();

    // Reading notes. Listings read every note file afresh. A note file that cannot be read
    // is reported, never fatal; a notes/ folder that is there but cannot be listed fails
    // the listing with StoreError, for the store is not known to be empty.

    // The most bytes a note file may hold; a larger one is reported as unreadable.
    static constexpr std::size_t maximumNoteFileBytes = std::size_t{64} << 20;

    // Every note file of both layouts in id order (UTF-8 byte order), read and parsed. A
    // note folder holding nothing but hidden files is not a note.
    NoteListing allNotesWithPaths() const;
    // The same listing handed over a note at a time as each is read, for a reader that
    // keeps only some; the files that could not be read come back.
    std::vector<UnreadableNote> eachNote(const std::function<void(ListedNote&&)>& take) const;
    // The path a listing gives the note file at inNotes.
    std::filesystem::path listedNoteFile(const std::string& inNotes) const;
    std::vector<Note> allNotes() const;
    std::vector<UnreadableNote> unreadableNotes() const;
    // The note at the id's home; none when there is no file or it cannot be read as a note.
    std::optional<Note> noteById(const std::string& id) const;
    // Throws platform::FileReadError (also for a file that is not a regular file or holds
    // more than maximumNoteFileBytes), StoreError (not UTF-8) or NoteError.
    static Note readNote(const std::filesystem::path& file);
    bool hasSourceUUID(const std::string& sourceId) const;
    // Renames an unreadable note file to ".<name>.broken-<stamp>" beside it (with "-2",
    // "-3" ... when taken), never replacing anything, and warns on standard error.
    // The stamp is the local time as yyyyMMddTHHmmss. Throws StoreError.
    std::filesystem::path setAsideUnreadable(const std::filesystem::path& file) const;
    std::filesystem::path setAsideUnreadable(const std::filesystem::path& file, std::string_view stamp) const;
    // Renames file beside itself to base, else base-2, base-3 ..., the first name at which
    // nothing stands; never replaces anything. Returns the new path. Throws StoreError.
    static std::filesystem::path renameAside(const std::filesystem::path& file, const std::string& base);
    // The local time now as yyyyMMddTHHmmss, the stamp of set-aside files.
    static std::string localStamp();

    // Writing notes.

    // The id under which a note of sourceId should be written: base, else base-2, base-3 ...,
    // the first that holds no note file or a note of the same source.
    std::string allocateId(const std::string& base, const std::string& sourceId) const;
    // Writes the transcript, copies media and video into the note's home, then writes the
    // note file last; note ends up holding exactly what was written. Returns the note file.
    // Refuses, before touching anything, a record whose file text would not read back.
    // Throws StoreError.
    std::filesystem::path writeNote(Note& note, const std::optional<std::string>& transcript = std::nullopt,
                                    const std::optional<std::filesystem::path>& mediaSource = std::nullopt,
                                    const std::optional<std::filesystem::path>& videoSource = std::nullopt) const;
    // The extension writeNote files a media source under: the source's own in lower case,
    // or fallback when it has none.
    static std::string mediaExtension(const std::filesystem::path& source, std::string_view fallback);
    // Sets the title of the note filed under id and rewrites only its note file.
    Note retitle(const std::string& id, const std::string& title) const;
    // The resolved location of path when it lies inside boundary; a relative path is taken
    // against the store root.
    std::optional<std::filesystem::path> pathWithin(std::string_view path, const std::filesystem::path& boundary) const;

    // Deleting notes.

    // The plan for deleting the first readable note of the listing with this id; none when
    // no readable note has it. Never fails and changes nothing.
    std::optional<Deletion> planDelete(const std::string& id) const;
    // The plans of many ids, in their order, from one listing and one inbox scan: each id
    // costs a look-up, not a pass over the store.
    std::vector<std::optional<Deletion>> planDeletes(const std::vector<std::string>& ids) const;
    // Removes what the plan lists (a missing file is fine), then its folders when empty,
    // and tells the AI folder to forget the note. Does not plan or check containment again.
    // Throws StoreError at the first file that cannot be removed; the note file is last.
    // The plan is written to deletionPlansDir() first and removed last, so that readers
    // skip the note while it goes and a deletion that was killed is completed later.
    Deletion deleteNote(const Deletion& plan) const;
    // Where the plans of deletions under way lie: one JSON file each, hidden in the root.
    std::filesystem::path deletionPlansDir() const { return root_ / ".deleting"; }
    // Writes plan there, on the disk before it returns, and returns the plan's file.
    // Throws StoreError.
    std::filesystem::path recordDeletionPlan(const Deletion& plan) const;
    // The note files, as listed, whose deletion has begun and not ended.
    std::vector<std::filesystem::path> deletionsUnderWay() const;
    // Carries out the plans a killed deletion left; a plan whose files cannot all be
    // removed is given up, leaving its note in place. Only regular files and folders inside
    // the store are touched. Returns how many notes went. Called with the lock held.
    int completeInterruptedDeletions() const;
    // The ready inbox recordings of the note's source with their sidecars; none, with the
    // reason in shared, when another note of the listing has the same source.
    InboxCopies inboxCopies(const Note& note, const NoteListing& listing) const;

    // Changing the store.

    // The hidden lock file in the root that serialises whatever changes the store.
    static constexpr std::string_view lockFileName = ".quill.lock";
    // Waits until no other command or writer of this store holds its lock, in this process or
    // another, and holds it until the result is destroyed. Every command that changes the
    // store and every writer of the application takes it around the whole change (planning
    // included), so that each reports only what it did itself. whileWaiting is called once
    // when another holder makes this one wait. The thread that holds it may take it again.
    // None when there is nothing to keep apart: no root folder yet, or a read-only one that
    // holds no lock file. Throws StoreError when the lock file cannot be made or locked.
    std::optional<platform::FileLock> lockChanges(const std::function<void()>& whileWaiting = {}) const;

    // File primitives every writer of the store goes through.

    // Replaces or creates target so that it holds exactly bytes, or fails with StoreError
    // leaving the previous file untouched. The target's folder must exist.
    static void writeAtomically(std::string_view bytes, const std::filesystem::path& target);
    // Copies source to target atomically, streaming; then, best effort, the source's
    // permissions and modification date. Fails with platform::FileReadError or StoreError.
    static void copyFile(const std::filesystem::path& source, const std::filesystem::path& target);
    // Creates the parent folder of location with every missing ancestor. Throws StoreError.
    static void ensureParent(const std::filesystem::path& location);
    // Creates folder with every missing ancestor. Throws StoreError.
    static void ensureFolder(const std::filesystem::path& folder);
    // The absolute, canonical form of path, symbolic links followed; components that do
    // not exist are kept as plain names. None when the path cannot be resolved within the
    // limits (a link text of 1,024 bytes or more, more than 4,096 components, more than 40
    // links): such a path lies outside every boundary and equals no other.
    static std::optional<std::string> resolve(std::string_view path);
    // "could not <verb> <path>: <error text>".
    static StoreError ioError(std::string_view verb, const std::filesystem::path& location, int errorNumber);

    // Removes from folder the temporaries of atomic writes that a killed process left: last
    // changed before processStartedAt (default: when this process started) by a process
    // that is gone. Returns how many went; a folder that cannot be listed gives 0.
    static int sweepTemporaries(const std::filesystem::path& folder,
                                std::optional<double> processStartedAt = std::nullopt);
    // The same over every folder the store writes notes into: the root, notes/, each note's
    // folder, raw/ and media/; then removes the note folders that hold nothing and were last
    // changed before this process started. Returns how many temporaries went.
    int sweepTemporaries() const;

private:
    // Throws StoreError when something other than a folder stands at the root.
    void refuseRootThatIsNoFolder() const;

    std::filesystem::path root_;
    WaveformProvider waveformProvider_;
};

}  // namespace tarnwick
