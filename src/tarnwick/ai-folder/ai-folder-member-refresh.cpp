// One member of the AI folder brought up to date with its note. A file the system did not
// put into the member's folder is never changed, moved or deleted; one it did put there
// may be overwritten or deleted.

#include <algorithm>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/files/regular-file.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/status/status.hpp"
#include "tarnwick/store/note-home.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string_view roleText(AIFileRole role) {
    switch (role) {
        case AIFileRole::note: return "note";
        case AIFileRole::transcript: return "transcript";
        case AIFileRole::audio: return "audio";
        case AIFileRole::video: return "video";
        case AIFileRole::guide: return "guide";
    }
    return {};
}

// One copy the note should have.
struct Wanted {
    std::string name;
    AIFileRole role = AIFileRole::note;
    fs::path source;
};

// The plan for one wanted copy: keep carries the entry to record, copy the source stamp
// taken while planning.
struct Step {
    enum class Kind { keep, copy };
    Kind kind = Kind::keep;
    AIOwnedFile kept;
    Wanted wanted;
    AIFileStamp sourceStamp;
};

struct WantedCopies {
    std::vector<Wanted> copies;
    std::vector<AIWatchedSource> watched;
};

AIWatchedSource watchedSource(const fs::path& path) { return {path.string(), AIFileStamp::of(path, true)}; }

// The copies the note should have, in the order note, transcript, audio, video.
WantedCopies wantedCopies(const Store& store, const std::string& id, const LocatedNote& found, bool includeMedia) {
    const Note& note = found.note;
    const NoteHome home = NoteHome::of(found.path, note.id, store.root());
    WantedCopies wanted;
    const auto canonicalNote = Store::resolve(found.path.string());
    // The resolved path is preferred. It is recorded as text and compared as text on the next run,
    // so another spelling of the same path leads to a content comparison instead of a plain keep.
    wanted.copies.push_back({id + ".md", AIFileRole::note, canonicalNote ? fs::path(*canonicalNote) : found.path});

    if (note.transcript && !note.transcript->empty()) {
        if (auto resolved = store.pathWithin(*note.transcript, home.transcriptBoundary())) {
            if (aiTranscript(store, note, found.path)) {
                wanted.copies.push_back({id + ".txt", AIFileRole::transcript, *resolved});
            } else {
                // The path resolved but aiTranscript gave nothing, so the file is watched and a
                // later change to it triggers another try.
                wanted.watched.push_back(watchedSource(*resolved));
            }
        }
    }
    // Unwanted media is not watched either; asking for it later fails the includesMedia test in
    // isUpToDate, which leads back here.
    if (!includeMedia) return wanted;

    struct MediaField {
        const std::optional<std::string>& path;
        AIFileRole role;
        std::string_view defaultExtension;
    };
    for (const MediaField& field : {MediaField{note.media, AIFileRole::audio, "m4a"}, MediaField{note.video, AIFileRole::video, "mov"}}) {
        if (!field.path || field.path->empty()) continue;
        auto resolved = store.pathWithin(*field.path, home.mediaBoundary());
        if (!resolved) continue;
        if (!Status::isFile(*resolved)) {
            wanted.watched.push_back(watchedSource(*resolved));
            continue;
        }
        // Audio and video that name one file give one copy.
        if (std::any_of(wanted.copies.begin(), wanted.copies.end(), [&](const Wanted& w) { return w.source == *resolved; })) {
            continue;
        }
        const std::string extension = Store::mediaExtension(*resolved, field.defaultExtension);
        std::string name = id + "." + extension;
        const std::string lowered = platform::lowercased(name);
        // Compared in lower case, because isTrustworthy refuses names that differ in case alone.
        // For id a1 with audio and video both of extension mp4, the audio becomes a1.mp4 and the
        // video a1-video.mp4.
        if (std::any_of(wanted.copies.begin(), wanted.copies.end(),
                        [&](const Wanted& w) { return platform::lowercased(w.name) == lowered; })) {
            name = id + "-" + std::string(roleText(field.role)) + "." + extension;
        }
        // isTrustworthy refuses the whole manifest over one bad name, so such a copy is skipped.
        // With the extension m4a an id of 251 bytes gives 255 and passes, one of 252 gives 256 and
        // does not.
        if (!AIName::isPlainComponent(name)) continue;
        wanted.copies.push_back({std::move(name), field.role, *resolved});
    }
    return wanted;
}

