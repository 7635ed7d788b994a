/*
 * Computes predictable model steps without keeping anything between calls: the position in a
 * script is found again from the last token each time.
 */
#include "support/scripted-steps.hpp"

#include <cstddef>
#include <vector>

#include "platform/ml/multi-array-values.hpp"

namespace testsupport {

std::shared_ptr<platform::MultiArray> plusOne(const platform::MultiArray& input) {
    auto values = platform::readFloats(input);
    for (auto& value : values) value += 1;
    auto array = platform::MultiArray::make(input.shape(), input.dataType());
    platform::writeFloats(*array, values);
    return array;
}

std::int32_t nextScriptedToken(const platform::MultiArray& encoderStep, std::int32_t lastFed, std::int64_t blank) {
    auto script = platform::readFloats(encoderStep);
    std::size_t position = 0;
    for (std::size_t i = 0; i < script.size(); ++i) {
        // The last match wins: for {5, 7, 5, 9} and lastFed 5 the position is 3 and the answer 9.
        // Without a match the first token is next.
        if (static_cast<std::int32_t>(script[i]) == lastFed) position = i + 1;
    }
    if (position >= script.size() || script[position] < 0) return static_cast<std::int32_t>(blank);
    return static_cast<std::int32_t>(script[position]);
}

}  // namespace testsupport
