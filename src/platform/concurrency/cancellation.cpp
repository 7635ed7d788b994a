#include "platform/concurrency/cancellation.hpp"

#include <condition_variable>
#include <mutex>

namespace platform {

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

void CancellationToken::throwIfCancelled() const {
    if (isCancelled()) throw CancellationError();
}

bool CancellationToken::sleepFor(std::chrono::nanoseconds duration) const {
    auto now = std::chrono::steady_clock::now();
    // A deadline past the clock's range would overflow; such a sleep only ends by cancellation.
    auto headroom = std::chrono::steady_clock::time_point::max() - now;
    auto deadline = duration < headroom ? now + duration : std::chrono::steady_clock::time_point::max();
    std::mutex lock;
    std::condition_variable_any wakeup;
    std::unique_lock guard(lock);
    // Nothing notifies but cancellation, which the stop token delivers itself.
    wakeup.wait_until(guard, token_, deadline, [] { return false; });
    return !token_.stop_requested();
}

}  // namespace platform
