/*
 * Sorts failures into those worth another attempt, cancellations and the rest, and carries out the
 * wait between attempts. The classifiers rethrow the stored exception and let the catch clauses
 * pick its type. withRetry() calls awaitNextAttempt() from its catch block: a normal return means
 * that the next attempt may start, and a throw ends the loop, be it with the failure or with a
 * cancellation of the wait.
 */
#include "sonavel/shared/download/retry-policy.hpp"

#include "platform/concurrency/cancellation.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/errors/domain-error.hpp"
#include "sonavel/shared/download/download-types.hpp"

namespace sonavel::RetryPolicy {
namespace {

using platform::DomainError;
using platform::URLError;

bool isRetryableURLCode(URLError::Code code) {
    switch (code) {
        case URLError::Code::timedOut:
        case URLError::Code::cannotFindHost:
        case URLError::Code::cannotConnectToHost:
        case URLError::Code::networkConnectionLost:
        case URLError::Code::dnsLookupFailed:
        case URLError::Code::resourceUnavailable:
        case URLError::Code::notConnectedToInternet:
        case URLError::Code::secureConnectionFailed: return true;
        case URLError::Code::cancelled: return false;
    }
    return false;
}

// Judges the wrapped error alone, without following its own chain: an HTTP 503 counts, a 404 does
// not. Null is turned away first, as rethrowing a null pointer is undefined.
bool isServerFailure(const std::exception_ptr& underlying) {
    if (!underlying) return false;
    try {
        std::rethrow_exception(underlying);
    } catch (const DomainError& error) {
        return error.domain() == "HTTP" && error.code() >= 500 && error.code() <= 599;
    } catch (...) {
        return false;
    }
}

bool isRetryableDownloadError(const DownloadError& error) {
    switch (error.errorCase()) {
        case DownloadError::Case::rateLimited:
        case DownloadError::Case::stalled:
        case DownloadError::Case::invalidArtifact: return true;
        // A failed download says too little by itself, so the error it wraps decides.
        case DownloadError::Case::downloadFailed:
            return isServerFailure(std::get<DownloadError::DownloadFailed>(error.payload()).underlying);
        default: return false;
    }
}

// Domain and code have to match together, since the same number can mean something else in another
// domain.
bool isCancelledDomainError(const DomainError& error) {
    return (error.domain() == URLError::errorDomain && error.code() == static_cast<long>(URLError::Code::cancelled)) ||
           (error.domain() == "NSCocoaErrorDomain" && error.code() == 3072);
}

}  // namespace

bool isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const URLError& urlError) {
        // Our URL errors carry only the codes listed in URLError::Code.
        return isRetryableURLCode(urlError.urlCode());
    } catch (const DownloadError& downloadError) {
        return isRetryableDownloadError(downloadError);
    } catch (...) {
        return false;
    }
}

bool isCancellation(const std::exception_ptr& error) {
    // Errors never change after they are made, so the chain of underlying errors ends.
    bool first = true;
    // A system_error counts only as the outermost error, while a cancelled DomainError counts at
    // any depth. An operation_canceled wrapped in a DomainError therefore gives false.
    for (std::exception_ptr current = error; current; first = false) {
        std::exception_ptr next;
        try {
            std::rethrow_exception(current);
        } catch (const std::system_error& systemError) {
            return first && systemError.code() == std::errc::operation_canceled;
        } catch (const DomainError& domainError) {
            if (isCancelledDomainError(domainError)) return true;
            next = domainError.underlying();
        } catch (...) {
            return false;
        }
        current = next;
    }
    return false;
}

Effects Effects::live() {
    return Effects{
        .sleep =
            [](std::chrono::nanoseconds duration, std::stop_token stop) {
                // Nothing ever notifies this condition: the wait ends when the time is up or when
                // stop is requested. The predicate that stays false sends spurious wake-ups back
                // to waiting.
                std::mutex lock;
                std::condition_variable_any wake;
                std::unique_lock guard(lock);
                wake.wait_for(guard, stop, duration, [] { return false; });
                // wait_for() returns false in both cases, so the token itself tells them apart.
                if (stop.stop_requested()) throw platform::CancellationError();
            },
    };
}

void awaitNextAttempt(std::exception_ptr failure, int attempt, int maxAttempts, double minBackoff,
                      std::string_view label, const AppLogger& logger, std::stop_token stop, const Effects& effects) {
    std::exception_ptr underlying = failure;
    std::optional<double> hint;
    try {
        std::rethrow_exception(failure);
    } catch (const RetryAfterHint& wrapped) {
        underlying = wrapped.underlying();
        hint = wrapped.retryAfter();
    } catch (...) {
    }
    // With maxAttempts 3 the third failure is thrown; with 0, already the first.
    if (attempt >= std::max(maxAttempts, 1) || !isRetryable(underlying)) std::rethrow_exception(underlying);

    // With minBackoff 2 the waits are 2, 4 and 8 seconds. A hint of 5 raises the first two to 5
    // and leaves the third at 8; a hint of 120 is cut to 30.
    const double backoff = minBackoff * std::pow(2.0, attempt - 1);
    const double hintWait = hint ? std::min(*hint, maximumRetryAfter) : 0;
    // Written so that a NaN hint, for which the comparison is false, falls back to the back-off.
    const double delay = backoff <= hintWait ? hintWait : backoff;
    logger.warning(fmt::format("Download attempt {} for {} failed: {}. Retrying in {:.1f}s{}.", attempt, label,
                               platform::errorDescription(underlying), delay,
                               backoff < hintWait ? " (server Retry-After)" : ""));
    effects.sleep(std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(delay, 0.0) * 1e9)), stop);
}

}  // namespace sonavel::RetryPolicy
