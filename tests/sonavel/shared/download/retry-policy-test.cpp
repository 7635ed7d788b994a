/*
 * Pins down how download failures are classed and how the retry loop acts on that class. Two table
 * tests pass ready-made exceptions to isRetryable and isCancellation. The fixture tests then run
 * withRetry with a fake sleep and an in-memory log sink, so that back-off times and warning texts
 * can be compared exactly without waiting. The last test calls the live sleep with a stop already
 * requested, and expects the same error code that the fake sleep throws, which ties the two
 * together.
 */
#include "sonavel/shared/download/retry-policy.hpp"

#include <system_error>

#include <gtest/gtest.h>

#include "platform/concurrency/cancellation.hpp"

#include "platform/errors/domain-error.hpp"
#include "platform/log/system-log.hpp"
#include "sonavel/shared/download/download-types.hpp"

namespace sonavel {
namespace {

using platform::DomainError;
using platform::URLError;

// Errors travel as exception_ptr so that unrelated exception types can sit in one table column and
// be rethrown unchanged.
std::exception_ptr urlError(URLError::Code code) { return std::make_exception_ptr(URLError(code)); }
// The status sits two levels deep, as the code of a DomainError inside a DownloadFailed. Classing
// it therefore means opening the wrapper and looking at both domain and code.
std::exception_ptr httpFailure(const std::string& domain, long status) {
    return std::make_exception_ptr(
        DownloadError(DownloadError::DownloadFailed{"model.bin", std::make_exception_ptr(DomainError(domain, status))}));
}
// The "HTTP 429" text comes back in the warnings that the back-off test compares word for word, so
// changing it here breaks that test.
std::exception_ptr rateLimited() {
    return std::make_exception_ptr(DownloadError(DownloadError::RateLimited{429, "HTTP 429"}));
}

// The HTTP rows mark the edges of the retryable range: 500, 502 and 599 are retried, 404 and 600
// are not. The domain is compared with case, so 502 under "http" is permanent. Belonging to the
// URL error domain is not enough either, as the row with a plain DomainError shows. A
// RetryAfterHint passed in directly is not retryable, although withRetry does retry the rate limit
// that such a hint wraps.
TEST(RetryPolicyTest, TransientFailuresAreRetryableAndEverythingElseIsNot) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool retryable;
    };
    const Case cases[] = {
        {"timed out", urlError(URLError::Code::timedOut), true},
        {"host not found", urlError(URLError::Code::cannotFindHost), true},
        {"refused", urlError(URLError::Code::cannotConnectToHost), true},
        {"connection lost", urlError(URLError::Code::networkConnectionLost), true},
        {"name service", urlError(URLError::Code::dnsLookupFailed), true},
        {"resource unavailable", urlError(URLError::Code::resourceUnavailable), true},
        {"offline", urlError(URLError::Code::notConnectedToInternet), true},
        {"TLS", urlError(URLError::Code::secureConnectionFailed), true},
        {"cancelled request", urlError(URLError::Code::cancelled), false},
        {"other URL domain code", std::make_exception_ptr(DomainError(std::string(URLError::errorDomain), -1002)), false},
        {"rate limited", rateLimited(), true},
        {"stalled", std::make_exception_ptr(DownloadError(DownloadError::Stalled{"p", 120})), true},
        {"invalid artifact", std::make_exception_ptr(DownloadError(DownloadError::InvalidArtifact{"p", "empty file"})),
         true},
        {"HTTP 502", httpFailure("HTTP", 502), true},
        {"HTTP 500", httpFailure("HTTP", 500), true},
        {"HTTP 599", httpFailure("HTTP", 599), true},
        {"HTTP 404", httpFailure("HTTP", 404), false},
        {"HTTP 600", httpFailure("HTTP", 600), false},
        {"lower-case domain", httpFailure("http", 502), false},
        {"download failed without an error object",
         std::make_exception_ptr(DownloadError(
             DownloadError::DownloadFailed{"p", std::make_exception_ptr(std::runtime_error("disk full"))})),
         false},
        {"not found", std::make_exception_ptr(DownloadError(DownloadError::ModelNotFound{"p"})), false},
        {"HTML", std::make_exception_ptr(DownloadError(DownloadError::HtmlErrorResponse{"p", "<html>"})), false},
        {"offline mode", std::make_exception_ptr(DownloadError(DownloadError::NetworkDisabled{"download(x)"})), false},
        {"missing", std::make_exception_ptr(DownloadError(DownloadError::ModelMissing{"r", {}})), false},
        {"invalid response", std::make_exception_ptr(DownloadError(DownloadError::InvalidResponse{})), false},
        {"hint handed in directly", std::make_exception_ptr(RetryPolicy::RetryAfterHint(rateLimited(), 1)), false},
        {"other", std::make_exception_ptr(std::runtime_error("boom")), false},
        {"runtime cancellation", std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))),
         false},
    };
    for (const auto& c : cases) {
        // The rows share one expectation, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RetryPolicy::isRetryable(c.error), c.retryable);
    }
}

