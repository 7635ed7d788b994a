/*
 * Copies an open file into a newly created one by the cheapest means that works: a clone, then an
 * in-kernel copy, then reads and writes through a buffer. Data goes first, then the mode, then the
 * extended attributes. Each step gives 0 or an errno value, and the first failure skips the rest
 * and unlinks the new file.
 */
#include "platform/files/clone-file.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {
namespace {

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Read and write in blocks, for file systems where neither a clone nor an in-kernel copy works.
int copyByBlocks(int in, int out) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        // A write may take only part of the block: if 600 of 1000 bytes go out, the next one
        // starts at 600 with 400 left.
        for (ssize_t done = 0; done < got;) {
            ssize_t written = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (written < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += written;
        }
    }
}

// The fallbacks read from the source descriptor's current offset and move it, so it has to arrive
// here at 0.
int copyData(int in, int out) {
    if (::ioctl(out, FICLONE, in) == 0) return 0;
    // copy_file_range works from the file offsets: both are at 0 here.
    bool copiedAny = false;
    for (;;) {
        ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (copied > 0) {
            copiedAny = true;
            continue;
        }
        if (copied == 0) return 0;
        if (errno == EINTR) continue;
        // Kernels and file systems that cannot copy between these two files say so at once.
        if (!copiedAny && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || unsupported(errno))) break;
        return errno;
    }
    return copyByBlocks(in, out);
}

int copyExtendedAttributes(int in, int out) {
    ssize_t size = ::flistxattr(in, nullptr, 0);
    if (size < 0) return unsupported(errno) ? 0 : errno;
    // The names come back to back, each ended by a NUL: for "user.a" and "user.b", size is 14 and
    // at goes 0, 7, 14.
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(in, names.data(), names.size());
    if (size < 0) return unsupported(errno) ? 0 : errno;
    names.resize(static_cast<std::size_t>(size));
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::char_traits<char>::length(name) + 1;
        ssize_t length = ::fgetxattr(in, name, nullptr, 0);
        if (length < 0) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return errno;
        }
        value.resize(static_cast<std::size_t>(length));
        length = ::fgetxattr(in, name, value.data(), value.size());
        if (length < 0) return errno;
        if (::fsetxattr(out, name, value.data(), static_cast<std::size_t>(length), 0) != 0) {
            // A target without attribute support still counts as a successful copy.
            if (unsupported(errno)) return 0;
            return errno;
        }
    }
    return 0;
}

}  // namespace

int cloneIntoNewFile(int sourceDescriptor, const std::filesystem::path& target) {
    struct stat source {};
    if (::fstat(sourceDescriptor, &source) != 0) return errno;
    // 0600 keeps other users out while the data is copied; fchmod then sets the source's bits,
    // which the umask does not reduce.
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return errno;
    int error = copyData(sourceDescriptor, out);
    if (error == 0 && ::fchmod(out, source.st_mode & 07777) != 0) error = errno;
    if (error == 0) error = copyExtendedAttributes(sourceDescriptor, out);
    // close can be the first to report a failed write, but an earlier error takes precedence.
    if (::close(out) != 0 && error == 0) error = errno;
    if (error != 0) ::unlink(target.c_str());
    return error;
}

}  // namespace platform
