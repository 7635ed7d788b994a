/*
 * Checks a downloaded update archive, unpacks it into a staging folder and checks that the result
 * is a usable copy of the expected version. The three steps are separate calls: unpacking does not
 * look at the signature, so verification has to come before it, and the last check reads the
 * folder that unpacking filled. While unpacking, each path is reached from an open descriptor of
 * the staging folder, one component at a time. Failures are thrown as UpdateEngineError, with one
 * code for a bad archive and another for a disk error; only a requested stop is reported by a
 * return value.
 */
#include "updates/engine/update-archive.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/compression/archive-reader.hpp"
#include "platform/digest/ed25519.hpp"
#include "platform/files/files.hpp"
#include "platform/files/regular-file.hpp"
#include "platform/json/json-value.hpp"
#include "updates/engine/update-engine-error.hpp"

namespace updates {
namespace {

namespace fs = std::filesystem;
using platform::ArchiveEntry;

[[noreturn]] void refuse(const std::string& why) { throw UpdateEngineError(UpdateEngineError::Code::archiveRefused, why); }

// Takes the error number as an argument so that the caller reads errno before building the message
// can change it.
[[noreturn]] void diskFailure(int errorNumber) {
    throw UpdateEngineError(UpdateEngineError::Code::installFailed,
                            "the update could not be unpacked beside the installed copy (" +
                                platform::errorText(errorNumber) + ").");
}

// Sole owner of a file descriptor, closing it on destruction; a negative value stands for none. It
// can be moved but not copied, so no descriptor is closed twice.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        // The swap hands the old descriptor to the other object, whose destructor closes it. In
        // openParent() that other object is a temporary, so each folder is closed as soon as the
        // next one is held.
        std::swap(descriptor_, other.descriptor_);
        return *this;
    }
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// Splits at every slash and keeps the empty pieces, which the callers skip: "a//b/" gives "a", "",
// "b" and "". The loop runs up to and including path.size(), so an empty path gives one empty
// piece.
std::vector<std::string> pieces(std::string_view path) {
    std::vector<std::string> found;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        found.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return found;
}

// The entry's path below staging, without empty and "." pieces.
std::vector<std::string> entryComponents(const std::string& path) {
    if (!path.empty() && path.front() == '/') refuse("the update archive holds an absolute path (" + path + ").");
    std::vector<std::string> components;
    for (auto& piece : pieces(path)) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") refuse("the update archive holds a path that leads out of its folder (" + path + ").");
        components.push_back(std::move(piece));
    }
    return components;
}

// A link may climb with leading ".." no higher than staging, then only descend: every link
// of the archive obeys the same rule, so no chain of them can lead out either.
void checkLinkTarget(const std::vector<std::string>& link, const ArchiveEntry& entry) {
    const auto leadsOut = [&] {
        refuse("the update archive holds a link that leads out of its folder (" + entry.path + " -> " + entry.linkTarget + ").");
    };
    if (entry.linkTarget.empty() || entry.linkTarget.front() == '/') leadsOut();
    // The number of folders between staging and the link. The link must have at least one
    // component, or this would wrap around; the caller refuses an empty path first.
    std::size_t depth = link.size() - 1;
    bool descended = false;
    for (const auto& piece : pieces(entry.linkTarget)) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // For a link at lib/quillbay/x the depth is 2, so "../../bin/y" passes and
            // "../../../bin/y" is refused. A ".." after a name, as in "a/../b", is refused too,
            // because a may itself be a link and ".." would then start from wherever it points.
            if (descended || depth == 0) leadsOut();
            --depth;
        } else {
            descended = true;
        }
    }
}

// The folder that holds the entry, each folder on the way opened without following links
// and made when missing (as tar makes them: 0755).
Descriptor openParent(int root, const std::vector<std::string>& components, const std::string& path, bool create) {
    // A duplicate, so that the returned object can close its own descriptor while the caller's
    // root stays open. For a path of one component the loop does not run and this is the result.
    Descriptor current(::dup(root));
    if (current.get() < 0) diskFailure(errno);
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const char* name = components[i].c_str();
        int next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is not an error here: the open that follows decides whether what stands there
            // is a real folder.
            if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) diskFailure(errno);
            next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // With these flags a link in the way can fail with either error number and a plain file
        // with ENOTDIR, so both are blamed on the archive and not on the disk.
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
            refuse("the update archive writes through a link or a file (" + path + ").");
        if (next < 0) diskFailure(errno);
        current = Descriptor(next);
    }
    return current;
}

timespec timeOf(const ArchiveEntry& entry) {
    return {static_cast<time_t>(entry.modificationSeconds), entry.modificationNanoseconds};
}

// The permission bits an entry keeps: no set-id bits, and nobody but the user may write what
// the user runs, whatever umask the archive was made under.
mode_t installedMode(const ArchiveEntry& entry) { return static_cast<mode_t>(entry.permissions) & 0755; }

[[noreturn]] void namedTwice(const std::string& path) { refuse("the update archive names one path twice (" + path + ")."); }

