#pragma once
// Watches one path (a file, or a folder and the entries in it) for writes, growth, deletion,
// renaming and attribute changes, and tells the main queue. The watch follows the object it
// opened: a file renamed over the path is a new object, so a caller re-arms after an event.

#include <functional>
#include <memory>
#include <optional>
#include <filesystem>

#include "platform/concurrency/main-queue.hpp"

namespace platform {

class FileWatch {
public:
    // None when the path cannot be watched (missing, no permission). onChange runs on the
    // queue's thread, never after the watch is gone.
    static std::unique_ptr<FileWatch> make(const std::filesystem::path& path, std::function<void()> onChange,
                                           MainQueue& queue = MainQueue::shared());
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

private:
    struct State;
    explicit FileWatch(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace platform
