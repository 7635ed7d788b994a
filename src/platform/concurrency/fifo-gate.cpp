/*
 * Grants the gate by ticket number, one ticket per release.
 */
#include "platform/concurrency/fifo-gate.hpp"

namespace platform {

void FifoGate::acquire() {
    std::unique_lock guard(lock_);
    const std::uint64_t ticket = nextTicket_++;
    turned_.wait(guard, [&] { return serving_ == ticket; });
}

void FifoGate::release() {
    {
        std::lock_guard guard(lock_);
        ++serving_;
    }
    // Wakes every waiter, since only the one whose ticket equals serving_ may go on and notify_one
    // could pick another.
    turned_.notify_all();
}

std::uint64_t FifoGate::queued() const {
    std::lock_guard guard(lock_);
    return nextTicket_ - serving_;
}

}  // namespace platform
