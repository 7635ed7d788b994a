#pragma once
// Steps shared by the scripted recogniser models of the tests.

#include <cstdint>
#include <memory>

#include "platform/ml/multi-array.hpp"

namespace testsupport {

// A copy of input with one added to every value: a state or cache that counts its steps.
std::shared_ptr<platform::MultiArray> plusOne(const platform::MultiArray& input);

// The token an encoder step scripts after the last fed one. The step's values are the frame's
// tokens in order (a negative value ends them); past its last token the answer is blank.
std::int32_t nextScriptedToken(const platform::MultiArray& encoderStep, std::int32_t lastFed, std::int64_t blank);

}  // namespace testsupport
