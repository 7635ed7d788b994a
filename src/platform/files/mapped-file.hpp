#pragma once
// A whole file mapped read-only into memory, paged in as it is read.

#include <cstddef>
#include <filesystem>
#include <span>

#include "platform/files/file-error.hpp"

namespace platform {

class MappedFile {
public:
    // Throws FileError when the file cannot be opened or mapped, EINVAL when it is not a
    // regular file. An empty file gives an empty mapping.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;

    const std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<const std::byte> bytes() const { return {data_, size_}; }

private:
    void unmap();
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform
