#pragma once
// Cancellation passed down explicitly: a token over std::stop_token that waits,
// sleeps and checks, and the source that cancels it.

#include <chrono>
#include <exception>
#include <stop_token>
#include <system_error>

namespace platform {

// Thrown where cancelled work stops by failing.
// It is the std::system_error of std::errc::operation_canceled, so code that classifies
// failures by error code (retries, cache recovery) recognises it as cancellation.
class CancellationError : public std::system_error {
public:
    CancellationError() : std::system_error(std::make_error_code(std::errc::operation_canceled)) {}
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

// Whether a captured failure is the cancellation above, for code that holds failures as
// exception_ptr (task results, stream errors).
bool isCancellation(const std::exception_ptr& error);

class CancellationToken {
public:
    // A token that is never cancelled.
    CancellationToken() = default;
    explicit CancellationToken(std::stop_token token) : token_(std::move(token)) {}

    bool isCancelled() const { return token_.stop_requested(); }
    void throwIfCancelled() const;
    // Sleeps for duration unless cancelled first; false when cancellation cut it short.
    bool sleepFor(std::chrono::nanoseconds duration) const;
    const std::stop_token& stopToken() const { return token_; }

private:
    std::stop_token token_;
};

class CancellationSource {
public:
    CancellationToken token() const { return CancellationToken(source_.get_token()); }
    void cancel() { source_.request_stop(); }
    bool isCancelled() const { return source_.stop_requested(); }

private:
    std::stop_source source_;
};

}  // namespace platform
