#pragma once
// A new file in the temporary folder that only this user can read, removed again unless
// the owner keeps it: for data such as recorded speech that must not linger or leak.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/files/file-error.hpp"

namespace platform {

class TemporaryFile {
public:
    // "<prefix><random UUID><suffix>" in $TMPDIR (else /tmp). The UUID is upper-case
    // hexadecimal in groups of 8-4-4-4-12.
    static std::filesystem::path uniquePath(std::string_view prefix, std::string_view suffix);

    // Creates the file, which must not exist yet, with mode 0600 and opens it for
    // writing. Throws FileError.
    explicit TemporaryFile(std::filesystem::path path);
    // Closes the file and, unless kept, removes it.
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Each throws FileError.
    void write(const void* bytes, std::size_t count);
    void flushToDisk();
    void close();
    // The file stays when this object goes; removing it becomes the caller's task.
    void keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool kept_ = false;
};

}  // namespace platform