// Equal only for a source still regular and a target of at most maximumComparedBytes of
// the same size, byte for byte; a failed read counts as different.
bool sameContents(const fs::path& source, const AIFileStamp& target, const fs::path& targetPath) {
    const auto sourceStamp = AIFileStamp::of(source, true);
    // Stamps settle missing files and unequal sizes without reading any bytes. Above the limit a
    // target counts as different even if its bytes are equal.
    if (!sourceStamp || target.size > AIFolder::maximumComparedBytes || target.size != sourceStamp->size) return false;
    try {
        return platform::sameContents(source, targetPath);
    } catch (const platform::FileReadError&) {
        // No reason to stop: the caller copies over a file the manifest lists and treats another
        // as in the way.
        return false;
    }
}

AIOwnedFile ownedFile(const Wanted& wanted, const AIFileStamp& sourceStamp, const AIFileStamp& stamp) {
    AIOwnedFile file;
    file.name = wanted.name;
    file.role = wanted.role;
    file.source = wanted.source.string();
    file.sourceStamp = sourceStamp;
    file.stamp = stamp;
    return file;
}

}  // namespace

// Plans first, then copies, then deletes earlier copies the note no longer needs. Planning writes
// no copy, so a strict call can refuse before a file has changed. add passes strict and gets an
// error for a foreign file at a wanted name; sync does not, and such names go into blocked. The
// manifest is not written here: the caller has to store the returned member.
AIFolder::Refreshed AIFolder::bringUpToDate(const std::optional<AIMember>& previous, const std::string& id,
                                            const LocatedNote& found, bool includeMedia, bool strict) const {
    std::lock_guard guard(lock());
    WantedCopies wanted = wantedCopies(store_, id, found, includeMedia);

    const fs::path folder = memberDirectory(id);
    bool created = false;
    if (!AIFiles::isRealDirectory(folder)) {
        if (AIFiles::anythingAt(folder)) {
            throw StoreError(folder.string() + " is in the way: it is not a folder Quillbay can use");
        }
        AIFiles::ensureDirectory(folder);
        created = true;
    }

    std::vector<Step> plan;
    std::vector<std::string> blocked;
    std::vector<AIWatchedSource> watched = std::move(wanted.watched);
    // A file of the user's stands at the wanted name.
    auto inTheWay = [&](const Wanted& copy) {
        if (!strict) {
            blocked.push_back(copy.name);
            return;
        }
        // rmdir takes back the folder made above; it refuses if anything has appeared inside.
        if (created) ::rmdir(folder.c_str());
        throw StoreError(fmt::format("{}/{}/{} is already there, and Quillbay did not put it there. Move it somewhere "
                                     "else, then add the recording again.",
                                     directoryName, id, copy.name));
    };
    for (const Wanted& copy : wanted.copies) {
        const auto sourceStamp = AIFileStamp::of(copy.source, true);
        if (!sourceStamp) {
            // Without a source there is nothing to copy; the empty stamp makes the member stale
            // once a file appears. An earlier copy gets no new entry and is deleted in the last
            // loop.
            watched.push_back({copy.source.string(), std::nullopt});
            continue;
        }
        const fs::path target = folder / copy.name;
        // Links are not followed: one at the target gives no stamp and is left to the anythingAt
        // test below.
        const auto targetStamp = AIFileStamp::of(target, false);
        const AIOwnedFile* own = nullptr;
        if (previous) {
            auto entry = std::find_if(previous->files.begin(), previous->files.end(),
                                      [&](const AIOwnedFile& file) { return file.name == copy.name; });
            if (entry != previous->files.end()) own = &*entry;
        }
        const Step fresh{Step::Kind::copy, {}, copy, *sourceStamp};
        // Kept unread when role, source path, source stamp and copy stamp all match the record. A
        // copy edited by hand has another stamp and goes on to the content comparison.
        if (own && own->role == copy.role && own->source == copy.source.string() && own->sourceStamp == sourceStamp &&
            targetStamp == own->stamp) {
            plan.push_back({Step::Kind::keep, *own, {}, {}});
        } else if (targetStamp) {
            // A system copy with other bytes is copied over; anyone else's file only when it is ours already.
            if (sameContents(copy.source, *targetStamp, target)) {
                // Equal bytes are recorded with the present stamps, which spares a copy when a
                // source was merely touched. The file counts as the system's own from here on,
                // whether or not it was listed before.
                plan.push_back({Step::Kind::keep, ownedFile(copy, *sourceStamp, *targetStamp), {}, {}});
            } else if (own) {
                plan.push_back(fresh);
            } else {
                inTheWay(copy);
            }
        } else if (!AIFiles::anythingAt(target)) {
            plan.push_back(fresh);
        } else {
            inTheWay(copy);
        }
    }

    Refreshed result;
    AIMember& member = result.member;
    member.id = id;
    member.sourceUUID = found.note.sourceUUID;
    member.includesMedia = includeMedia;
    for (const Step& step : plan) {
        if (step.kind == Step::Kind::keep) {
            member.files.push_back(step.kept);
            continue;
        }
        const AIFileStamp stamp = AIFiles::copy(step.wanted.source, folder / step.wanted.name);
        // The source stamp is the one from planning. Should the source change during the copying,
        // the recorded stamp no longer fits it and the next isUpToDate reports the member stale.
        member.files.push_back(ownedFile(step.wanted, step.sourceStamp, stamp));
        result.wrote = true;
    }
    if (previous) {
        for (const AIOwnedFile& stale : previous->files) {
            // Matched by name: when the audio changes from a1.m4a to a1.wav, the old a1.m4a has no
            // new entry and goes. Blocked names are spared because something that is not the
            // system's copy stands there now.
            auto named = [&](const AIOwnedFile& file) { return file.name == stale.name; };
            if (std::any_of(member.files.begin(), member.files.end(), named) ||
                std::find(blocked.begin(), blocked.end(), stale.name) != blocked.end()) {
                continue;
            }
            const fs::path path = folder / stale.name;
            if (!AIFiles::isRegularFile(path)) continue;
            AIFiles::removeFile(path);
            // A deletion counts as writing too, so sync reports the member as refreshed.
            result.wrote = true;
        }
    }
    member.watched = std::move(watched);
    member.blocked = std::move(blocked);
    return result;
}

