/*
 * Forwards the StyleTTS2 tests' calls to the shared synthesis test helpers, binding in one place
 * the path of the Python reference script.
 */
#include "styletts2-support.hpp"

#include "../shared/synthesis-test-support.hpp"

namespace sonavel::styletts2_testing {

std::string runReference(const std::vector<std::string>& arguments) {
    return testing::runPythonScript("tests/sonavel/tts/styletts2/styletts2_reference.py", arguments);
}

std::vector<double> numbersOf(const std::string& text) { return testing::numbersOf(text); }

}  // namespace sonavel::styletts2_testing
