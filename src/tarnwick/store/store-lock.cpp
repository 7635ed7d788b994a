#include <cerrno>
#include <utility>

#include "tarnwick/store/store.hpp"

namespace tarnwick {

std::optional<platform::FileLock> Store::lockChanges(const std::function<void()>& whileWaiting) const {
    const std::filesystem::path file = root_ / lockFileName;
    try {
        auto lock = platform::FileLock::acquire(file, {}, whileWaiting);
        // A deletion killed halfway is finished by the next command that may change the store.
        completeInterruptedDeletions();
        return std::optional<platform::FileLock>(std::move(lock));
    } catch (const std::filesystem::filesystem_error& error) {
        // A store that is not there yet, or that no one can change, has nothing to keep apart;
        // a writer that creates the store takes the lock once it has laid it out.
        const int code = error.code().value();
        if (code == ENOENT || code == EROFS) return std::nullopt;
        if (code == ENOTDIR) refuseRootThatIsNoFolder();
        throw ioError("lock", file, code);
    }
}

}  // namespace tarnwick
