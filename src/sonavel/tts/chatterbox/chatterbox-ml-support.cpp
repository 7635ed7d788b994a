/*
 * Moves tensor data between the models and plain float memory. Outputs are flattened into float
 * vectors after their layout and type are checked; a prefill's key and value tensors are cut into
 * equal slices, one per layer, and stored as half floats in the decoder's state. Seeding checks
 * sizes, names and types before its first write, so a refused seed leaves the state as it was.
 */
#include "sonavel/tts/chatterbox/chatterbox-ml-support.hpp"

#include <fmt/format.h>

#include "platform/ml/float16.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"

namespace sonavel::ChatterboxMLSupport {
namespace {

using platform::MultiArrayDataType;

// A buffer larger than needed is accepted. The reference returned outlives the local handle, so it
// counts on the state to keep the buffer.
platform::MultiArray& halfBuffer(platform::ModelState& state, const std::string& name, std::size_t elements) {
    if (!state.description().contains(name)) throw ChatterboxError::processingFailed(fmt::format("state buffer {} missing", name));
    const auto buffer = state.buffer(name);
    if (buffer->dataType() != MultiArrayDataType::float16)
        throw ChatterboxError::processingFailed(fmt::format("state buffer {} is not float16", name));
    if (buffer->count() < elements)
        throw ChatterboxError::processingFailed(
            fmt::format("state buffer {} holds {} half values, {} needed", name, buffer->count(), elements));
    return *buffer;
}

}  // namespace

std::vector<float> floatBuffer(const platform::MultiArray& array) {
    const auto& strides = array.strides();
    // An array without strides is refused as well; testing for that first keeps back() off an
    // empty list.
    if (strides.empty() || strides.back() != 1)
        throw ChatterboxError::processingFailed(fmt::format("innermost stride [{}] unsupported", fmt::join(strides, ", ")));
    if (array.dataType() != MultiArrayDataType::float16 && array.dataType() != MultiArrayDataType::float32)
        throw ChatterboxError::processingFailed(
            fmt::format("unexpected MLMultiArray dataType {}", static_cast<std::int32_t>(array.dataType())));
    return platform::readFloats(array);
}

void seedState(platform::ModelState& state, const platform::MultiArray& kvK, const platform::MultiArray& kvV,
               std::int64_t layerCount, std::int64_t layerElements) {
    // Dense single-precision tensors are converted straight from their own storage; any other
    // layout or precision is read into floats first. Both are read before anything is written.
    std::vector<float> keyCopy, valueCopy;
    // Yields a pointer and a count, either into the tensor itself or into copy. Both the tensors
    // and the two copies must therefore live until the last write.
    const auto source = [](const platform::MultiArray& array, std::vector<float>& copy) -> std::pair<const float*, std::size_t> {
        if (array.dataType() == MultiArrayDataType::float32 && array.isContiguous()) return {array.data<float>(), array.count()};
        copy = floatBuffer(array);
        return {copy.data(), copy.size()};
    };
    const auto keys = source(kvK, keyCopy);
    const auto values = source(kvV, valueCopy);
    const auto elements = static_cast<std::size_t>(layerElements);
    // With the default sizes a layer has 2 * 16 * 1024 * 64 = 2097152 values, so 30 layers need
    // 62914560 in each tensor.
    const std::size_t needed = static_cast<std::size_t>(layerCount) * elements;
    for (const auto& [name, tensor] : {std::pair{"kv_k", &keys}, std::pair{"kv_v", &values}})
        if (tensor->second < needed)
            throw ChatterboxError::processingFailed(fmt::format("{} holds {} values, {} needed", name, tensor->second, needed));
    // Every buffer is checked before the first is written.
    std::vector<std::pair<platform::MultiArray*, const float*>> writes;
    for (std::int64_t layer = 0; layer < layerCount; ++layer) {
        // Layers lie one after another in the source: layer 1 starts at value 2097152 with the
        // default sizes.
        const std::size_t first = static_cast<std::size_t>(layer) * elements;
        for (const auto& [prefix, tensor] : {std::pair{"kv_k_", &keys}, std::pair{"kv_v_", &values}})
            writes.emplace_back(&halfBuffer(state, fmt::format("{}{}", prefix, layer), elements), tensor->first + first);
    }
    // A bundle's state buffers are padded by default: those are written through their strides.
    for (const auto& [buffer, from] : writes) {
        if (buffer->isContiguous()) {
            // The raw conversion fills consecutive elements, which is right only for a buffer
            // without gaps.
            platform::convertFloatsToFloat16(from, buffer->data<std::uint16_t>(), elements);
        } else {
            platform::writeFloats(*buffer, std::span(from, elements));
        }
    }
}

}  // namespace sonavel::ChatterboxMLSupport
