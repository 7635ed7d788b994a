#include "platform/files/file-lock.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/concurrency/cancellation.hpp"

namespace platform {
namespace {

// Which thread of this process holds each lock file: the descriptor of a second open would
// wait for the first, so a holder that locks again must be recognised here.
struct Holders {
    std::mutex lock;
    std::map<std::string, std::thread::id> byFile;
};

Holders& holders() {
    static Holders instance;
    return instance;
}

std::filesystem::filesystem_error failure(const char* what, const std::filesystem::path& file) {
    return std::filesystem::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& lockFile, std::stop_token stop,
                           const std::function<void()>& whileWaiting) {
    std::string key = std::filesystem::absolute(lockFile).lexically_normal().string();
    {
        std::lock_guard guard(holders().lock);
        const auto found = holders().byFile.find(key);
        if (found != holders().byFile.end() && found->second == std::this_thread::get_id()) return FileLock(-1, {});
    }
    int descriptor = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // flock needs no write access: a lock file already there serves on a read-only mount too.
    if (descriptor < 0 && (errno == EROFS || errno == EACCES)) {
        const int writeError = errno;
        descriptor = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (descriptor < 0 && errno == ENOENT) errno = writeError;
    }
    if (descriptor < 0) throw failure("could not open the lock file", lockFile);
    FileLock lock(descriptor, {});
    // flock cannot be interrupted by a stop request, so the wait polls with a growing pause.
    const CancellationToken cancellation(stop);
    auto pause = std::chrono::milliseconds(2);
    bool waited = false;
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw failure("could not lock", lockFile);
        if (!waited && whileWaiting) whileWaiting();
        waited = true;
        if (!cancellation.sleepFor(pause)) throw CancellationError();
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    std::lock_guard guard(holders().lock);
    holders().byFile[key] = std::this_thread::get_id();
    lock.key_ = std::move(key);
    return lock;
}

FileLock::FileLock(FileLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), key_(std::exchange(other.key_, {})) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        descriptor_ = std::exchange(other.descriptor_, -1);
        key_ = std::exchange(other.key_, {});
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
    if (!key_.empty()) {
        std::lock_guard guard(holders().lock);
        holders().byFile.erase(key_);
        key_.clear();
    }
    // Closing the last descriptor of the open file releases the lock.
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

}  // namespace platform
