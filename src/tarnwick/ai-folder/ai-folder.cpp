/*
 * Keeps copies of chosen notes in one folder and uses the manifest as the record of which files
 * there may be overwritten or deleted. add, remove and sync take the shared lock, read the
 * manifest through inspect, change files, and write a changed manifest last. Without a trusted
 * manifest add starts a new one, while remove, clear, forget and sync do nothing. Refreshing a
 * single member is left to bringUpToDate. members answers from a cache that holds as long as the
 * manifest's stamp stays the same.
 */
#include "tarnwick/ai-folder/ai-folder.hpp"

#include <algorithm>
#include <cerrno>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/regular-file.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/store/text-forms.hpp"
#include "tarnwick/ai-folder/ai-folder-texts.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

AIFolderManifest::State manifestState(const fs::path& manifest) {
    using Kind = AIFolderManifest::State::Kind;
    struct stat status {};
    // Only a proven absence counts as absent. Another failure, such as a denied permission, is
    // corrupt, so it is not mistaken for a folder without a manifest.
    if (::lstat(manifest.c_str(), &status) != 0) return {errno == ENOENT ? Kind::absent : Kind::corrupt, std::nullopt};
    if (!S_ISREG(status.st_mode) || std::uintmax_t(status.st_size) > AIFolder::maximumManifestBytes) {
        return {Kind::corrupt, std::nullopt};
    }
    std::string bytes;
    try {
        // The limit and the refusal of links are given again, because the file can change between
        // lstat and this read.
        bytes = platform::readRegularFile(manifest, AIFolder::maximumManifestBytes, platform::RegularFile::Links::refuse);
    } catch (const platform::FileReadError&) {
        return {Kind::corrupt, std::nullopt};
    }
    try {
        auto decoded = AIFolderManifest::decode(bytes);
        if (!decoded.isTrustworthy()) return {Kind::corrupt, std::nullopt};
        return {Kind::trusted, std::move(decoded)};
    } catch (const AIManifestError&) {
        return {Kind::corrupt, std::nullopt};
    }
}

std::vector<AIMember>::iterator memberNamed(std::vector<AIMember>& members, const std::string& id) {
    return std::find_if(members.begin(), members.end(), [&](const AIMember& member) { return member.id == id; });
}

std::vector<std::string> idsOf(const std::vector<AIMember>& members) {
    std::vector<std::string> ids;
    ids.reserve(members.size());
    for (const AIMember& member : members) ids.push_back(member.id);
    return ids;
}

// The manifest's stamp and its member ids, by the manifest's path; touched under the lock.
struct CachedMembers {
    AIFileStamp stamp;
    std::vector<std::string> ids;
};
// One map for the whole process, shared by all AIFolder objects; the manifest path as key keeps
// different folders apart.
std::map<std::string, CachedMembers>& memberCache() {
    static std::map<std::string, CachedMembers> cache;
    return cache;
}

}  // namespace

// The pointer leads into this Folder, so the Folder has to outlive it; callers therefore hold the
// result of inspect in a local variable.
const AIFolderManifest* AIFolder::Folder::trusted() const {
    if (kind != Kind::present || manifest.kind != AIFolderManifest::State::Kind::trusted || !manifest.manifest) return nullptr;
    return &*manifest.manifest;
}

// One mutex for all AIFolder objects in the process. It is recursive because add and sync hold it
// while calling inspect and bringUpToDate, which lock it again.
std::recursive_mutex& AIFolder::lock() {
    static std::recursive_mutex shared;
    return shared;
}

AIFolder::Folder AIFolder::inspect() const {
    std::lock_guard guard(lock());
    if (!AIFiles::isRealDirectory(directory())) {
        return {AIFiles::anythingAt(directory()) ? Folder::Kind::unusable : Folder::Kind::missing, {}};
    }
    return {Folder::Kind::present, manifestState(manifestPath())};
}

std::optional<fs::path> AIFolder::setAsideUntrustedManifest() const { return setAsideUntrustedManifest(Store::localStamp()); }

// Renames whatever stands at the manifest path without judging it, so the caller has to have found
// it corrupt first, as add does. The stamp ends the new name, after ".corrupt-".
std::optional<fs::path> AIFolder::setAsideUntrustedManifest(std::string_view stamp) const {
    std::lock_guard guard(lock());
    if (!AIFiles::anythingAt(manifestPath())) return std::nullopt;
    return Store::renameAside(manifestPath(), std::string(manifestName) + ".corrupt-" + std::string(stamp));
}

