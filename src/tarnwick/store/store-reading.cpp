#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/files/regular-file.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/store/note-home.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

struct Candidate {
    std::string inNotes;  // the file, relative to notes/
    bool nested = false;  // the file is notes/<id>/<id>.md

    std::string_view id() const {
        const std::string_view file = inNotes;
        return nested ? file.substr(0, file.find('/')) : file.substr(0, file.size() - 3);
    }
};

// A note file's path as listings give it. Made only where one is needed: a path costs
// far more to build than the rest of a candidate.
fs::path fileOf(const fs::path& notesDir, const std::string& inNotes) { return fs::path(notesDir.string() + "/" + inNotes); }

// Throws StoreError when notes/ is there but cannot be listed: an empty store would
// let the next filing take an id that is in use.
std::vector<Candidate> noteCandidates(const fs::path& notesDir) {
    // Sorted by id before their paths are made: a path costs far more to build and to move.
    struct Entry {
        std::string name;
        bool nested;
        std::string_view id() const { return nested ? std::string_view(name) : std::string_view(name).substr(0, name.size() - 3); }
    };
    std::vector<Entry> entries;
    std::error_code error;
    const fs::file_status folder = fs::status(notesDir, error);
    if (error && folder.type() != fs::file_type::not_found) throw Store::ioError("list", notesDir, error.value());
    if (!fs::is_directory(folder)) return {};
    // Read with readdir, not a directory_iterator, which makes a path of every entry.
    struct Close {
        void operator()(DIR* folder) const { ::closedir(folder); }
    };
    std::unique_ptr<DIR, Close> listing(::opendir(notesDir.c_str()));
    if (!listing) throw Store::ioError("list", notesDir, errno);
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) throw Store::ioError("list", notesDir, errno);
            break;
        }
        std::string name = entry->d_name;
        if (name.starts_with('.')) continue;  // set-aside notes, temporaries, hidden files
        // The entry's type as the listing gave it, looked up only for a link (followed) or
        // where the file system gives none; a link that leads nowhere fails the look-up.
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(::dirfd(listing.get()), entry->d_name, &status, 0) != 0) continue;
            directory = S_ISDIR(status.st_mode);
        }
        if (directory) {
            entries.push_back({std::move(name), true});
        } else if (name.ends_with(".md")) {
            entries.push_back({std::move(name), false});
        }
    }
    // Byte order of UTF-8 is code point order; stable so notes/x.md and notes/x/ keep theirs.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id() < b.id(); });
    std::vector<Candidate> candidates;
    candidates.reserve(entries.size());
    for (auto& entry : entries) {
        std::string inNotes = entry.nested ? entry.name + "/" + entry.name + ".md" : std::move(entry.name);
        candidates.push_back({std::move(inNotes), entry.nested});
    }
    return candidates;
}

// A note folder that holds no note file but nothing at all, or only hidden bookkeeping
// files (set-aside notes, temporaries), is what a deletion or a killed command leaves
// behind, not a broken note.
bool isLeftOverFolder(const fs::path& file, const Candidate& candidate) {
    if (!candidate.nested) return false;
    std::error_code error;
    for (fs::directory_iterator it(file.parent_path(), error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().starts_with('.')) return false;
    }
    return !error;
}

// "<id>.<ext>" or "<id>-<n>.<ext>": the media filing copies in before the note file.
bool isFiledMediaOf(std::string_view name, std::string_view id) {
    if (!name.starts_with(id)) return false;
    std::string_view rest = name.substr(id.size());
    if (rest.starts_with('-')) {
        const std::size_t digits = rest.find_first_not_of("0123456789", 1);
        if (digits == 1 || digits == std::string_view::npos) return false;
        rest.remove_prefix(digits);
    }
    return rest.size() > 1 && rest.front() == '.' && rest.find('.', 1) == std::string_view::npos && rest != ".md";
}