// Compares stamps and reads no contents, so an unchanged member costs a few status calls. A
// missing file gives an empty stamp, which differs from a recorded one.
bool AIFolder::isUpToDate(const AIMember& member, bool includeMedia) const {
    if (member.includesMedia != includeMedia) return false;
    const fs::path folder = memberDirectory(member.id);
    for (const AIOwnedFile& file : member.files) {
        if (!file.source) return false;
        if (AIFileStamp::of(*file.source, true) != file.sourceStamp) return false;
        if (AIFileStamp::of(folder / file.name, false) != file.stamp) return false;
    }
    for (const AIWatchedSource& source : member.watched) {
        if (AIFileStamp::of(source.path, true) != source.stamp) return false;
    }
    // A blocked name that has become free makes the member stale, so the copy can be made now.
    return std::all_of(member.blocked.begin(), member.blocked.end(),
                       [&](const std::string& name) { return AIFiles::anythingAt(folder / name); });
}

// Asked by sync when a lookup by id finds nothing, before it deletes copies. A file at the
// recorded note path or at the path derived from the id is reason enough to keep them, even though
// no note was located.
bool AIFolder::noteMayStillExist(const AIMember& member) const {
    auto note = std::find_if(member.files.begin(), member.files.end(),
                             [](const AIOwnedFile& file) { return file.role == AIFileRole::note; });
    if (note != member.files.end() && note->source && Status::isFile(*note->source)) return true;
    return Status::isFile(NoteHome::resolve(member.id, store_.root()).notePath());
}

}  // namespace tarnwick
