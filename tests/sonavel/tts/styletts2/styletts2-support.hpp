#pragma once
// Shared by the StyleTTS2 tests: the Python reference beside them and its output as numbers.

#include <string>
#include <vector>

namespace sonavel::styletts2_testing {

// Runs styletts2_reference.py with the arguments; fails the test on a non-zero exit.
std::string runReference(const std::vector<std::string>& arguments);
// One number per line.
std::vector<double> numbersOf(const std::string& text);

}  // namespace sonavel::styletts2_testing
