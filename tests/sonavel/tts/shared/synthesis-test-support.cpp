/*
 * Turns a call, a script run or a printed text into a plain value that a test can compare.
 */
#include "synthesis-test-support.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel::testing {

// Catches only what derives from std::exception; anything else passes through to the caller.
std::string failureText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "succeeded";
}

std::string runPythonScript(const std::string& sourceRelativePath, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{testsupport::systemPython(), (testsupport::sourceDirectory() / sourceRelativePath).string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = testsupport::runCommand(argv);
    // Non-fatal: the output is still returned after a failed run.
    EXPECT_EQ(result.status, 0) << result.error;
    return result.output;
}

// Reading stops at the first word that is no number, so "1 2 x 3" gives {1, 2}.
std::vector<double> numbersOf(const std::string& text) {
    std::vector<double> numbers;
    std::istringstream lines(text);
    for (double value; lines >> value;) numbers.push_back(value);
    return numbers;
}

}  // namespace sonavel::testing
