/*
 * Opens a file, maps all of it read-only and owns that mapping until destruction. The descriptor
 * lives only inside the constructor, while a move hands the pointer and size over and leaves the
 * source empty. The destructor and move assignment both release through unmap.
 */
#include "platform/files/mapped-file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

MappedFile::MappedFile(const std::filesystem::path& path) {
    // Without O_NONBLOCK a named pipe nobody writes to would hold the open for ever; the
    // kind check below refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw FileError("open", path, errno);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // Saved before close, which may overwrite errno.
        int error = errno;
        ::close(fd);
        throw FileError("read the attributes of", path, error);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        throw FileError("map", path, EINVAL);
    }
    size_ = static_cast<std::size_t>(status.st_size);
    // mmap refuses a length of zero, so an empty file keeps the null pointer and size 0.
    if (size_ > 0) {
        void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            int error = errno;
            ::close(fd);
            throw FileError("map", path, error);
        }
        data_ = static_cast<const std::byte*>(mapped);
    }
    ::close(fd);  // the mapping outlives the descriptor
}

MappedFile::~MappedFile() { unmap(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void MappedFile::unmap() {
    // Null means nothing is mapped, as after a move or for an empty file; resetting both fields
    // makes a repeated call harmless.
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace platform