// A folder without its note file that holds the media filing copies in first, and
// nothing of anyone else's: a filing stopped before it wrote the note.
bool isInterruptedFiling(const fs::path& file, const Candidate& candidate) {
    if (!candidate.nested) return false;
    std::error_code error;
    bool media = false;
    for (fs::directory_iterator it(file.parent_path(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.')) continue;
        if (!isFiledMediaOf(name, candidate.id())) return false;
        media = true;
    }
    return media && !error;
}

bool listed(const std::vector<fs::path>& paths, const fs::path& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

bool anythingAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

std::string UnreadableNote::text() const { return path.filename().string() + ": " + error; }

namespace {

// name: the file's, for the error of a file that is not UTF-8.
Note noteOf(const platform::RegularFile& file, std::string_view name) {
    std::string bytes = file.readAllAsOpened(Store::maximumNoteFileBytes);
    if (!platform::isValidUtf8(bytes)) throw StoreError(std::string(name) + " is not valid UTF-8");
    return Note::fromMarkdown(bytes);
}

}  // namespace

Note Store::readNote(const fs::path& file) { return noteOf(platform::RegularFile(file), file.filename().string()); }

fs::path Store::listedNoteFile(const std::string& inNotes) const { return fileOf(notesDir(), inNotes); }

std::vector<UnreadableNote> Store::eachNote(const std::function<void(ListedNote&&)>& take) const {
    std::vector<UnreadableNote> skipped;
    // A note whose deletion has begun is gone for readers; one that begins while this
    // listing runs is looked for again before its file is called unreadable.
    std::vector<fs::path> going = deletionsUnderWay();
    const fs::path notesFolder = notesDir();
    std::vector<Candidate> candidates = noteCandidates(notesFolder);
    // Each note is looked up from the listed folder, not from the root of the file system.
    struct Folder {
        int descriptor;
        ~Folder() {
            if (descriptor >= 0) ::close(descriptor);
        }
    } notes{candidates.empty() ? -1 : ::open(notesFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    auto isGoing = [&](const Candidate& candidate) { return !going.empty() && listed(going, fileOf(notesFolder, candidate.inNotes)); };
    auto goingNow = [&](const Candidate& candidate) {
        if (isGoing(candidate)) return true;
        going = deletionsUnderWay();
        return isGoing(candidate);
    };
    for (auto& candidate : candidates) {
        if (isGoing(candidate)) continue;
        ListedNote read;
        bool readable = false;
        try {
            // Opened inside the folder, the file is named only in errors, which name it below.
            const platform::RegularFile file = notes.descriptor >= 0 ? platform::RegularFile(notes.descriptor, candidate.inNotes, fs::path())
                                                                     : platform::RegularFile(fileOf(notesFolder, candidate.inNotes));
            const std::string_view inNotes = candidate.inNotes;
            read.note = noteOf(file, inNotes.substr(inNotes.rfind('/') + 1));
            read.inNotes = std::move(candidate.inNotes);
            read.modificationTime = file.modificationTime();
            readable = true;
        } catch (const platform::FileReadError& unnamed) {
            const fs::path file = fileOf(notesFolder, candidate.inNotes);
            const platform::FileReadError error(file, unnamed.errorNumber(), unnamed.reason());
            if (error.errorNumber() == ENOENT && isLeftOverFolder(file, candidate)) continue;
            if (goingNow(candidate)) continue;
            skipped.push_back({file, error.what(), error.errorNumber() == ENOENT && isInterruptedFiling(file, candidate)});
        } catch (const std::exception& error) {
            if (goingNow(candidate)) continue;
            skipped.push_back({fileOf(notesFolder, candidate.inNotes), error.what()});
        }
        if (readable) take(std::move(read));
    }
    return skipped;
}

NoteListing Store::allNotesWithPaths() const {
    NoteListing listing;
    listing.skipped = eachNote([&](ListedNote&& listed) {
        listing.notes.emplace_back(listedNoteFile(listed.inNotes), std::move(listed.note));
        listing.modificationTimes.push_back(listed.modificationTime);
    });
    return listing;
}

std::vector<Note> Store::allNotes() const {
    std::vector<Note> notes;
    for (auto& [path, note] : allNotesWithPaths().notes) notes.push_back(std::move(note));
    return notes;
}

std::vector<UnreadableNote> Store::unreadableNotes() const { return allNotesWithPaths().skipped; }

std::optional<Note> Store::noteById(const std::string& id) const {
    fs::path file = NoteHome::resolve(id, root()).notePath();
    std::error_code error;
    if (!fs::exists(file, error) || listed(deletionsUnderWay(), file)) return std::nullopt;
    try {
        return readNote(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool Store::hasSourceUUID(const std::string& sourceId) const {
    auto listing = allNotesWithPaths();
    return std::any_of(listing.notes.begin(), listing.notes.end(),
                       [&](const auto& entry) { return entry.second.sourceUUID == sourceId; });
}

fs::path Store::setAsideUnreadable(const fs::path& file) const { return setAsideUnreadable(file, localStamp()); }

std::string Store::localStamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
}

fs::path Store::renameAside(const fs::path& file, const std::string& base) {
    fs::path target = file.parent_path() / base;
    for (int number = 2;; ++number) {
        // The rename itself refuses to replace, so a file that appears meanwhile is kept too.
        int error = anythingAt(target) ? EEXIST : platform::renameNoReplace(file, target);
        if (error == 0) return target;
        if (error != EEXIST) throw ioError("rename", file, error);
        target = file.parent_path() / (base + "-" + std::to_string(number));
    }
}

fs::path Store::setAsideUnreadable(const fs::path& file, std::string_view stamp) const {
    const fs::path target =
        renameAside(file, "." + file.filename().string() + std::string(brokenSuffix) + std::string(stamp));
    std::string warning = "  WARNING  " + file.filename().string() + " could not be parsed. Kept as " +
                          target.filename().string() + " before writing a new note at that id -- the note file was not lost, " +
                          "but it needs a human.\n";
    ssize_t ignored = ::write(STDERR_FILENO, warning.data(), warning.size());
    (void)ignored;
    return target;
}

}  // namespace tarnwick
