#pragma once
// What to do with a failed network step: whether it is a transient fault worth another
// attempt, whether it is a cancellation that must end the work at once and leave every
// cache alone, and a loop that retries with doubling back-off or the server's hint.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "sonavel/shared/app-logger.hpp"

namespace sonavel::RetryPolicy {

// How an attempt passes a server's requested delay (Retry-After) to withRetry. It never
// leaves the loop: giving up throws the underlying error.
class RetryAfterHint : public std::exception {
public:
    RetryAfterHint(std::exception_ptr underlying, double retryAfter)
        : underlying_(std::move(underlying)), retryAfter_(retryAfter) {}
    const std::exception_ptr& underlying() const { return underlying_; }
    double retryAfter() const { return retryAfter_; }  // seconds
    const char* what() const noexcept override { return "a failed attempt with the server's retry hint"; }

private:
    std::exception_ptr underlying_;
    double retryAfter_;
};

// Transient: the listed transport failures (URLError), rate limits, stalls, invalid
// artifacts and HTTP 5xx download failures. Everything else is permanent.
bool isRetryable(const std::exception_ptr& error);

// Our cancellation (platform::CancellationError, a system_error of operation_canceled), a
// cancelled request, or a user cancellation anywhere down the chain of underlying errors.
bool isCancellation(const std::exception_ptr& error);

// The longest wait a server's hint can ask for, in seconds.
inline constexpr double maximumRetryAfter = 30;

struct Effects {
    // Waits, and throws the runtime's cancellation when stop is requested first.
    std::function<void(std::chrono::nanoseconds duration, std::stop_token stop)> sleep;

    static Effects live();
};

// After the failure of attempt (1-based): throws the error when it is the last attempt or
// not retryable; otherwise logs the warning and waits out the back-off.
void awaitNextAttempt(std::exception_ptr failure, int attempt, int maxAttempts, double minBackoff,
                      std::string_view label, const AppLogger& logger, std::stop_token stop, const Effects& effects);

// Runs operation(attempt) up to maxAttempts times (fewer than 1 counts as 1), waiting
// minBackoff x 2^(attempt-1) seconds after a retryable failure, or the server's hint when
// that is longer (at most maximumRetryAfter). Gives the first value, or throws the last
// error (unwrapped from its hint) or the sleep's cancellation.
template <typename Operation>
auto withRetry(std::string_view label, int maxAttempts, double minBackoff, const AppLogger& logger, Operation operation,
               std::stop_token stop = {}, const Effects& effects = Effects::live()) -> decltype(operation(1)) {
    for (int attempt = 1;; ++attempt) {
        try {
            return operation(attempt);
        } catch (...) {
            awaitNextAttempt(std::current_exception(), attempt, maxAttempts, minBackoff, label, logger, stop, effects);
        }
    }
}

}  // namespace sonavel::RetryPolicy
