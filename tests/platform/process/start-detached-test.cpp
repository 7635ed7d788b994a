#include "platform/process/child-process.hpp"

#include <gtest/gtest.h>

#include "support/fake-program.hpp"

namespace platform {
namespace {

TEST(StartDetached, FindsTheProgramOnThePathAndDoesNotWait) {
    testsupport::FakeProgram program("quillbay-test-opener");
    EXPECT_TRUE(startDetached("quillbay-test-opener", {"a b", "$(touch x)", ""}));
    EXPECT_EQ(program.waitForRuns(1), (std::vector<std::vector<std::string>>{{"a b", "$(touch x)", ""}}));
    EXPECT_FALSE(startDetached("quillbay-no-such-program", {}));
    EXPECT_FALSE(startDetached("/nonexistent/program", {}));
}

}  // namespace
}  // namespace platform