void writeRegularFile(platform::ArchiveReader& reader, int parent, const std::string& name, const ArchiveEntry& entry,
                      const std::stop_token& stop) {
    // O_EXCL makes the open fail when the name exists in any form, a link included, so an earlier
    // entry is never overwritten. The file stays private to the user with 0600 until its content
    // is complete.
    Descriptor file(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0 && errno == EEXIST) namedTwice(entry.path);
    if (file.get() < 0) diskFailure(errno);
    reader.readData([&](std::int64_t offset, std::span<const std::byte> bytes) {
        // Returning only drops this block; the remaining ones are dropped the same way. The file
        // is then incomplete, and unpackUpdateArchive() has to notice the stop itself.
        if (stop.stop_requested()) return;
        for (std::size_t written = 0; written < bytes.size();) {
            // pwrite may write less than asked, so the loop goes on from the bytes already
            // written. Each block goes to its own offset, which leaves any gap between blocks as a
            // hole.
            const ssize_t count = ::pwrite(file.get(), bytes.data() + written, bytes.size() - written,
                                           static_cast<off_t>(offset + static_cast<std::int64_t>(written)));
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) diskFailure(errno);
            written += static_cast<std::size_t>(count);
        }
    });
    const timespec times[2] = {timeOf(entry), timeOf(entry)};
    // The truncation gives the file its full length even when it ends in a gap that no block
    // covered. The times come last because writing and truncating would change them again.
    if (::ftruncate(file.get(), entry.size) != 0 || ::fchmod(file.get(), installedMode(entry)) != 0 ||
        ::futimens(file.get(), times) != 0)
        diskFailure(errno);
}

// A folder entry kept until the content is in place; an empty component list means staging itself.
struct FolderEntry {
    std::vector<std::string> components;
    ArchiveEntry entry;
};

// Folder modes and times go on last, deepest first: a folder without write permission
// must not stop what goes into it, and what goes in changes its time.
void finishFolders(int root, std::vector<FolderEntry>& folders) {
    // Staging has no components and therefore comes last. The stable sort keeps archive order
    // among folders of equal depth, so when a folder is listed twice the later entry's mode and
    // times are the ones that remain.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const FolderEntry& a, const FolderEntry& b) { return a.components.size() > b.components.size(); });
    for (const auto& folder : folders) {
        auto components = folder.components;
        // openParent() leaves out the last component, so the added "." makes it open the folder
        // itself. Nothing is created here, as the folders already exist.
        components.emplace_back(".");
        const Descriptor opened = openParent(root, components, folder.entry.path, false);
        const timespec times[2] = {timeOf(folder.entry), timeOf(folder.entry)};
        if (::fchmod(opened.get(), installedMode(folder.entry)) != 0 || ::futimens(opened.get(), times) != 0)
            diskFailure(errno);
    }
}

}  // namespace

// Compares the size before the signature, so a cut-off download is reported as such. The signature
// covers the archive's bytes as downloaded, and nothing has to be unpacked to check it.
void verifyUpdateArchive(std::span<const std::byte> archive, std::uint64_t length, std::string_view signature,
                         std::string_view publicKey) {
    if (archive.size() != length)
        refuse("the download holds " + std::to_string(archive.size()) + " bytes, not the " + std::to_string(length) +
               " the update feed announced.");
    const auto bytes = [](std::string_view text) {
        return std::span(reinterpret_cast<const std::byte*>(text.data()), text.size());
    };
    if (!platform::verifyEd25519(bytes(publicKey), bytes(signature), archive))
        refuse("the download is not signed with the update key of this build.");
}

