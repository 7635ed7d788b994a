#pragma once
// A regular file opened for reading without ever blocking on what stands at its path:
// a named pipe, a device or a socket (or a link to one) is refused before anything is
// read from it, and whole-file reads are bounded.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/files/files.hpp"

namespace platform {

class RegularFile {
public:
    enum class Links { follow, refuse };

    // Throws FileReadError: the open's error, EISDIR for a folder, or the reason another
    // kind of file is refused ("it is a named pipe, not a regular file"). With refuse, a
    // symbolic link at the path fails with ELOOP.
    explicit RegularFile(const std::filesystem::path& path, Links links = Links::follow);
    // The file at relative inside the open folder folderDescriptor, the same way: a listing
    // of many files in one folder then looks up two names each instead of the whole path.
    // path() and the errors name shownPath.
    RegularFile(int folderDescriptor, const std::string& relative, std::filesystem::path shownPath,
                Links links = Links::follow);
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;

    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return descriptor_; }
    // Bytes when it was opened.
    std::int64_t size() const { return size_; }
    // Seconds since the epoch of its last change when it was opened.
    double modificationTime() const { return modificationTime_; }

    // Up to count bytes from offset; fewer only where the file ends. Throws FileReadError.
    std::string read(std::int64_t offset, std::size_t count) const;
    // The whole file, refused with FileReadError (EFBIG) when it holds more than maxBytes,
    // also when it grew past that while being read.
    std::string readAll(std::size_t maxBytes) const;
    // The same, sized by what it held when it was opened: for a read straight after opening.
    std::string readAllAsOpened(std::size_t maxBytes) const;

private:
    std::string readAll(std::int64_t size, std::size_t maxBytes) const;

    std::filesystem::path path_;
    int descriptor_ = -1;
    std::int64_t size_ = 0;
    double modificationTime_ = 0;
};

// Whether two regular files hold the same bytes, compared in bounded blocks. Throws
// FileReadError.
bool sameContents(const std::filesystem::path& first, const std::filesystem::path& second);

// The whole content of a regular file of at most maxBytes. Throws FileReadError.
std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes,
                            RegularFile::Links links = RegularFile::Links::follow);

}  // namespace platform
