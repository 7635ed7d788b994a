/*
 * Creates a private file, writes to it through a raw descriptor and unlinks it by path on
 * destruction unless it was kept. Writing and flushing need the descriptor still open, so they
 * come before close. Closing early does not affect the removal.
 */
#include "platform/files/temporary-file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/random/uuid.hpp"

namespace platform {

std::filesystem::path TemporaryFile::uniquePath(std::string_view prefix, std::string_view suffix) {
    const char* configured = std::getenv("TMPDIR");
    std::filesystem::path folder = configured && *configured ? configured : "/tmp";
    return folder / fmt::format("{}{}{}", prefix, randomUuid(), suffix);
}

TemporaryFile::TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {
    // O_EXCL fails on a name that exists. The throw below then skips the destructor, so the other
    // file is not removed.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw FileError("create", path_, errno);
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
}

void TemporaryFile::write(const void* bytes, std::size_t count) {
    auto* data = static_cast<const char*>(bytes);
    // write may take fewer bytes than asked, so the loop continues with the rest.
    while (count > 0) {
        ssize_t written = ::write(fd_, data, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw FileError("write to", path_, errno);
        }
        data += written;
        count -= static_cast<std::size_t>(written);
    }
}

void TemporaryFile::flushToDisk() {
    if (::fsync(fd_) != 0) throw FileError("flush", path_, errno);
}

void TemporaryFile::close() {
    int fd = fd_;
    // Cleared first, so that the destructor never closes the same number again.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw FileError("close", path_, errno);
}

}  // namespace platform
