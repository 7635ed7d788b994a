#include "platform/concurrency/operation-gate.hpp"

#include <algorithm>

namespace platform {

void OperationGate::acquire(const CancellationToken& token) {
    std::unique_lock guard(lock_);
    token.throwIfCancelled();
    if (!taken_) {
        taken_ = true;
        return;
    }
    Waiter waiter;
    waiters_.push_back(&waiter);
    handOver_.wait(guard, token.stopToken(), [&] { return waiter.granted; });
    // Granted wins over a cancellation that came at the same time: the gate is ours then.
    if (waiter.granted) return;
    waiters_.remove(&waiter);
    throw CancellationError();
}

void OperationGate::release() {
    std::lock_guard guard(lock_);
    if (waiters_.empty()) {
        taken_ = false;
        return;
    }
    waiters_.front()->granted = true;
    waiters_.pop_front();
    handOver_.notify_all();
}

std::size_t OperationGate::operationCount() const {
    std::lock_guard guard(lock_);
    return (taken_ ? 1 : 0) + waiters_.size();
}

}  // namespace platform