// A cancellation may be wrapped by the layers that report it, and must still be recognised so that
// it is not taken for an ordinary failure. The chain is followed through the underlying error of
// each DomainError: twoDown holds oneDown, which holds the cancelled request.
TEST(RetryPolicyTest, CancellationsAreFoundDownTheChainOfUnderlyingErrors) {
    const auto cancelledRequest = urlError(URLError::Code::cancelled);
    const auto oneDown = std::make_exception_ptr(DomainError("Sonavel.Load", 1, "load failed", cancelledRequest));
    const auto twoDown = std::make_exception_ptr(DomainError("Sonavel.Load", 2, "wrapped again", oneDown));
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool cancellation;
    };
    // The two system_error rows differ only in their code, so the type alone does not decide. The
    // chains without a cancellation show that merely having an underlying error does not count.
    const Case cases[] = {
        {"our cancellation", std::make_exception_ptr(platform::CancellationError()), true},
        {"runtime cancellation", std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))),
         true},
        {"other system error", std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))), false},
        {"cancelled request", cancelledRequest, true},
        {"one level down", oneDown, true},
        {"two levels down", twoDown, true},
        {"user cancelled", std::make_exception_ptr(DomainError("NSCocoaErrorDomain", 3072)), true},
        {"timed out", urlError(URLError::Code::timedOut), false},
        {"chain without a cancellation",
         std::make_exception_ptr(DomainError("A", 1, "", urlError(URLError::Code::timedOut))), false},
        {"chain ending in another kind of error",
         std::make_exception_ptr(DomainError("A", 1, "", std::make_exception_ptr(std::runtime_error("x")))), false},
        {"download error", rateLimited(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RetryPolicy::isCancellation(c.error), c.cancellation);
    }
}

// Records the waits and the warnings of withRetry; nothing really sleeps.
class WithRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log sink is process-wide. The replaced one is kept so that TearDown can put it back;
        // otherwise later tests would go on logging into this fixture's memory.
        previous_ = platform::replaceSystemLogSink(sink_);
        AppLogger::setMirrorsToConsole(false);
        effects_.sleep = [this](std::chrono::nanoseconds duration, std::stop_token stop) {
            // The wait is recorded before the stop is looked at, so a wait that gets cancelled
            // still appears in waits_.
            waits_.push_back(duration);
            // Throws the same error code as the live sleep does when stopped, so withRetry meets a
            // realistic cancellation.
            if (stop.stop_requested()) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
        };
    }
    void TearDown() override {
        platform::replaceSystemLogSink(previous_);
        AppLogger::setMirrorsToConsole(true);
    }
    // Returns the message of each record without filtering by level. Any additional log line
    // written during withRetry would therefore upset the counts checked below.
    std::vector<std::string> warnings() const {
        std::vector<std::string> messages;
        for (const auto& record : sink_->records()) messages.push_back(record.message);
        return messages;
    }

    // Shared because the log system holds the sink too while a test runs. GoogleTest builds a new
    // fixture for each test, so the sink and waits_ start empty, but loops inside one test must
    // clear them themselves.
    std::shared_ptr<platform::MemoryLogSink> sink_ = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<platform::SystemLogSink> previous_;
    AppLogger logger_{"DownloadUtils"};
    RetryPolicy::Effects effects_;
    std::vector<std::chrono::nanoseconds> waits_;
};

using std::chrono::milliseconds;
using std::chrono::seconds;

