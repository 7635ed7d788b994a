#pragma once
// Reading the Chatterbox models' half- and single-precision outputs into dense floats, and
// seeding a stateful decoder's key/value buffers from a prefill's key/value tensors.

#include <cstdint>
#include <vector>

#include "platform/ml/model.hpp"

namespace sonavel::ChatterboxMLSupport {

// The elements in row-major order of the shape, whatever the outer strides. Throws
// ChatterboxError (processingFailed) unless the innermost stride is 1 and the type is
// float16 or float32.
std::vector<float> floatBuffer(const platform::MultiArray& array);

// Writes layer l's layerElements keys and values, as half floats from the buffers' first
// element, into "kv_k_<l>" and "kv_v_<l>". Both tensors are read before anything is written;
// a short tensor, or a buffer that is missing, not float16 or too small, fails with
// ChatterboxError (processingFailed) naming it.
void seedState(platform::ModelState& state, const platform::MultiArray& kvK, const platform::MultiArray& kvV,
               std::int64_t layerCount, std::int64_t layerElements);

}  // namespace sonavel::ChatterboxMLSupport