// Lists what may be deleted and deletes nothing. An id the manifest does not list gives an empty
// result; a listed member without a real folder gives the folder path with no files.
AIFolder::DeletionTargets AIFolder::deletionTargets(const std::string& id) const {
    std::lock_guard guard(lock());
    Folder folder = inspect();
    const AIFolderManifest* manifest = folder.trusted();
    if (!manifest) return {};
    auto entry = std::find_if(manifest->members.begin(), manifest->members.end(),
                              [&](const AIMember& candidate) { return candidate.id == id; });
    if (entry == manifest->members.end()) return {};
    DeletionTargets targets{{}, directory() / id};
    if (!AIFiles::isRealDirectory(*targets.directory)) return targets;
    for (const auto& file : entry->files) {
        fs::path path = *targets.directory / file.name;
        if (AIFiles::isRegularFile(path)) targets.files.push_back(path);
    }
    return targets;
}

// Drops the record and leaves the copies on disk, unlike remove. After this the manifest no longer
// claims those files.
void AIFolder::forget(const std::string& id) const {
    std::lock_guard guard(lock());
    Folder folder = inspect();
    const AIFolderManifest* trusted = folder.trusted();
    if (!trusted) return;
    AIFolderManifest manifest = *trusted;
    auto entry = std::find_if(manifest.members.begin(), manifest.members.end(),
                              [&](const AIMember& candidate) { return candidate.id == id; });
    if (entry == manifest.members.end()) return;
    manifest.members.erase(entry);
    AIFiles::write(manifest.encoded(), manifestPath());
}

std::vector<std::string> AIFolder::members() const {
    std::lock_guard guard(lock());
    if (!AIFiles::isRealDirectory(directory())) return {};
    // Taken before the manifest is read. If the file changes in between, the cached stamp is the
    // old one and the next call reads again; taken afterwards, old ids could be stored under the
    // new stamp.
    const auto stamp = AIFileStamp::of(manifestPath(), false);
    if (!stamp) return {};
    auto& cache = memberCache();
    const std::string key = manifestPath().string();
    auto cached = cache.find(key);
    if (cached != cache.end() && cached->second.stamp == *stamp) return cached->second.ids;
    Folder folder = inspect();
    const AIFolderManifest* manifest = folder.trusted();
    std::vector<std::string> ids = manifest ? idsOf(manifest->members) : std::vector<std::string>{};
    cache[key] = {*stamp, ids};
    return ids;
}

