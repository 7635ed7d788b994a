/*
 * Keeps both ends of one channel while a session is open, and drops them when it ends so that the
 * next request makes a new channel. One mutex covers the sends as well as the state, so values
 * enter the channel in the order the calls obtain it.
 */
#include "sonavel/shared/progress-emitter.hpp"

#include <algorithm>

namespace sonavel {

ProgressEmitter::Stream ProgressEmitter::ensureSession() {
    std::lock_guard guard(lock_);
    if (streamStorage_) return *streamStorage_;
    auto [sender, receiver] = platform::makeChannel<double>();
    continuation_ = sender;
    streamStorage_ = receiver;
    isActive_ = true;
    // Sent before the lock is released, so no report can precede the opening 0.0.
    sender.send(0.0);
    return receiver;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard guard(lock_);
    if (isActive_ && continuation_) continuation_->send(std::min(std::max(progress, 0.0), 1.0));
}

void ProgressEmitter::finishSession() {
    std::lock_guard guard(lock_);
    // A second finish, or one after a failure, sends nothing.
    if (!isActive_) return;
    if (continuation_) {
        continuation_->send(1.0);
        continuation_->finish();
    }
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr failure) {
    std::lock_guard guard(lock_);
    if (continuation_) continuation_->fail(std::move(failure));
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

}  // namespace sonavel
