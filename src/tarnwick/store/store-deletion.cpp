/*
 * Deletes a note together with the files that belong to it, in two stages that share one Deletion
 * value. Planning looks the note up in a DeletionIndex and sorts what it finds into paths to
 * remove, files shared with other notes and values refused, without removing anything. deleteNote
 * first writes the plan to disk, then unlinks its paths with the note file last, then drops
 * emptied folders and the record. A record still on disk therefore marks a deletion under way:
 * deletionsUnderWay names its note, and completeInterruptedDeletions carries it through.
 */
#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/files.hpp"
#include "platform/files/regular-file.hpp"
#include "platform/json/json-value.hpp"
#include "platform/random/uuid.hpp"
#include "platform/time/time-zone.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/ingest/inbox-recording.hpp"
#include "tarnwick/store/note-home.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Ties a field of the note to the slot of the plan it fills. Both value and path are references,
// so assigning path writes straight into the Deletion, and neither the note nor the plan may go
// away first.
struct Companion {
    std::string kind;
    const std::optional<std::string>& value;
    fs::path boundary;
    std::optional<fs::path>& path;
};

// Uses lstat, so a symbolic link counts as present even when it leads nowhere. A failed look-up of
// any kind counts as absent.
bool deletionExistsAt(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Follows links, and counts a file that cannot be looked up as 0 bytes instead of failing the
// plan.
std::int64_t sizeOf(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

// A companion value of another note as a resolved path inside the store, or none.
std::optional<std::string> resolvedInsideStore(const std::string& value, const std::string& root,
                                               const std::string& resolvedRoot) {
    // A relative value is taken from the store root: with root "/s", "media/a.m4a" is resolved as
    // "/s/media/a.m4a".
    auto resolved = Store::resolve(value.starts_with('/') ? value : root + "/" + value);
    if (!resolved) return std::nullopt;
    // The added slash keeps a sibling out: with root "/s", "/s/a" passes but "/s2/a" does not. A
    // root of "/" already ends in one, and a second would match nothing.
    if (*resolved == resolvedRoot || resolved->starts_with(resolvedRoot == "/" ? resolvedRoot : resolvedRoot + "/")) {
        return resolved;
    }
    return std::nullopt;
}

// What planning looks up across the whole store, gathered once however many notes are
// planned: one listing, the notes by id, where every note's companions lead and the inbox.
// Each id then costs a look-up, not a pass over the store.
class DeletionIndex {
public:
    // try_emplace keeps the first entry, so when two files carry the same id, the one earlier in
    // the listing is found. The index keeps a reference to the store, which must outlive it.
    explicit DeletionIndex(const Store& store) : store_(store), listing_(store.allNotesWithPaths()) {
        for (std::size_t index = 0; index < listing_.notes.size(); ++index) {
            byId_.try_emplace(listing_.notes[index].second.id, index);
        }
    }

    const NoteListing& listing() const { return listing_; }

    // The first readable note of the listing with this id.
    std::optional<std::size_t> find(const std::string& id) const {
        auto found = byId_.find(id);
        if (found == byId_.end()) return std::nullopt;
        return found->second;
    }

    // The id of the first other note, in listing order, that names location in one of its
    // companions.
    std::optional<std::string> otherUser(const fs::path& notePath, const Note& note, const fs::path& location) {
        // Built at the first question, so planning notes without companions or owned files never
        // resolves the paths of the whole store.
        if (!users_) indexUsers();
        auto found = users_->find(location.string());
        if (found == users_->end()) return std::nullopt;
        // The planned note is usually in this list itself, since its own fields were indexed too,
        // so it has to be passed over.
        for (std::size_t index : found->second) {
            const auto& [path, other] = listing_.notes[index];
            if (path != notePath && other.id != note.id) return other.id;
        }
        return std::nullopt;
    }

    // The scan runs at the first call and its result is kept, so a batch of plans sees one state
    // of the inbox.
    const std::vector<Recording>& inbox() {
        if (!inbox_) inbox_ = scanInbox(store_, 0, std::nullopt, platform::TimeZone::current()).ready;
        return *inbox_;
    }

private:
    void indexUsers() {
        // Set before the root is resolved, so a root that cannot be resolved leaves an empty map
        // instead of a new attempt at each look-up.
        users_.emplace();
        const std::string root = store_.root().string();
        const auto resolvedRoot = Store::resolve(root);
        if (!resolvedRoot) return;
        for (std::size_t index = 0; index < listing_.notes.size(); ++index) {
            const Note& note = listing_.notes[index].second;
            for (const auto* value : {&note.transcript, &note.media, &note.video}) {
                if (!*value || (*value)->empty()) continue;
                auto resolved = resolvedInsideStore(**value, root, *resolvedRoot);
                if (!resolved) continue;
                auto& users = (*users_)[*resolved];
                // A note may name one file in two fields. Indexes arrive in rising order, so
                // comparing with the last entry is enough: note 3 naming a file as both media and
                // video gives {3}, not {3, 3}.
                if (users.empty() || users.back() != index) users.push_back(index);
            }
        }
    }

    const Store& store_;
    NoteListing listing_;
    std::unordered_map<std::string, std::size_t> byId_;
    // Resolved companion location to the notes that name it, in listing order.
    std::optional<std::unordered_map<std::string, std::vector<std::size_t>>> users_;
    std::optional<std::vector<Recording>> inbox_;
};

// Finds the inbox recordings with the note's source UUID. The result is all or nothing: if another
// note has the same UUID, every match is reported as shared and none is offered for removal. An
// empty UUID matches nothing, as it would otherwise tie unrelated recordings together.
InboxCopies copiesIn(const std::vector<Recording>& inbox, const Note& note, const NoteListing& listing) {
    InboxCopies copies;
    if (note.sourceUUID.empty()) return copies;
    std::vector<const Recording*> matching;
    for (const auto& recording : inbox) {
        if (recording.sourceUUID == note.sourceUUID) matching.push_back(&recording);
    }
    if (matching.empty()) return copies;
    for (const auto& [path, other] : listing.notes) {
        if (other.id == note.id || other.sourceUUID != note.sourceUUID) continue;
        for (const auto* recording : matching) {
            copies.shared.push_back("inbox: " + recording->label() + " (also used by " + other.id + ")");
        }
        // One other user is enough to keep the copies, so the search ends at the first and the
        // messages name that note alone.
        return copies;
    }
    for (const auto* recording : matching) {
        copies.paths.push_back(recording->audio);
        if (recording->sidecar) copies.paths.push_back(*recording->sidecar);
    }
    return copies;
}

bool isFolder(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// "<id>.<ext>" or "<id>-<n>.<ext>", the names filing gives a note's files; the note
// file itself and hidden files are not among them.
bool isNamedAfter(std::string_view name, const std::string& id) {
    // With id "n1", "n1.m4a" and "n1-2.m4a" pass. "n10.m4a" fails because the rest, "0.m4a", does
    // not begin with a dot.
    if (!name.starts_with(id)) return false;
    std::string_view rest = name.substr(id.size());
    if (rest.starts_with('-')) {
        const std::size_t digits = rest.find_first_not_of("0123456789", 1);
        // A position of 1 means no digit follows the hyphen, as in "n1-a.m4a"; npos means nothing
        // follows the digits, as in "n1-2".
        if (digits == 1 || digits == std::string_view::npos) return false;
        rest.remove_prefix(digits);
    }
    // Exactly one dot with something after it: "n1.tar.gz" and "n1." are left alone.
    return rest.size() > 1 && rest.front() == '.' && rest.find('.', 1) == std::string_view::npos && rest != ".md";
}

// Works out the plan for one id, or none when the listing has no such note. A companion that
// cannot be removed does not stop the planning: it is noted in refused or shared, and the
// remaining files are still considered.
std::optional<Deletion> planIn(const Store& store, DeletionIndex& index, const std::string& id) {
    const auto found = index.find(id);
    if (!found) return std::nullopt;
    const NoteListing& listing = index.listing();
    const auto& [notePath, note] = listing.notes[*found];
    const NoteHome home = NoteHome::of(notePath, note.id, store.root());

    Deletion plan;
    plan.noteId = note.id;
    plan.title = note.title;
    plan.notePath = notePath;
    const Companion companions[] = {
        {"transcript", note.transcript, home.transcriptBoundary(), plan.transcriptPath},
        {"media", note.media, home.mediaBoundary(), plan.mediaPath},
        {"video", note.video, home.mediaBoundary(), plan.videoPath},
    };
    std::set<std::string> named;  // where this note's own fields lead
    for (const auto& companion : companions) {
        if (!companion.value || companion.value->empty()) continue;
        const std::string& value = *companion.value;
        // The boundary depends on the kind of companion and on the note's home. A value without a
        // location inside it is refused, so a hand-edited field cannot lead the deletion
        // elsewhere.
        auto location = store.pathWithin(value, companion.boundary);
        if (!location) {
            plan.refused.push_back(companion.kind + ": " + value);
            continue;
        }
        // Recorded before the checks below, so that a companion found to be shared is not reported
        // a second time by the folder scan.
        named.insert(location->string());
        // A companion that is already gone is neither planned nor refused, so a missing recording
        // does not hold up the deletion of its note.
        if (!deletionExistsAt(*location)) continue;
        // Only files are removed; a folder would fail the deletion at every run.
        if (isFolder(*location)) {
            plan.refused.push_back(companion.kind + ": " + value + " (a folder, not a file)");
            continue;
        }
        if (auto other = index.otherUser(notePath, note, *location)) {
            plan.shared.push_back(companion.kind + ": " + value + " (also used by " + *other + ")");
            continue;
        }
        companion.path = *location;
    }
    if (auto folder = home.directory()) {
        std::vector<fs::path> owned;
        std::error_code error;
        // Both the opening and each step report through error, so a folder that cannot be listed
        // ends the loop with the files found so far.
        for (fs::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
            const fs::path& file = it->path();
            if (file == notePath || !isNamedAfter(file.filename().string(), home.id)) continue;
            struct stat status {};
            // lstat does not follow links, so links are passed over along with folders; only
            // regular files in the note's folder count as owned.
            if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
            auto location = Store::resolve(file.string());
            // Resolved first, because the paths in named and the keys of the index are resolved
            // too and would not compare equal otherwise.
            if (!location || named.contains(*location)) continue;
            if (auto other = index.otherUser(notePath, note, *location)) {
                plan.shared.push_back("file: " + file.filename().string() + " (also used by " + *other + ")");
                continue;
            }
            owned.push_back(*location);
        }
        // A directory is listed in no particular order; sorting gives the same plan for the same
        // files.
        std::sort(owned.begin(), owned.end());
        plan.ownedPaths = std::move(owned);
    }

    // The test is repeated here although copiesIn makes it too, because index.inbox() is evaluated
    // before the call and would scan the inbox for nothing.
    InboxCopies inbox = note.sourceUUID.empty() ? InboxCopies{} : copiesIn(index.inbox(), note, listing);
    plan.inboxPaths = inbox.paths;
    plan.shared.insert(plan.shared.end(), inbox.shared.begin(), inbox.shared.end());
    {
        // Held only for this block, while the targets are gathered, and released before the sizes
        // are read.
        std::lock_guard guard(AIFolder::lock());
        auto targets = AIFolder(store).deletionTargets(note.id);
        plan.aiFolderPaths = targets.files;
        plan.aiFolderDirectory = targets.directory;
    }
    // Has to come after the lists are filled, because paths() is put together from them at each
    // call.
    for (const auto& path : plan.paths()) plan.bytesFreed += sizeOf(path);
    plan.directory = home.directory();
    return plan;
}

}  // namespace

// The removal order, used for deleting, recording and summing sizes. The note file must stay last:
// while it exists, a deletion that failed earlier can be planned again from the note's own fields.
std::vector<fs::path> Deletion::paths() const {
    std::vector<fs::path> removed;
    for (const auto* companion : {&transcriptPath, &mediaPath, &videoPath}) {
        if (*companion) removed.push_back(**companion);
    }
    removed.insert(removed.end(), ownedPaths.begin(), ownedPaths.end());
    removed.insert(removed.end(), inboxPaths.begin(), inboxPaths.end());
    removed.insert(removed.end(), aiFolderPaths.begin(), aiFolderPaths.end());
    removed.push_back(notePath);
    return removed;
}

// For a caller that already holds a listing. The early return spares a note without a source UUID
// the inbox scan.
InboxCopies Store::inboxCopies(const Note& note, const NoteListing& listing) const {
    if (note.sourceUUID.empty()) return {};
    return copiesIn(scanInbox(*this, 0, std::nullopt, platform::TimeZone::current()).ready, note, listing);
}

// front() is valid because planDeletes returns exactly one entry for each id.
std::optional<Deletion> Store::planDelete(const std::string& id) const { return planDeletes({id}).front(); }

// Results stand in the order of ids, with none for an id that was not found. All plans come from
// one listing taken at the start, so later changes to the store are not seen.
std::vector<std::optional<Deletion>> Store::planDeletes(const std::vector<std::string>& ids) const {
    DeletionIndex index(*this);
    std::vector<std::optional<Deletion>> plans;
    plans.reserve(ids.size());
    for (const auto& id : ids) plans.push_back(planIn(*this, index, id));
    return plans;
}

// Carries out a plan and returns it unchanged. The plan is recorded before the first unlink; if
// recording throws, nothing has been removed.
Deletion Store::deleteNote(const Deletion& plan) const {
    const fs::path recorded = recordDeletionPlan(plan);
    for (const auto& path : plan.paths()) {
        // A file already gone counts as removed, so files that vanished since planning do not fail
        // the deletion.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
        // Saved at once, because the unlink of the record may overwrite errno before the message
        // is built.
        const int error = errno;
        // Refused, not interrupted: the note stays, and is read again.
        ::unlink(recorded.c_str());
        throw StoreError("could not delete " + path.string() + ": " + platform::errorText(error));
    }
    // Folders go only when empty: a set-aside note or a file of the user's keeps them.
    if (plan.directory) {
        // A leftover temporary would make the rmdir below fail and keep an otherwise empty folder.
        sweepTemporaries(*plan.directory);
        ::rmdir(plan.directory->c_str());
    }
    ::unlink(recorded.c_str());
    if (plan.aiFolderDirectory) {
        ::rmdir(plan.aiFolderDirectory->c_str());
        std::lock_guard guard(AIFolder::lock());
        try {
            AIFolder(*this).forget(plan.noteId);
        } catch (const StoreError&) {
            // The copies are gone; a manifest that still lists them is mended by the next sync.
        }
    }
    return plan;
}

}  // namespace tarnwick

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A plan as read back from its record; file is the record itself, which is removed once the plan
// has been dealt with.
struct RecordedPlan {
    fs::path file;
    fs::path notePath;
    std::vector<fs::path> paths;  // in removal order, the note file last
    std::vector<fs::path> folders;
};

std::vector<RecordedPlan> recordedPlans(const fs::path& folder) {
    std::vector<RecordedPlan> plans;
    for (const auto& name : inboxEntryNames(folder)) {
        if (name.starts_with('.') || !name.ends_with(".json")) continue;
        RecordedPlan plan;
        plan.file = folder / name;
        try {
            // A missing key or a value of the wrong kind drops the whole record, never part of it,
            // as the plan joins the list only after all three fields are read.
            const auto value = platform::JsonValue::parse(platform::readRegularFile(plan.file, 1 << 20));
            plan.notePath = value.at("note").asString();
            for (const auto& path : value.at("paths").asArray()) plan.paths.emplace_back(path.asString());
            for (const auto& path : value.at("folders").asArray()) plan.folders.emplace_back(path.asString());
        } catch (const std::exception&) {
            continue;  // half written by a killed deletion, which had then removed nothing
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

}  // namespace

// Writes the plan as JSON and returns the record's path, which the caller removes when it is done.
// The paths keep their removal order, so the note appears twice: under "note" and as the last of
// "paths".
fs::path Store::recordDeletionPlan(const Deletion& plan) const {
    ensureFolder(deletionPlansDir());
    platform::JsonValue::Array paths, folders;
    for (const auto& path : plan.paths()) paths.push_back(platform::JsonValue::string(path.string()));
    for (const auto* folder : {&plan.directory, &plan.aiFolderDirectory}) {
        if (*folder) folders.push_back(platform::JsonValue::string((*folder)->string()));
    }
    const std::string bytes = platform::JsonValue::object({
                                                              {"note", platform::JsonValue::string(plan.notePath.string())},
                                                              {"paths", platform::JsonValue::array(std::move(paths))},
                                                              {"folders", platform::JsonValue::array(std::move(folders))},
                                                          })
                                  .dumpPrettySorted();
    // A random name keeps deletions running at the same time from overwriting each other's
    // records.
    const fs::path file = deletionPlansDir() / (platform::Uuid::random().text() + ".json");
    writeAtomically(bytes, file);
    return file;
}

// The note files of all readable records, whether or not the file still exists. Listings and
// look-ups by id leave these notes out.
std::vector<fs::path> Store::deletionsUnderWay() const {
    std::vector<fs::path> notes;
    for (auto& plan : recordedPlans(deletionPlansDir())) notes.push_back(std::move(plan.notePath));
    return notes;
}

// Finishes each recorded deletion and returns how many were carried through. A record is removed
// even when its plan could not be finished, so a note file that is still there becomes readable
// again.
int Store::completeInterruptedDeletions() const {
    const auto resolvedRoot = resolve(root_.string());
    if (!resolvedRoot) return 0;
    // Compares resolved paths, so a link inside the store that leads out of it does not count as
    // inside. The root itself does not count either, which keeps it from being removed as a
    // folder.
    auto inside = [&](const fs::path& path) {
        auto resolved = resolve(path.string());
        return resolved && resolved->starts_with(*resolvedRoot + "/");
    };
    int completed = 0;
    for (const auto& plan : recordedPlans(deletionPlansDir())) {
        // Acts only on a record that ends with its own note, the order paths() gives; anything
        // else is discarded without removing a file.
        bool whole = !plan.paths.empty() && plan.paths.back() == plan.notePath;
        for (const auto& path : plan.paths) {
            // The first failure ends the removal, and since the note file comes last, it survives.
            if (!whole) break;
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0) {
                // A missing file was most likely removed before the interruption and counts as
                // done. Any other error leaves its state unknown, so the plan is given up.
                if (errno != ENOENT) whole = false;
                continue;
            }
            // Only what a plan of this store can name: its own regular files. A copy outside
            // the store (an AI folder elsewhere) is left to that folder's next sync.
            if (!S_ISREG(status.st_mode) || !inside(path.parent_path())) continue;
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) whole = false;
        }
        // Folders wait until the files are dealt with, and one that still holds something is kept
        // by rmdir.
        if (whole) {
            for (const auto& folder : plan.folders) {
                if (!inside(folder)) continue;
                sweepTemporaries(folder);
                ::rmdir(folder.c_str());
            }
            ++completed;
        }
        ::unlink(plan.file.c_str());
    }
    return completed;
}

}  // namespace tarnwick
