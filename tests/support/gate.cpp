/*
 * Lets one thread hold another at a latch: open_, arrived_ and left_ change only under lock_, each
 * change notifies changed_, and nothing here closes the gate again.
 */
#include "support/gate.hpp"

#include <chrono>

namespace testsupport {

namespace {

std::chrono::duration<double> span(double seconds) { return std::chrono::duration<double>(seconds); }

}  // namespace

void Gate::open() {
    {
        std::lock_guard guard(lock_);
        open_ = true;
    }
    changed_.notify_all();
}

bool Gate::pass(const platform::CancellationToken& token) {
    std::unique_lock guard(lock_);
    ++arrived_;
    changed_.notify_all();
    // Gives the predicate's last value, so an open gate returns true even for an already cancelled
    // token.
    const bool opened = changed_.wait(guard, token.stopToken(), [&] { return open_; });
    ++left_;
    changed_.notify_all();
    return opened;
}

bool Gate::awaitArrival(double seconds) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, span(seconds), [&] { return arrived_ > 0; });
}

bool Gate::awaitEmpty(double seconds) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, span(seconds), [&] { return left_ == arrived_; });
}

}  // namespace testsupport
