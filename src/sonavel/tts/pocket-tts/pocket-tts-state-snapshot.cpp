/*
 * Decides whether a buffer is dense by walking back from the last dimension with a running
 * product: shape {2, 3, 4} needs strides {12, 4, 1}.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-state-snapshot.hpp"

namespace sonavel::PocketTtsStateEngine {

bool isContiguous(std::span<const std::size_t> shape, std::span<const std::size_t> strides) {
    if (shape.size() != strides.size()) return false;
    std::size_t expected = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        if (strides[i] != expected) return false;
        expected *= shape[i];
    }
    return true;
}

}  // namespace sonavel::PocketTtsStateEngine