bool AIFolder::contains(const std::string& id) const {
    const auto ids = members();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void AIFolder::add(const std::string& id, bool includeMedia) const {
    std::lock_guard guard(lock());
    if (!AIName::isPlainComponent(id)) {
        throw StoreError(pythonRepr(id) + " cannot be added to the AI folder: it is not a plain file name");
    }
    std::optional<std::vector<LocatedNote>> scanned;
    const auto found = aiLocateNote(store_, id, scanned);
    if (!found) throw StoreError("no note with id " + pythonRepr(id));

    Folder folder = inspect();
    if (folder.kind == Folder::Kind::unusable) {
        throw StoreError(directory().string() + " is in the way: it is not a folder Quillbay can use");
    }
    const AIFolderManifest* trusted = folder.trusted();
    // Noted here but acted on after the copying, so a failed refresh leaves the corrupt file where
    // it was.
    const bool corrupt =
        folder.kind == Folder::Kind::present && folder.manifest.kind == AIFolderManifest::State::Kind::corrupt;
    // Starting empty, add has no record of copies already there: files with equal bytes are taken
    // over, files with different bytes are in the way.
    AIFolderManifest manifest = trusted ? *trusted : AIFolderManifest{};

    const std::string lowered = platform::lowercased(id);
    for (const AIMember& member : manifest.members) {
        if (member.id != id && platform::lowercased(member.id) == lowered) {
            throw StoreError(pythonRepr(id) + " cannot be added beside " + pythonRepr(member.id) +
                             AIFolderTexts::sameFolder);
        }
    }
    AIFiles::ensureDirectory(directory());

    auto previous = memberNamed(manifest.members, id);
    const bool wasMember = previous != manifest.members.end();
    Refreshed refreshed =
        bringUpToDate(wasMember ? std::optional(*previous) : std::nullopt, id, *found, includeMedia, /*strict=*/true);
    if (wasMember) {
        *previous = std::move(refreshed.member);
    } else {
        manifest.members.push_back(std::move(refreshed.member));
    }
    writeGuides(manifest);
    // Not writing keeps the manifest's stamp, and with it the ids cached by members.
    if (trusted && manifest == *trusted) return;
    if (corrupt) setAsideUntrustedManifest();
    AIFiles::write(manifest.encoded(), manifestPath());
}

void AIFolder::removeOwnedFiles(const AIMember& member) const {
    const fs::path folder = memberDirectory(member.id);
    if (!AIFiles::isRealDirectory(folder)) return;
    // The names come from the manifest's list, not from the folder's contents, so files that are
    // not listed stay.
    for (const AIOwnedFile& file : member.files) AIFiles::removeFile(folder / file.name);
    // Still holding the user's files, it stays.
    ::rmdir(folder.c_str());
}

void AIFolder::remove(const std::string& id) const {
    std::lock_guard guard(lock());
    Folder folder = inspect();
    const AIFolderManifest* trusted = folder.trusted();
    if (!trusted) return;
    AIFolderManifest manifest = *trusted;
    auto member = memberNamed(manifest.members, id);
    if (member == manifest.members.end()) return;
    // Files first: if deleting throws, the manifest still lists the member and remove can be
    // called again.
    removeOwnedFiles(*member);
    manifest.members.erase(member);
    AIFiles::write(manifest.encoded(), manifestPath());
}

void AIFolder::clear() const {
    std::lock_guard guard(lock());
    Folder folder = inspect();
    const AIFolderManifest* manifest = folder.trusted();
    if (!manifest) return;
    for (const AIMember& member : manifest->members) removeOwnedFiles(member);
    for (const AIOwnedFile& guide : manifest->guides) {
        const fs::path path = directory() / guide.name;
        // A guide someone changed is theirs now.
        if (AIFileStamp::of(path, false) == guide.stamp) AIFiles::removeFile(path);
    }
    // Last of the files, so a failure above leaves a record of what is still to be removed.
    AIFiles::removeFile(manifestPath());
    ::rmdir(directory().c_str());
}

// Rebuilds the member list from empty: a member stays by being pushed back, in its old order, and
// is dropped by being left out. A StoreError at one member is remembered and does not stop the
// others.
AIFolderSyncReport AIFolder::sync(bool includeMedia) const {
    std::lock_guard guard(lock());
    AIFolderSyncReport report;
    Folder folder = inspect();
    const AIFolderManifest* read = folder.trusted();
    if (!read) return report;

    AIFolderManifest manifest = *read;
    manifest.members.clear();
    std::optional<StoreError> firstError;
    auto remember = [&](const StoreError& error) {
        if (!firstError) firstError = error;
    };
    std::optional<std::vector<LocatedNote>> scanned;
    // A member whose note is gone for good: its copies go with it, unless deleting fails.
    auto dropGone = [&](const AIMember& member) {
        try {
            removeOwnedFiles(member);
            ++report.removed;
        } catch (const StoreError& error) {
            remember(error);
            manifest.members.push_back(member);
        }
    };
    for (const AIMember& member : read->members) {
        // A member whose folder is gone or replaced by something else leaves the list; nothing is
        // copied back.
        if (!AIFiles::isRealDirectory(memberDirectory(member.id))) {
            ++report.removed;
            continue;
        }
        if (isUpToDate(member, includeMedia)) {
            manifest.members.push_back(member);
            ++report.unchanged;
            continue;
        }
        const auto found = aiLocateNote(store_, member.id, scanned);
        if (!found) {
            if (noteMayStillExist(member)) {
                manifest.members.push_back(member);
                ++report.unchanged;
            } else {
                dropGone(member);
            }
            continue;
        }
        // The id now belongs to a note with another sourceUUID, so the old copies are not of this
        // note.
        if (found->note.sourceUUID != member.sourceUUID) {
            dropGone(member);
            continue;
        }
        try {
            Refreshed refreshed = bringUpToDate(member, member.id, *found, includeMedia, /*strict=*/false);
            // wrote is false when bringUpToDate merely took new stamps, as for a touched source
            // with equal bytes; that counts as unchanged although the manifest is written below.
            ++(refreshed.wrote ? report.refreshed : report.unchanged);
            manifest.members.push_back(std::move(refreshed.member));
        } catch (const StoreError& error) {
            remember(error);
            manifest.members.push_back(member);
        }
    }
    try {
        writeGuides(manifest);
    } catch (const StoreError& error) {
        remember(error);
    }
    if (manifest.members != read->members || manifest.guides != read->guides) {
        AIFiles::write(manifest.encoded(), manifestPath());
    }
    // After the write, so the work done for other members is recorded. The caller gets the error
    // in place of the report.
    if (firstError) throw *firstError;
    return report;
}

}  // namespace tarnwick