// The wait is the larger of the doubling back-off and the hint, with a long hint cut to 30 s. With
// a hint of 3 s, the back-offs of 1, 2 and 4 s become 3, 3 and 4 s. The server is named only when
// its hint is strictly larger: a hint of 2 s is credited against the back-off of 1 s, but not
// against the equal one of 2 s.
TEST_F(WithRetryTest, BacksOffByDoublingOrByTheServersHintCappedAtThirtySeconds) {
    struct Case {
        const char* name;
        std::optional<double> hint;  // given with every failure
        std::vector<std::chrono::nanoseconds> waits;
        std::vector<std::string> endings;  // of the three warnings
    };
    const std::string server = " (server Retry-After).";
    const Case cases[] = {
        {"no hint", std::nullopt, {seconds(1), seconds(2), seconds(4)}, {"1.0s.", "2.0s.", "4.0s."}},
        {"short hint", 0.2, {seconds(1), seconds(2), seconds(4)}, {"1.0s.", "2.0s.", "4.0s."}},
        {"hint of 3 s", 3.0, {seconds(3), seconds(3), seconds(4)}, {"3.0s" + server, "3.0s" + server, "4.0s."}},
        {"hint equal to the second back-off", 2.0, {seconds(2), seconds(2), seconds(4)},
         {"2.0s" + server, "2.0s.", "4.0s."}},
        {"hint of 120 s", 120.0, {seconds(30), seconds(30), seconds(30)},
         {"30.0s" + server, "30.0s" + server, "30.0s" + server}},
        {"hint of 2.5 s", 2.5, {milliseconds(2500), milliseconds(2500), seconds(4)},
         {"2.5s" + server, "2.5s" + server, "4.0s."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so what the previous row left behind has to go first.
        waits_.clear();
        sink_->clear();
        int runs = 0;
        try {
            RetryPolicy::withRetry(
                "Encoder.mlmodelc/weights/weight.bin", 4, 1.0, logger_,
                [&](int attempt) -> int {
                    // Attempts are numbered from 1, and runs is raised before the comparison to
                    // match.
                    EXPECT_EQ(attempt, ++runs);
                    // The hint wraps the real failure, which is the error that must come out at
                    // the end and be described in the warnings.
                    if (c.hint) throw RetryPolicy::RetryAfterHint(rateLimited(), *c.hint);
                    std::rethrow_exception(rateLimited());
                },
                {}, effects_);
            // Running out of attempts has to throw. ADD_FAILURE records the miss without leaving
            // the test, so the remaining rows still run.
            ADD_FAILURE() << "no error";
        } catch (const DownloadError& error) {  // the last failure, never the hint
            EXPECT_EQ(error.errorCase(), DownloadError::Case::rateLimited);
        }
        // Four runs go with three waits and three warnings, because nothing is waited for after
        // the last failure.
        EXPECT_EQ(runs, 4);
        EXPECT_EQ(waits_, c.waits);
        auto messages = warnings();
        // Fatal on a mismatch, since the loop below indexes three messages.
        ASSERT_EQ(messages.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            // The number in the warning is that of the attempt that just failed, hence i + 1.
            EXPECT_EQ(messages[i], "Download attempt " + std::to_string(i + 1) +
                                       " for Encoder.mlmodelc/weights/weight.bin failed: Hugging Face rate limit "
                                       "encountered: HTTP 429. Retrying in " + c.endings[i]);
        }
    }
}

TEST_F(WithRetryTest, StopsAtTheFirstValuePermanentErrorLastAttemptOrCancellation) {
    int runs = 0;
    // Attempts 1 and 2 time out and attempt 3 returns, so the value passes through after waits of
    // 1 s and 2 s, and the fourth attempt is not used.
    EXPECT_EQ(RetryPolicy::withRetry(
                  "listing", 4, 1.0, logger_,
                  [&](int attempt) {
                      ++runs;
                      if (attempt < 3) std::rethrow_exception(urlError(URLError::Code::timedOut));
                      return std::string("tree");
                  },
                  {}, effects_),
              "tree");
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2)}));

    struct Case {
        const char* name;
        int maxAttempts;
        std::exception_ptr failure;
        bool stopped;
        int runs;
    };
    // Each row ends after one run, for different reasons. Asking for 0 attempts still runs the
    // operation once.
    const Case cases[] = {
        {"permanent", 4, httpFailure("HTTP", 404), false, 1},
        {"cancelled request", 4, urlError(URLError::Code::cancelled), false, 1},
        {"single attempt", 1, urlError(URLError::Code::timedOut), false, 1},
        {"no attempts asked for", 0, urlError(URLError::Code::timedOut), false, 1},
        {"stopped while waiting", 4, urlError(URLError::Code::timedOut), true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink_->clear();
        std::stop_source stop;
        // The stop is requested before the call, yet the operation runs once: the request takes
        // effect in the wait after the first failure.
        if (c.stopped) stop.request_stop();
        int attempts = 0;
        try {
            RetryPolicy::withRetry(
                "file", c.maxAttempts, 1.0, logger_,
                [&](int) -> int {
                    ++attempts;
                    std::rethrow_exception(c.failure);
                },
                stop.get_token(), effects_);
            ADD_FAILURE() << "no error";
        } catch (...) {
            auto thrown = std::current_exception();
            if (c.stopped) {
                // The cancellation replaces the timeout that led to the wait. One warning exists
                // because it is logged before the sleep that throws.
                EXPECT_TRUE(RetryPolicy::isCancellation(thrown));
                EXPECT_EQ(warnings().size(), 1u);
            } else {
                // The rows fail with different exception types, so the descriptions are compared
                // to show that the original error came through.
                EXPECT_EQ(platform::errorDescription(thrown), platform::errorDescription(c.failure));
                // A warning announces a coming retry, so a failure that ends the loop at once logs
                // none.
                EXPECT_TRUE(warnings().empty());
            }
        }
        EXPECT_EQ(attempts, c.runs);
    }
}

TEST(RetryPolicyLiveSleepTest, EndsEarlyWhenStopped) {
    std::stop_source stop;
    stop.request_stop();
    auto live = RetryPolicy::Effects::live();
    try {
        // An hour is far longer than a test may take, so a sleep that ignored the stop would be
        // plain to see.
        live.sleep(std::chrono::hours(1), stop.get_token());
        FAIL() << "slept through a stop";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::operation_canceled);
    }
}

}  // namespace
}  // namespace sonavel
