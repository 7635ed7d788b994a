/*
 * Folds signals into one flag that a single wait takes and clears, under one lock.
 */
#include "platform/concurrency/latest-signal.hpp"

namespace platform {

void LatestSignal::signal() {
    {
        std::lock_guard guard(lock_);
        if (finished_) return;
        pending_ = true;
    }
    changed_.notify_all();
}

void LatestSignal::finish() {
    {
        std::lock_guard guard(lock_);
        finished_ = true;
    }
    changed_.notify_all();
}

bool LatestSignal::wait(std::stop_token stop) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, stop, [&] { return pending_ || finished_; });
    // Tested before the end or a stop: signal, then finish, gives true once and false from then
    // on.
    if (!pending_) return false;
    pending_ = false;
    return true;
}

bool LatestSignal::isFinished() const {
    std::lock_guard guard(lock_);
    return finished_;
}

}  // namespace platform
