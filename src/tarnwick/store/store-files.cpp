/*
 * Covers the store's work on plain files and paths: atomic writes and copies, creating folders,
 * clearing abandoned temporaries and resolving symbolic links. Failed atomic writes and folder
 * creation reach callers as StoreError, worded by ioError. Sweeping instead passes over what it
 * cannot handle, and resolve answers with none. The sweep relies on the temporary's name telling
 * which process wrote it, so that it spares files a running writer may still rename into place.
 */
#include <cerrno>
#include <deque>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/host/host-facts.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {
namespace {

// The buffer size for a link's text. Only texts of up to 1023 bytes are accepted, as a full buffer
// cannot be told from a cut one.
constexpr std::size_t maximumLinkText = 1024;
// Counts every component taken, including "." and "..", and those that links add.
constexpr std::size_t maximumComponents = 4096;
// The 41st link followed makes resolve give up.
constexpr int maximumLinks = 40;

// Splits at slashes and drops empty parts, so "/a//b/" gives "a" and "b". With atFront the parts
// go before those still waiting, in their own order, as a link's target must be walked before the
// rest of the path.
void splitInto(std::string_view path, std::deque<std::string>& pending, bool atFront) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (atFront) {
        pending.insert(pending.begin(), parts.begin(), parts.end());
    } else {
        pending.insert(pending.end(), parts.begin(), parts.end());
    }
}

// No components means the root, so the result is never empty.
std::string joinedPath(const std::vector<std::string>& components) {
    std::string out;
    for (const auto& component : components) out += "/" + component;
    return out.empty() ? "/" : out;
}

}  // namespace

// The error number is passed in, not read from errno here, so a caller must take it before another
// call can change it.
StoreError Store::ioError(std::string_view verb, const std::filesystem::path& location, int errorNumber) {
    return StoreError(fmt::format("could not {} {}: {}", verb, location.string(), platform::errorText(errorNumber)));
}

namespace {

// The store's message for a failed atomic write: the step's verb and the temporary file.
StoreError atomicWriteError(const platform::AtomicWriteError& error, const std::filesystem::path& target) {
    using Step = platform::AtomicWriteError::Step;
    std::string verb;
    switch (error.step()) {
        case Step::create: verb = "create"; break;
        case Step::write: verb = "write"; break;
        case Step::fsync: verb = "fsync"; break;
        // The location in the message is the temporary file, so the target is named in the verb; a
        // failed rename involves both.
        case Step::rename: verb = "rename onto " + target.string(); break;
    }
    return Store::ioError(verb, error.temporary(), error.errorNumber());
}

}  // namespace

// Only AtomicWriteError is reworded; other exceptions pass through as they are.
void Store::writeAtomically(std::string_view bytes, const std::filesystem::path& target) {
    try {
        platform::writeFileAtomically(target, bytes);
    } catch (const platform::AtomicWriteError& error) {
        throw atomicWriteError(error, target);
    }
}

void Store::copyFile(const std::filesystem::path& source, const std::filesystem::path& target) {
    try {
        platform::copyFileAtomically(source, target);
    } catch (const platform::AtomicWriteError& error) {
        throw atomicWriteError(error, target);
    }
    // Works on the target by name, so it has to follow the copy that puts the file there.
    platform::copyPermissionsAndModificationTime(source, target);
}

void Store::ensureParent(const std::filesystem::path& location) { ensureFolder(location.parent_path()); }

// A folder that already exists is no error, so this may be called before each write.
void Store::ensureFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw ioError("create", folder, error.value());
}

// Removes temporaries that dead writers left directly in folder and returns how many went. A file
// must have a temporary's name, be a regular file, be older than this process and have no running
// writer; a writer that may not be signalled (EPERM) still counts as running. When the start time
// is not known, nothing is removed.
int Store::sweepTemporaries(const std::filesystem::path& folder, std::optional<double> processStartedAt) {
    const auto started = processStartedAt ? processStartedAt : platform::processStartTime();
    if (!started) return 0;
    int removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto writer = platform::atomicTemporaryWriter(it->path().filename().string());
        if (!writer) continue;
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        const double modified = double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9;
        // With a start at 1000.0, a file changed at 999.5 may go, while one changed at 1000.0 or
        // later is kept as possibly in use.
        if (modified >= *started) continue;
        // A writer still running may yet rename its temporary into place.
        if (*writer > 0 && (::kill(static_cast<pid_t>(*writer), 0) == 0 || errno == EPERM)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

int Store::sweepTemporaries() const {
    // Read once, so that all folders are judged against the same moment.
    const auto started = platform::processStartTime();
    int removed = 0;
    for (const auto& folder : {root_, notesDir(), rawDir(), mediaDir()}) removed += sweepTemporaries(folder, started);
    std::error_code error;
    for (std::filesystem::directory_iterator it(notesDir(), error), end; !error && it != end; it.increment(error)) {
        // Only real folders: a link may lead out of the store.
        std::error_code kind;
        if (it->path().filename().string().starts_with('.') || it->symlink_status(kind).type() != std::filesystem::file_type::directory) {
            continue;
        }
        // A note folder a killed command left with nothing in it (its temporaries swept) goes;
        // one a writer changed since this process started may be about to receive its files.
        // rmdir keeps any folder that is not empty.
        struct stat status {};
        // Taken before the sweep, because removing a temporary updates the folder's modification
        // time and would make it look freshly changed.
        const bool settled = started && ::lstat(it->path().c_str(), &status) == 0 &&
                             double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9 < *started;
        removed += sweepTemporaries(it->path(), started);
        if (settled) ::rmdir(it->path().c_str());
    }
    return removed;
}

// Walks the path one component at a time and replaces links as it meets them, so ".." applies to
// where a link leads. If "/s/l" links to "/t/b", then "/s/l/../a" becomes "/t/a", not "/s/a". The
// path need not exist. Gives none when a limit is exceeded.
std::optional<std::string> Store::resolve(std::string_view path) {
    std::deque<std::string> pending;
    if (!path.starts_with('/')) {
        std::error_code error;
        std::string current = std::filesystem::current_path(error).string();
        splitInto(current, pending, false);
    }
    splitInto(path, pending, false);

    std::vector<std::string> resolved;
    std::size_t taken = 0;
    int links = 0;
    char linkText[maximumLinkText];
    while (!pending.empty()) {
        if (++taken > maximumComponents) return std::nullopt;
        std::string component = std::move(pending.front());
        pending.pop_front();
        if (component == ".") continue;
        if (component == "..") {
            // At the root ".." has nothing to take away and stays there.
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        // joinedPath already returns "/" for the root, so the slash is added only below it.
        std::string candidate = joinedPath(resolved) + (resolved.empty() ? "" : "/") + component;
        ssize_t length = ::readlink(candidate.c_str(), linkText, sizeof linkText);
        // Any failure of readlink keeps the component as it is, be it an ordinary file or a name
        // that does not exist yet.
        if (length < 0) {
            resolved.push_back(std::move(component));
            continue;
        }
        // A link text that fills the buffer may have been cut short, and a chain this
        // long may be a loop: neither may yield a path that looks real.
        if (static_cast<std::size_t>(length) >= sizeof linkText || ++links > maximumLinks) return std::nullopt;
        std::string_view target(linkText, static_cast<std::size_t>(length));
        // An absolute target starts again from the root. A relative one continues from the folder
        // holding the link, since the link's own name was not added to resolved.
        if (target.starts_with('/')) resolved.clear();
        splitInto(target, pending, true);
    }
    return joinedPath(resolved);
}

}  // namespace tarnwick
