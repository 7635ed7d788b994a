/*
 * A detached start finds a program by its bare name and reports failure through the returned
 * optional, empty on success.
 */
#include "platform/process/child-process.hpp"

#include <gtest/gtest.h>

#include "support/fake-program.hpp"

namespace platform {
namespace {

TEST(StartDetached, FindsTheProgramOnThePathAndDoesNotWait) {
    testsupport::FakeProgram program("quillbay-test-opener");
    EXPECT_EQ(startDetached("quillbay-test-opener", {"a b", "$(touch x)", ""}), std::nullopt);
    // The arguments arrive unsplit and unexpanded, the empty one included. The start returns
    // early, so the run has to be waited for.
    EXPECT_EQ(program.waitForRuns(1), (std::vector<std::vector<std::string>>{{"a b", "$(touch x)", ""}}));
    EXPECT_NE(startDetached("quillbay-no-such-program", {}), std::nullopt);
    EXPECT_NE(startDetached("/nonexistent/program", {}), std::nullopt);
}

}  // namespace
}  // namespace platform
