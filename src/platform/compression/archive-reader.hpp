#pragma once
// Entries of a tar archive, plain or gzip-compressed, read one after the other from bytes in
// memory over libarchive, with each entry's data streamed in blocks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace platform {

// A damaged or unsupported archive; what() is libarchive's own message.
class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ArchiveEntry {
    enum class Type { regular, directory, symbolicLink, hardLink, other };
    Type type = Type::other;    // other: a device, a named pipe or a socket
    std::string path = {};      // as stored, "./" and all
    std::string linkTarget = {};  // symbolicLink and hardLink: as stored
    std::uint32_t permissions = 0;  // the mode's permission bits, 07777 at most
    std::int64_t size = 0;      // regular: bytes of data
    std::int64_t modificationSeconds = 0;      // since 1970-01-01 UTC
    long modificationNanoseconds = 0;
};

class ArchiveReader {
public:
    // Reads archive, which must outlive the reader. Throws ArchiveError.
    explicit ArchiveReader(std::span<const std::byte> archive);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // The next entry; none after the last. Throws ArchiveError.
    std::optional<ArchiveEntry> next();
    // The data of the entry next() gave, block by block in order, each with its offset in
    // the entry (a sparse entry skips its holes). Throws ArchiveError, or what block throws.
    void readData(const std::function<void(std::int64_t offset, std::span<const std::byte> bytes)>& block);
    // Bytes of the archive consumed so far.
    std::int64_t consumedBytes() const;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace platform
