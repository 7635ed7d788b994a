#pragma once
// A command-line mode run in the test's own process, with what it printed on standard output
// and standard error.

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace testsupport {

struct CapturedRun {
    int status = -1;
    std::string output;
    std::string error;
};

template <class Run>
CapturedRun capturedRun(Run&& run) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    CapturedRun outcome;
    outcome.status = std::forward<Run>(run)();
    outcome.output = testing::internal::GetCapturedStdout();
    outcome.error = testing::internal::GetCapturedStderr();
    return outcome;
}

}  // namespace testsupport
