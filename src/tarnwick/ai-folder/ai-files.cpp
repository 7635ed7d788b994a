/*
 * Creates folders and copies, writes and deletes files by path, using lstat so that a symbolic
 * link is seen as a link and not as what it points to. Copies and writes both end by taking the
 * stamp of the file now at the target, which callers can record to recognise it later.
 */
#include "tarnwick/ai-folder/ai-files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files/clone-file.hpp"
#include "platform/files/files.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

AIFileStamp stampOfWritten(const fs::path& target) {
    auto stamp = AIFileStamp::of(target, false);
    if (!stamp) throw StoreError(target.string() + " vanished as it was written");
    return *stamp;
}

StoreError notRegular(const fs::path& source) { return StoreError(source.string() + " is not a regular file"); }

}  // namespace

bool AIFiles::isRealDirectory(const fs::path& path) {
    struct stat status {};
    // Any lstat failure answers no, so a false result does not prove that the path is free;
    // anythingAt tells those cases apart.
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool AIFiles::isRegularFile(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool AIFiles::anythingAt(const fs::path& path) {
    struct stat status {};
    // A permission error, for instance, counts as occupied, because only ENOENT shows that the
    // name is free.
    return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

void AIFiles::ensureDirectory(const fs::path& path) {
    if (isRealDirectory(path)) return;
    if (anythingAt(path)) throw StoreError(path.string() + " is in the way: it is not a folder Quillbay can use");
    // Makes one level only, so the parent must already exist; the process's umask may narrow 0755.
    if (::mkdir(path.c_str(), 0755) == 0) return;
    // Saved at once, since the lstat inside isRealDirectory may overwrite errno.
    const int error = errno;
    // Another process may have been quicker.
    if (error == EEXIST && isRealDirectory(path)) return;
    throw Store::ioError("create", path, error);
}

AIFileStamp AIFiles::copy(const fs::path& source, const fs::path& target) {
    const fs::path temporary = platform::atomicTemporaryPath(target);
    // Never waits on a named pipe or follows a link: both are refused as not a regular file.
    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        // ELOOP is how open reports a link at the final component under O_NOFOLLOW.
        if (errno == ELOOP) throw notRegular(source);
        throw StoreError(fmt::format("could not copy {} to {}: {}", source.string(), temporary.string(),
                                     platform::errorText(errno)));
    }
    struct stat status {};
    // Checks the open descriptor rather than the path, so the file examined is the file copied
    // even if the name is replaced meanwhile.
    if (::fstat(in, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(in);
        throw notRegular(source);
    }
    const int error = platform::cloneIntoNewFile(in, temporary);
    ::close(in);
    if (error != 0) {
        throw StoreError(fmt::format("could not copy {} to {}: {}", source.string(), temporary.string(),
                                     platform::errorText(error)));
    }
    // The rename swaps the whole file in at once: a reader of target sees the old content or the
    // new, never a part.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // Kept before unlink, which may change errno and so hide the reason for the failure.
        const int renameError = errno;
        ::unlink(temporary.c_str());
        throw Store::ioError("rename onto " + target.string(), temporary, renameError);
    }
    return stampOfWritten(target);
}

AIFileStamp AIFiles::write(std::string_view bytes, const fs::path& target) {
    Store::writeAtomically(bytes, target);
    return stampOfWritten(target);
}

void AIFiles::removeFile(const fs::path& path) {
    if (!isRegularFile(path)) return;
    if (::unlink(path.c_str()) == 0) return;
    const int error = errno;
    // ENOENT means that the file went between the check and the unlink, which is the result
    // wanted.
    if (error != ENOENT) throw Store::ioError("delete", path, error);
}

}  // namespace tarnwick
