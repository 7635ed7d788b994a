#pragma once
// An exclusive advisory lock (flock) on a lock file: it serialises holders in this
// process and in others alike, and is released when the holder is destroyed or the
// process ends. The thread that holds a lock may take it again (the inner handle then
// does nothing); any other thread waits.

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace platform {

class FileLock {
public:
    // Creates the lock file when absent (never through a symbolic link) and waits until no
    // one else holds it; whileWaiting, when given, is called once before that wait. A lock
    // file that cannot be written (a read-only file system) is locked through a read-only
    // open. A stop request ends the wait with CancellationError; a lock file that cannot be
    // opened or locked throws std::filesystem::filesystem_error.
    static FileLock acquire(const std::filesystem::path& lockFile, std::stop_token stop = {},
                            const std::function<void()>& whileWaiting = {});

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    FileLock(int descriptor, std::string key) : descriptor_(descriptor), key_(std::move(key)) {}
    void release() noexcept;

    int descriptor_ = -1;  // -1 for an inner handle of a lock this thread already holds
    std::string key_;      // the lock file's normalised path, while this handle holds the lock
};

}  // namespace platform
