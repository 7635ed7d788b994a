#include "platform/concurrency/cancellation.hpp"

#include <future>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Cancellation, CapturedFailuresAreToldApart) {
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(CancellationError())));
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::runtime_error("model failed"))));
    // The same error code raised as a plain system_error is not our cancellation.
    EXPECT_FALSE(isCancellation(
        std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled)))));
    EXPECT_FALSE(isCancellation(nullptr));

    // The way tasks hand failures back: through a future's shared state.
    CancellationSource source;
    source.cancel();
    auto task = std::async(std::launch::async, [token = source.token()] { token.throwIfCancelled(); });
    try {
        task.get();
        FAIL() << "a cancelled token must throw";
    } catch (...) {
        EXPECT_TRUE(isCancellation(std::current_exception()));
    }
}

}  // namespace
}  // namespace platform
