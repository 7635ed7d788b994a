#include "platform/files/regular-file.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform {
namespace {

// Throws unless the status is that of a regular file.
void requireRegular(const std::filesystem::path& path, const struct stat& status) {
    if (S_ISREG(status.st_mode)) return;
    if (S_ISDIR(status.st_mode)) throw FileReadError(path, EISDIR);
    std::string_view kind = "not a regular file";
    if (S_ISFIFO(status.st_mode)) kind = "a named pipe";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) kind = "a device";
    if (S_ISSOCK(status.st_mode)) kind = "a socket";
    throw FileReadError(path, EINVAL, fmt::format("it is {}, not a regular file", kind));
}

[[noreturn]] void tooLarge(const std::filesystem::path& path, std::size_t maxBytes) {
    throw FileReadError(path, EFBIG, fmt::format("it holds more than {} bytes", maxBytes));
}

}  // namespace

RegularFile::RegularFile(const std::filesystem::path& path, Links links) : RegularFile(AT_FDCWD, path.string(), path, links) {}

RegularFile::RegularFile(int folderDescriptor, const std::string& relative, std::filesystem::path shownPath,
                         Links links)
    : path_(std::move(shownPath)) {
    // Looked at before it is opened, so that a device is never even opened; opened without
    // blocking and looked at again, so that a pipe put there meanwhile cannot hang the open.
    // The flag stays: reads of a regular file never wait on it.
    struct stat status {};
    if (::fstatat(folderDescriptor, relative.c_str(), &status, links == Links::follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        throw FileReadError(path_, errno);
    if (links == Links::refuse && S_ISLNK(status.st_mode)) throw FileReadError(path_, ELOOP);
    requireRegular(path_, status);
    descriptor_ = ::openat(folderDescriptor, relative.c_str(),
                           O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0));
    if (descriptor_ < 0) throw FileReadError(path_, errno);
    try {
        if (::fstat(descriptor_, &status) != 0) throw FileReadError(path_, errno);
        requireRegular(path_, status);
    } catch (...) {
        ::close(descriptor_);
        throw;
    }
    size_ = status.st_size;
    modificationTime_ = static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) * 1e-9;
}

RegularFile::~RegularFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      size_(other.size_),
      modificationTime_(other.modificationTime_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        path_ = std::move(other.path_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        size_ = other.size_;
        modificationTime_ = other.modificationTime_;
    }
    return *this;
}

std::string RegularFile::read(std::int64_t offset, std::size_t count) const {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::pread(descriptor_, bytes.data() + filled, count - filled, offset + static_cast<std::int64_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw FileReadError(path_, errno);
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

std::string RegularFile::readAll(std::size_t maxBytes) const {
    struct stat status {};
    return readAll(::fstat(descriptor_, &status) == 0 ? status.st_size : size_, maxBytes);
}

std::string RegularFile::readAllAsOpened(std::size_t maxBytes) const { return readAll(size_, maxBytes); }

// The size only refuses early and sizes the buffer: reading to the end catches a file
// that grew since.
std::string RegularFile::readAll(std::int64_t size, std::size_t maxBytes) const {
    if (size > 0 && static_cast<std::uint64_t>(size) > maxBytes) tooLarge(path_, maxBytes);
    std::string content;
    content.reserve(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
    char buffer[65536];
    for (std::int64_t offset = 0;;) {
        const ssize_t got = ::pread(descriptor_, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw FileReadError(path_, errno);
        if (got == 0) return content;
        if (content.size() + static_cast<std::size_t>(got) > maxBytes) tooLarge(path_, maxBytes);
        content.append(buffer, static_cast<std::size_t>(got));
        offset += got;
        // A regular file gives fewer bytes than asked only where it ends: no read of nothing
        // needed to learn that, once it holds at least what it held when opened.
        if (static_cast<std::size_t>(got) < sizeof buffer && offset >= size) return content;
    }
}

bool sameContents(const std::filesystem::path& first, const std::filesystem::path& second) {
    const RegularFile a(first);
    const RegularFile b(second);
    if (a.size() != b.size()) return false;
    constexpr std::size_t block = std::size_t{1} << 20;
    for (std::int64_t offset = 0;; offset += static_cast<std::int64_t>(block)) {
        const std::string left = a.read(offset, block);
        if (left != b.read(offset, block)) return false;
        if (left.size() < block) return true;
    }
}

std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes, RegularFile::Links links) {
    return RegularFile(path, links).readAllAsOpened(maxBytes);
}

}  // namespace platform
