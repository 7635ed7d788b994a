#pragma once
// Small helpers of the synthesisers' tests.

#include <functional>
#include <string>
#include <vector>

namespace sonavel::testing {

// The what() of what call throws, or "succeeded".
std::string failureText(const std::function<void()>& call);
// Runs a Python script of the source tree under Debian's interpreter; fails the test on a
// non-zero exit. Gives standard output.
std::string runPythonScript(const std::string& sourceRelativePath, const std::vector<std::string>& arguments);
// One number per line (or any white space).
std::vector<double> numbersOf(const std::string& text);

}  // namespace sonavel::testing
