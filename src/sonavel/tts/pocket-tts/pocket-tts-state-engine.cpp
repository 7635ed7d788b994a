/*
 * Runs the prefill and generate models over one shared state object and tracks in position_ where
 * the next row goes. A caller sets the state with reset or resetToZero, prefills the conditioning,
 * then asks for frames one by one; each step relies on the cache left by the one before. Snapshots
 * hold the raw 16-bit patterns of the key and value buffers plus the position, so restoring one
 * needs no number conversion. Float voice caches are converted to that form by fp16Snapshot.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-state-engine.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/ml/float16.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-kv-cache.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

std::string keyName(std::int64_t layer) { return fmt::format("k_cache{}", layer); }
std::string valueName(std::int64_t layer) { return fmt::format("v_cache{}", layer); }

// Guards the raw copies below: they treat elements as 16-bit words and trust the count, so another
// type or size has to throw before any memory is touched.
void validateBuffer(const MultiArray& array, const std::string& name, std::size_t expectedCount) {
    if (array.dataType() != MultiArrayDataType::float16) throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
    if (array.count() != expectedCount)
        throw PocketTtsStateEngine::StateError::stateBufferMismatch(name, static_cast<std::int64_t>(expectedCount),
                                                                    static_cast<std::int64_t>(array.count()));
}

// Visits the element offsets of a four-dimensional buffer in row-major order.
template <typename Visit>
void walk(const MultiArray& array, const std::string& name, Visit visit) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    // Only buffers with padding or unusual strides get here, and of those only four-dimensional
    // ones are supported. Strides count elements, not bytes: for shape {1, 2, 2, 3} and strides
    // {16, 8, 4, 1}, index 3 lies at offset 4 and index 6 at offset 8.
    if (shape.size() != 4 || strides.size() != 4) throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
    std::size_t index = 0;
    for (std::size_t i0 = 0; i0 < shape[0]; ++i0)
        for (std::size_t i1 = 0; i1 < shape[1]; ++i1)
            for (std::size_t i2 = 0; i2 < shape[2]; ++i2)
                for (std::size_t i3 = 0; i3 < shape[3]; ++i3)
                    visit(index++, i0 * strides[0] + i1 * strides[1] + i2 * strides[2] + i3 * strides[3]);
}

std::shared_ptr<MultiArray> denseFloats(MultiArray::Shape shape, std::span<const float> values) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float32, true, platform::MultiArrayLayout::dense);
    // The smaller of the two sizes bounds the copy: surplus values are dropped, and a short span
    // fills only the front of the array.
    std::memcpy(array->data<float>(), values.data(), std::min(values.size(), array->count()) * sizeof(float));
    return array;
}

}  // namespace

PocketTtsStateEngine::StateError::StateError(Case errorCase, std::string name, std::int64_t expected, std::int64_t actual)
    : case_(errorCase), name_(std::move(name)), expected_(expected), actual_(actual) {
    // Uses the members because the name parameter has already been moved from. The text is built
    // here once and kept in what_.
    switch (case_) {
        case Case::stateBufferMismatch: what_ = fmt::format("state buffer {} holds {} elements, not {}", name_, actual_, expected_); break;
        case Case::unsupportedStateLayout: what_ = fmt::format("state buffer {} is not a half-precision buffer the engine can copy", name_); break;
        case Case::missingOutput: what_ = fmt::format("generate gave no {} output", name_); break;
    }
}
PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::stateBufferMismatch(std::string name, std::int64_t expected,
                                                                                       std::int64_t actual) {
    return {Case::stateBufferMismatch, std::move(name), expected, actual};
}
PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::unsupportedStateLayout(std::string name) {
    return {Case::unsupportedStateLayout, std::move(name), 0, 0};
}
PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::missingOutput(std::string name) {
    return {Case::missingOutput, std::move(name), 0, 0};
}

// The state is made by the generate model but is handed to the prefill model too; this is how the
// conditioning written by prefill becomes visible to generateFrame.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, std::int64_t layers, const PocketTtsCacheGeometry& geometry)
    : models_(std::move(models)), state_(models_.generate.makeState()), layers_(layers), geometry_(geometry) {}

// Elements in one layer's key buffer, or equally its value buffer: 512 positions, 16 heads and a
// headDim of 64 give 524288. resetToZero relies on this matching the model's real buffers, since a
// different count throws.
std::size_t PocketTtsStateEngine::bufferCount() const {
    return static_cast<std::size_t>(geometry_.positions * geometry_.heads * geometry_.headDim);
}

// Works from the last dimension outwards, multiplying up the stride a packed array would have.
// Shape {1, 2, 3} with strides {6, 3, 1} passes; {8, 4, 1} fails at the 4, where 3 is expected. A
// dimension of size 1 with an odd stride also fails, which costs only the slower
// element-by-element copy.
bool PocketTtsStateEngine::isContiguous(std::span<const std::size_t> shape, std::span<const std::size_t> strides) {
    if (shape.size() != strides.size()) return false;
    std::size_t expected = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        if (strides[i] != expected) return false;
        expected *= shape[i];
    }
    return true;
}

void PocketTtsStateEngine::writeStateBuffer(std::span<const std::uint16_t> values, const std::string& name) {
    const auto buffer = state_->buffer(name);
    validateBuffer(*buffer, name, values.size());
    auto* storage = buffer->data<std::uint16_t>();
    if (!storage) return;
    if (isContiguous(buffer->shape(), buffer->strides())) {
        std::memcpy(storage, values.data(), values.size() * sizeof(std::uint16_t));
        return;
    }
    // Values are always packed in row-major order, whatever the buffer's strides; readStateBuffer
    // uses the same order, so a captured snapshot can be written back.
    walk(*buffer, name, [&](std::size_t index, std::size_t offset) { storage[offset] = values[index]; });
}

std::vector<std::uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) const {
    const auto buffer = state_->buffer(name);
    // The buffer's own count is passed as the expected one, so only the element type is really
    // tested here.
    validateBuffer(*buffer, name, buffer->count());
    std::vector<std::uint16_t> values(buffer->count(), 0);
    const auto* storage = buffer->data<std::uint16_t>();
    if (!storage) return values;
    if (isContiguous(buffer->shape(), buffer->strides())) {
        std::memcpy(values.data(), storage, values.size() * sizeof(std::uint16_t));
    } else {
        walk(*buffer, name, [&](std::size_t index, std::size_t offset) { values[index] = storage[offset]; });
    }
    return values;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    // Checked before the first write, so a snapshot with too few layers leaves the state
    // untouched. Surplus layers are ignored.
    if (snapshot.kBuffers.size() < static_cast<std::size_t>(layers_) || snapshot.vBuffers.size() < static_cast<std::size_t>(layers_))
        throw PocketTTSError::processingFailed(fmt::format("PocketTTS state snapshot holds {} layers, the model {}",
                                                           std::min(snapshot.kBuffers.size(), snapshot.vBuffers.size()), layers_));
    for (std::int64_t layer = 0; layer < layers_; ++layer) {
        writeStateBuffer(snapshot.kBuffers[static_cast<std::size_t>(layer)], keyName(layer));
        writeStateBuffer(snapshot.vBuffers[static_cast<std::size_t>(layer)], valueName(layer));
    }
    // The position must match the buffers just written, because the next prefill or frame
    // continues from it.
    position_ = snapshot.position;
}

void PocketTtsStateEngine::resetToZero() {
    const std::vector<std::uint16_t> zeros(bufferCount(), 0);
    for (std::int64_t layer = 0; layer < layers_; ++layer) {
        writeStateBuffer(zeros, keyName(layer));
        writeStateBuffer(zeros, valueName(layer));
    }
    position_ = 0;
}

// Copies the buffers out, so later predictions on the state do not change the snapshot.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() const {
    Fp16Snapshot snapshot;
    for (std::int64_t layer = 0; layer < layers_; ++layer) {
        snapshot.kBuffers.push_back(readStateBuffer(keyName(layer)));
        snapshot.vBuffers.push_back(readStateBuffer(valueName(layer)));
    }
    snapshot.position = position_;
    return snapshot;
}

void PocketTtsStateEngine::prefill(std::span<const float> flatConditioning, std::int64_t tokenCount) {
    if (tokenCount < 1) return;
    // Checks the whole token count before the first block runs, so conditioning that does not fit
    // is refused before the cache is changed.
    PocketTtsSynthesizer::validateKVCacheCapacity(static_cast<std::int64_t>(position_), tokenCount, geometry_.positions);
    const auto width = static_cast<std::size_t>(geometry_.embeddingDim);
    constexpr auto blockRows = static_cast<std::size_t>(PocketTtsConstants::condPrefillMaxTokens);
    // The model takes blocks of a fixed number of rows. If blockRows were 50, 120 tokens would go
    // in as 50, 50 and 20, with valid_len telling the model how many rows count.
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(tokenCount);) {
        const std::size_t rows = std::min(static_cast<std::size_t>(tokenCount) - offset, blockRows);
        // Clamped because a subspan starting past the end is undefined behaviour; conditioning
        // shorter than tokenCount rows gives a short or empty span instead.
        const std::size_t start = std::min(offset * width, flatConditioning.size());
        const auto available = flatConditioning.subspan(start, std::min(flatConditioning.size() - start, rows * width));
        const std::vector<float> validLength = {static_cast<float>(rows)}, position = {position_};
        const auto outputs = models_.prefill.prediction(platform::DictionaryFeatureProvider({
                                                            {"conditioning", denseFloats({1, blockRows, width}, available)},
                                                            {"valid_len", denseFloats({1}, validLength)},
                                                            {"position", denseFloats({1}, position)},
                                                        }),
                                                        *state_);
        // The model's own new position is preferred when it reports one; otherwise the position
        // advances by the rows just fed.
        if (const auto next = outputs.featureValue("new_position")) {
            position_ = static_cast<float>(next->value(0));
        } else {
            position_ += static_cast<float>(rows);
        }
        offset += rows;
    }
}

// Produces one latent and takes up one cache position. The end-of-speech value is returned as the
// model gave it; the caller applies the threshold.
PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(std::span<const float> sequence, std::span<const float> noise) {
    PocketTtsSynthesizer::validateKVCacheCapacity(static_cast<std::int64_t>(position_), 1, geometry_.positions);
    constexpr auto latentDim = static_cast<std::size_t>(PocketTtsConstants::latentDim);
    const std::vector<float> position = {position_};
    const auto outputs = models_.generate.prediction(platform::DictionaryFeatureProvider({
                                                         {"sequence", denseFloats({1, 1, latentDim}, sequence.first(std::min(sequence.size(), latentDim)))},
                                                         {"latent_init", denseFloats({1, latentDim}, noise.first(std::min(noise.size(), latentDim)))},
                                                         {"position", denseFloats({1}, position)},
                                                     }),
                                                     *state_);
    const auto latent = outputs.featureValue("latent_final");
    if (!latent) throw StateError::missingOutput("latent_final");
    const auto eos = outputs.featureValue("is_eos");
    if (!eos) throw StateError::missingOutput("is_eos");
    // Advanced only after both outputs were found, so a missing output throws with the position
    // unchanged.
    position_ += 1;
    return {platform::readFloats(*latent, latentDim), static_cast<float>(eos->value(0))};
}

// Converts a float voice cache into full-size half-precision buffers without needing an engine.
// Layer count, length and sizes must match the model's geometry, or it throws.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers,
                                                                      const PocketTtsCacheGeometry& geometry) {
    const auto count = static_cast<std::int64_t>(snapshot.layers.size());
    if (count != layers) throw PocketTTSError::processingFailed(fmt::format("voice snapshot layer count {} != model layer count {}", count, layers));
    const auto length = snapshot.cacheSeqLen;
    if (length > geometry.positions)
        throw PocketTTSError::processingFailed(fmt::format("voice snapshot seqLen {} exceeds capacity {}", length, geometry.positions));
    const auto width = geometry.heads * geometry.headDim;
    const auto bufferSize = static_cast<std::size_t>(geometry.positions * width);
    Fp16Snapshot result;
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        const auto& cache = snapshot.layers[static_cast<std::size_t>(layer)].cache;
        // The negative length is tested here because half is cast to an unsigned type below. Each
        // layer must hold keys and values for exactly length positions: with 16 heads, headDim 64
        // and length 125 that is 256000 floats.
        if (length < 0 || static_cast<std::int64_t>(cache.size()) != length * 2 * width)
            throw PocketTTSError::processingFailed(
                fmt::format("voice snapshot layer {} has {} floats, expected {}", layer, cache.size(), length * 2 * width));
        const auto half = static_cast<std::size_t>(length * width);
        // The first half of the cache holds the keys, the second the values. In the example above,
        // 128000 of each go to the front of a buffer for all positions, and the rest stays zero.
        std::vector<std::uint16_t> keys(bufferSize, 0), values(bufferSize, 0);
        platform::convertFloatsToFloat16(cache.data(), keys.data(), half);
        platform::convertFloatsToFloat16(cache.data() + half, values.data(), half);
        result.kBuffers.push_back(std::move(keys));
        result.vBuffers.push_back(std::move(values));
    }
    // front() needs at least one layer, so without layers the position is 0. Otherwise the first
    // layer's offset stands for all of them.
    result.position = layers > 0 ? static_cast<float>(snapshot.layers.front().offset) : 0.0f;
    return result;
}

}  // namespace sonavel