// Returns true when everything was unpacked and false when a stop was requested. After false or an
// exception the staging folder keeps what was written so far; clearing it is left to the caller.
// The progress function must not be empty, as calling an empty std::function throws.
bool unpackUpdateArchive(std::span<const std::byte> archive, const fs::path& staging,
                         const std::function<void(double fraction)>& progress, std::stop_token stop) {
    const Descriptor root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) diskFailure(errno);
    // Like a folder tar makes, unless the archive names its own top folder's mode.
    if (::fchmod(root.get(), 0755) != 0) diskFailure(errno);
    const auto report = [&](const platform::ArchiveReader& reader) {
        // Reported once after each entry, so a large file moves the fraction in one jump.
        if (!archive.empty()) progress(std::min(1.0, static_cast<double>(reader.consumedBytes()) / archive.size()));
    };
    std::vector<FolderEntry> folders;
    try {
        platform::ArchiveReader reader(archive);
        while (auto entry = reader.next()) {
            if (stop.stop_requested()) return false;
            const auto components = entryComponents(entry->path);
            switch (entry->type) {
            case ArchiveEntry::Type::hardLink:
                refuse("the update archive holds a hard link (" + entry->path + " -> " + entry->linkTarget + ").");
            case ArchiveEntry::Type::other:
                refuse("the update archive holds a device, a named pipe or a socket (" + entry->path + ").");
            case ArchiveEntry::Type::directory:
                // An entry such as "./" describes staging, which exists already; only its mode and
                // times are kept for finishFolders().
                if (components.empty()) {
                    folders.push_back({components, *entry});
                    break;
                }
                {
                    const Descriptor parent = openParent(root.get(), components, entry->path, true);
                    // Made with 0700 so that later entries can be written into it whatever mode
                    // the archive gives; finishFolders() sets the real one.
                    if (::mkdirat(parent.get(), components.back().c_str(), 0700) != 0) {
                        struct stat existing {};
                        if (errno != EEXIST) diskFailure(errno);
                        // The folder may exist because it was listed before or because
                        // openParent() made it for an earlier entry, and both are accepted. The
                        // status is read without following links, so a link to a folder counts as
                        // a second use of the name.
                        if (::fstatat(parent.get(), components.back().c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
                            !S_ISDIR(existing.st_mode))
                            namedTwice(entry->path);
                    }
                }
                folders.push_back({components, *entry});
                break;
            case ArchiveEntry::Type::regular: {
                // A path that comes down to nothing, such as ".", would put a file in the place of
                // staging itself.
                if (components.empty()) namedTwice(entry->path);
                const Descriptor parent = openParent(root.get(), components, entry->path, true);
                writeRegularFile(reader, parent.get(), components.back(), *entry, stop);
                break;
            }
            case ArchiveEntry::Type::symbolicLink: {
                if (components.empty()) namedTwice(entry->path);
                // Checked before openParent(), so a refused link does not leave newly made folders
                // behind.
                checkLinkTarget(components, *entry);
                const Descriptor parent = openParent(root.get(), components, entry->path, true);
                const char* name = components.back().c_str();
                if (::symlinkat(entry->linkTarget.c_str(), parent.get(), name) != 0) {
                    if (errno == EEXIST) namedTwice(entry->path);
                    diskFailure(errno);
                }
                const timespec times[2] = {timeOf(*entry), timeOf(*entry)};
                // The flag sets the link's own times; without it the call would reach for the
                // target, which may not be unpacked yet.
                if (::utimensat(parent.get(), name, times, AT_SYMLINK_NOFOLLOW) != 0) diskFailure(errno);
                break;
            }
            }
            report(reader);
        }
        // Catches a stop during the last entry, after which the loop does not test again. Without
        // it a file with dropped blocks would count as fully unpacked.
        if (stop.stop_requested()) return false;
    } catch (const platform::ArchiveError& error) {
        refuse(std::string("the update archive is damaged (") + error.what() + ").");
    }
    // Reached only after the whole archive was read, so after a stop or a refusal the folders
    // still have the modes they were made with.
    finishFolders(root.get(), folders);
    return true;
}

void checkStagedCopy(const fs::path& staging, std::string_view version) {
    std::error_code error;
    // symlink_status does not follow a link in the last place, so a link named like the program is
    // refused. With the error code given, a missing file or a failed lookup does not throw but
    // yields a type that is not a regular file.
    if (!fs::is_regular_file(fs::symlink_status(staging / "bin" / "quillbay", error)))
        refuse("the update archive holds no bin/quillbay.");
    // The program opens its normaliser's grammar engine from there; a copy without it would
    // speak text unnormalised.
    if (!fs::is_regular_file(fs::symlink_status(staging / "lib" / "quillbay" / "libtextnorm-fst.so", error)))
        refuse("the update archive holds no lib/quillbay/libtextnorm-fst.so.");
    // Every transfer runs in the HTTP helper: a copy without it could never fetch another update.
    if (!fs::is_regular_file(fs::symlink_status(staging / "lib" / "quillbay" / "quillbay-http", error)))
        refuse("the update archive holds no lib/quillbay/quillbay-http.");
    std::string manifest;
    try {
        manifest = platform::readRegularFile(staging / "quillbay-install.json", 64 * 1024, platform::RegularFile::Links::refuse);
    } catch (const platform::FileReadError&) {
        refuse("the update archive holds no readable quillbay-install.json.");
    }
    const auto namesNoVersion = [] { refuse("the update archive's quillbay-install.json names no version."); };
    // Stays empty when the document is not an object, has no such member or holds something other
    // than a string there; all three end in the same refusal.
    std::optional<std::string> named;
    try {
        const auto document = platform::JsonValue::parse(manifest);
        const platform::JsonValue* member =
            document.kind() == platform::JsonValue::Kind::object ? document.findPresent("version") : nullptr;
        if (member != nullptr && member->kind() == platform::JsonValue::Kind::string) named = member->asString();
    } catch (const platform::JsonError&) {
        namesNoVersion();
    }
    if (!named) namesNoVersion();
    // namesNoVersion() always throws, so named holds a value here. The texts must be identical:
    // "1.2" does not match "1.2.0".
    if (*named != version)
        refuse("the update archive's quillbay-install.json names version " + *named + ", not " + std::string(version) + ".");
}

}  // namespace updates
