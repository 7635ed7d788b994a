#pragma once
// A failed file operation: what was attempted, on which path, and errno.

#include <exception>
#include <filesystem>
#include <string>

namespace platform {

class FileError : public std::exception {
public:
    // operation is a verb phrase: "open", "map", "write to".
    FileError(std::string operation, std::filesystem::path path, int errorNumber);
    const std::filesystem::path& path() const { return path_; }
    int errorNumber() const { return errorNumber_; }
    // "could not map /tmp/a.raw: No such file or directory"
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::filesystem::path path_;
    int errorNumber_;
    std::string description_;
};

}  // namespace platform
