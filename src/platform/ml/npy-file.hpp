#pragma once
// numpy's .npy files (format versions 1 to 3, little-endian, C order): arrays read into and
// written from MultiArrays, so that a prediction's inputs and values can be exchanged with
// numpy for comparison.

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "platform/ml/multi-array.hpp"

namespace platform {

class NpyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Floating arrays keep their type (float16, float32, float64); bool and integer arrays
// become int32 (an int64 or uint32 value outside int32's range is an error). A rank-0
// array becomes shape [1]. Throws NpyError for a file that is not one of these.
std::shared_ptr<MultiArray> readNpy(const std::filesystem::path& file);

// The elements in row-major order under the array's own type. Throws NpyError when the
// file cannot be written.
void writeNpy(const std::filesystem::path& file, const MultiArray& array);

}  // namespace platform
