#pragma once
// One running copy of a program per user: an exclusive flock on <folder>/instance.lock,
// holding the holder's process id, and a local socket beside it, <folder>/instance.socket,
// on which the holder hears other copies ask it to come forward.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

#include "platform/folders/folders.hpp"

namespace platform {

class InstanceLock {
public:
    // $XDG_RUNTIME_DIR/<name> when that variable names an absolute folder of this user's own
    // with mode 0700; else <the user's cache folder>/<name> ($XDG_CACHE_HOME, else ~/.cache).
    static std::filesystem::path runtimeFolder(const std::string& name,
                                               const FolderEnvironment& environment = FolderEnvironment::live());

    // The lock when no one else holds it, with this process's id written into it; none when
    // another process holds it. Throws std::filesystem::filesystem_error when the folder or
    // the lock file cannot be made.
    static std::unique_ptr<InstanceLock> tryAcquire(const std::filesystem::path& folder);
    // The process id the holder wrote; none when it is unreadable.
    static std::optional<pid_t> holder(const std::filesystem::path& folder);
    // Asks the holder to come forward; false when no one listens.
    static bool requestActivation(const std::filesystem::path& folder);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Calls onActivation, on a listening thread of its own, for every request that arrives
    // from now on; replaces an earlier listener.
    void listen(std::function<void()> onActivation);

private:
    struct Listener;
    InstanceLock(std::filesystem::path folder, int descriptor);

    std::filesystem::path folder_;
    int descriptor_ = -1;
    std::unique_ptr<Listener> listener_;
};

}  // namespace platform
