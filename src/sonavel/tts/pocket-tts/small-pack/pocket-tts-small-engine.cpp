/*
 * Generates speech one frame at a time with a stateful language model and a Mimi decoder. A caller
 * sets the KV cache with reset or resetToZero, appends conditioning with prefill, clears the
 * decoder with beginUtterance and then calls generateDecodeFrame for each frame. The KV caches
 * live in state_, the decoder's convolution tensors in convState_, and position_ and mimiFrame_
 * count the progress of each side. The methods that use this shared state take lock_, while the
 * helpers they call do not and rely on it being held.
 */
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-engine.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/ml/float16.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
using Error = PocketTtsSmallEngine::EngineError;

// An empty shape counts as one element, as for a scalar; {1, 512, 16} gives 8192.
std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const std::int64_t extent : shape) count *= extent;
    return count;
}

// Dense, so that rows go in and out as one block whatever their width.
std::shared_ptr<MultiArray> denseFloats(MultiArray::Shape shape) {
    // Callers depend on the array starting out as zeros: paddedArray and phaseInput fill it in
    // part, and makeZeroConvState does not write to it at all.
    return MultiArray::make(std::move(shape), MultiArrayDataType::float32, true, platform::MultiArrayLayout::dense);
}

std::shared_ptr<MultiArray> scalarArray(float value) {
    auto array = denseFloats({1});
    array->data<float>()[0] = value;
    return array;
}

// values cut or zero-padded to the array's count.
std::shared_ptr<MultiArray> paddedArray(MultiArray::Shape shape, std::span<const float> values) {
    auto array = denseFloats(std::move(shape));
    // With 32 elements, 20 values leave 12 zeros at the end, and of 40 values the last 8 are
    // dropped.
    std::copy_n(values.begin(), std::min(values.size(), array->count()), array->data<float>());
    return array;
}

std::shared_ptr<MultiArray> requiredOutput(const platform::FeatureProvider& outputs, const std::string& name) {
    auto value = outputs.featureValue(name);
    // Throwing here lets callers use the result without a null test.
    if (!value) throw Error::missingOutput(name);
    return value;
}

// The same names serve reading and writing, with layers counted from 0.
std::string kName(std::int64_t layer) { return fmt::format("k_cache{}", layer); }
std::string vName(std::int64_t layer) { return fmt::format("v_cache{}", layer); }

}  // namespace

Error Error::missingOutput(std::string name) {
    return {Case::missingOutput, fmt::format("PocketTTS small: model output '{}' missing", name)};
}
// The arguments are the expected count and then the actual one, while the message gives the actual
// one first.
Error Error::stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual) {
    return {Case::stateBufferMismatch, fmt::format("PocketTTS small: state buffer '{}' has {} elements, expected {}", name, actual, expected)};
}
Error Error::unsupportedStateLayout(std::string name) {
    return {Case::unsupportedStateLayout, fmt::format("PocketTTS small: state buffer '{}' is not fp16", name)};
}
Error Error::perFrameModelMissing(PocketTtsSmallMimiPrecision precision) {
    return {Case::perFrameModelMissing,
            fmt::format("PocketTTS small: the per-frame models for mimiPrecision .{} are not loaded", caseName(precision))};
}
Error Error::unexpectedInput(std::string name) {
    return {Case::unexpectedInput, fmt::format("PocketTTS small: mimi_decoder input '{}' is not a multi-array", name)};
}
Error Error::outputShapeMismatch(std::string name, std::int64_t expected, std::int64_t actual) {
    return {Case::outputShapeMismatch, fmt::format("PocketTTS small: output '{}' has {} elements, expected {}", name, actual, expected)};
}
Error Error::phaseOutOfRange(std::int64_t phase, std::int64_t phases) {
    return {Case::phaseOutOfRange, fmt::format("PocketTTS small: Mimi phase {} outside [0, {})", phase, phases)};
}
Error Error::fusedFunctionMissing() {
    return {Case::fusedFunctionMissing, "PocketTTS small: pocket_state.mlmodelc has no generate_decode function"};
}

PocketTtsSmallEngine::PocketTtsSmallEngine(PocketTtsSmallModels models, std::shared_ptr<const PocketTtsSmallConstants> constants)
    : constants_(std::move(constants)), models_(std::move(models)) {
    // The two modes learn the shapes of the convolution state from different places: the fused one
    // from the pack's description, the separate one from the decoder model itself.
    if (models_.mimiPrecision == PocketTtsSmallMimiPrecision::fp16Fused) {
        if (!models_.generateDecode) throw Error::perFrameModelMissing(PocketTtsSmallMimiPrecision::fp16Fused);
        convSpec_ = constants_->state.mimiConvIO;
    } else {
        // Must come before discoverDecoder, which dereferences mimiDecoder.
        if (!models_.mimiDecoder || !models_.generate) throw Error::perFrameModelMissing(PocketTtsSmallMimiPrecision::fp32);
        discoverDecoder();
    }
    state_ = models_.stateSource.makeState();
    // Must follow the choice of convSpec_ above: the names and the zero tensors are both derived
    // from it.
    for (const auto& [name, shape] : convSpec_) convNames_.push_back(name);
    convState_ = makeZeroConvState(convSpec_);
}

// Checks the decoder's inputs and outputs against the pack, and takes each input other than
// "latent" and "phase" as convolution state. Such an input needs an output of the same name with
// "_out" added, so that the result of one frame can be fed to the next.
void PocketTtsSmallEngine::discoverDecoder() {
    const auto& description = models_.mimiDecoder->modelDescription();
    const auto countOf = [](const platform::FeatureDescriptions& features, const std::string& name) {
        const auto found = features.find(name);
        // A feature that is absent and one that is not a multi-array raise the same error.
        if (found == features.end() || !found->second.multiArrayConstraint) throw Error::unexpectedInput(name);
        std::int64_t count = 1;
        for (const std::size_t extent : found->second.multiArrayConstraint->shape) count *= static_cast<std::int64_t>(extent);
        return count;
    };
    const auto expect = [](const std::string& name, std::int64_t expected, std::int64_t actual) {
        if (actual != expected) throw Error::outputShapeMismatch(name, expected, actual);
    };
    // Element counts are compared, not shapes, so [1, 32] and [32] both pass for an ldim of 32.
    expect("latent", arch().ldim, countOf(description.inputs, "latent"));
    expect("phase", constants_->state.mimiPhases, countOf(description.inputs, "phase"));
    expect("audio", arch().frameSize, countOf(description.outputs, "audio"));
    for (const auto& [name, feature] : description.inputs) {
        if (name == "latent" || name == "phase") continue;
        const std::int64_t count = countOf(description.inputs, name);
        expect(name + "_out", count, countOf(description.outputs, name + "_out"));
        const auto& shape = feature.multiArrayConstraint->shape;
        convSpec_[name] = std::vector<std::int64_t>(shape.begin(), shape.end());
    }
}

std::map<std::string, std::shared_ptr<MultiArray>> PocketTtsSmallEngine::makeZeroConvState(
    const std::map<std::string, std::vector<std::int64_t>>& spec) {
    std::map<std::string, std::shared_ptr<MultiArray>> state;
    for (const auto& [name, shape] : spec) {
        MultiArray::Shape extents(shape.begin(), shape.end());
        // A scalar in the spec has no extents and is held as an array of one element.
        if (extents.empty()) extents = {1};
        state[name] = denseFloats(std::move(extents));
    }
    return state;
}

float PocketTtsSmallEngine::position() const {
    std::lock_guard guard(lock_);
    return position_;
}

std::int64_t PocketTtsSmallEngine::mimiFrame() const {
    std::lock_guard guard(lock_);
    return mimiFrame_;
}

std::int64_t PocketTtsSmallEngine::kvBufferElementCount() const {
    // The size of one layer's K buffer or V buffer, not of both: 512 slots, 8 heads and a headDim
    // of 64 give 262144 elements.
    return constants_->state.kvCacheLen * arch().numKvHeads * arch().headDim;
}

std::shared_ptr<MultiArray> PocketTtsSmallEngine::convState(std::string_view name) const {
    std::lock_guard guard(lock_);
    const auto found = convState_.find(std::string(name));
    // Hands out the array itself, or null for an unknown name. The next frame puts another array
    // in the map, so a pointer kept by the caller goes on showing the earlier one.
    return found == convState_.end() ? nullptr : found->second;
}

void PocketTtsSmallEngine::writeStateBuffer(std::span<const std::uint16_t> values, const std::string& name) {
    const auto buffer = state_->buffer(name);
    if (buffer->dataType() != MultiArrayDataType::float16) throw Error::unsupportedStateLayout(name);
    // The length must match exactly; a shorter vector is not padded, so fp16Snapshot and
    // resetToZero build theirs at full size.
    if (buffer->count() != values.size())
        throw Error::stateBufferMismatch(name, static_cast<std::int64_t>(values.size()), static_cast<std::int64_t>(buffer->count()));
    if (!buffer->dataPointer()) return;
    // The values are copied as one block, which would land in the wrong places if the strides left
    // gaps.
    if (!PocketTtsStateEngine::isContiguous(buffer->shape(), buffer->strides()))
        throw PocketTTSError::processingFailed(fmt::format("PocketTTS small: state buffer '{}' is not densely packed", name));
    // Two bytes per element: the values are raw fp16 bits and are not converted.
    std::memcpy(buffer->dataPointer(), values.data(), values.size() * 2);
}

std::vector<std::uint16_t> PocketTtsSmallEngine::readStateBuffer(const std::string& name) const {
    const auto buffer = state_->buffer(name);
    if (buffer->dataType() != MultiArrayDataType::float16) throw Error::unsupportedStateLayout(name);
    // A buffer without a data pointer reads as these zeros.
    std::vector<std::uint16_t> values(buffer->count(), 0);
    if (!buffer->dataPointer()) return values;
    if (!PocketTtsStateEngine::isContiguous(buffer->shape(), buffer->strides()))
        throw PocketTTSError::processingFailed(fmt::format("PocketTTS small: state buffer '{}' is not densely packed", name));
    std::memcpy(values.data(), buffer->dataPointer(), values.size() * 2);
    return values;
}

PocketTtsSmallEngine::Snapshot PocketTtsSmallEngine::fp16Snapshot(const PocketTtsSmallVoice& voice) const {
    const auto layers = static_cast<std::int64_t>(voice.kLayers.size());
    if (layers != arch().numLayers)
        throw PocketTTSError::processingFailed(fmt::format("voice {} has {} layers, model has {}", voice.name, layers, arch().numLayers));
    // A prompt that fills the cache exactly is accepted here, but then leaves no slot for prefill
    // or for a frame.
    if (voice.promptLength > constants_->state.kvCacheLen)
        throw PocketTTSError::processingFailed(fmt::format("voice {} prompt length {} exceeds the KV cache", voice.name, voice.promptLength));
    const auto n = static_cast<std::size_t>(kvBufferElementCount());
    const auto convert = [n](const std::vector<std::vector<float>>& source) {
        std::vector<std::vector<std::uint16_t>> buffers;
        for (const auto& layer : source) {
            // The prompt's positions come first and the unused slots stay zero. With 125 of 512
            // positions, 8 heads and a headDim of 64, the first 64000 of 262144 elements are
            // filled.
            std::vector<std::uint16_t> half(n, 0);
            platform::convertFloatsToFloat16(layer.data(), half.data(), std::min(n, layer.size()));
            buffers.push_back(std::move(half));
        }
        return buffers;
    };
    // The prompt takes up slots 0 to promptLength - 1, so its length is the next slot to write.
    return {convert(voice.kLayers), convert(voice.vLayers), static_cast<float>(voice.promptLength)};
}

void PocketTtsSmallEngine::reset(const Snapshot& snapshot) {
    std::lock_guard guard(lock_);
    const auto layers = static_cast<std::size_t>(arch().numLayers);
    // Counted before the first write, so that a snapshot with too few layers leaves the state as
    // it was. Surplus layers are ignored.
    if (snapshot.kBuffers.size() < layers || snapshot.vBuffers.size() < layers)
        throw PocketTTSError::processingFailed(fmt::format("PocketTTS small: snapshot holds {} K and {} V layers, the model has {}",
                                                           snapshot.kBuffers.size(), snapshot.vBuffers.size(), layers));
    for (std::size_t i = 0; i < layers; ++i) {
        writeStateBuffer(snapshot.kBuffers[i], kName(static_cast<std::int64_t>(i)));
        writeStateBuffer(snapshot.vBuffers[i], vName(static_cast<std::int64_t>(i)));
    }
    // Has to change together with the buffers, since it tells the model where the filled part of
    // the cache ends.
    position_ = snapshot.position;
}

// Empties the KV caches and goes back to slot 0. The decoder's state and frame count are left to
// beginUtterance.
void PocketTtsSmallEngine::resetToZero() {
    std::lock_guard guard(lock_);
    const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(kvBufferElementCount()), 0);
    for (std::int64_t i = 0; i < arch().numLayers; ++i) {
        writeStateBuffer(zeros, kName(i));
        writeStateBuffer(zeros, vName(i));
    }
    position_ = 0;
}

PocketTtsSmallEngine::Snapshot PocketTtsSmallEngine::captureSnapshot() const {
    // Held for the whole copy, so that the buffers and the position belong to the same moment and
    // reset can return to it.
    std::lock_guard guard(lock_);
    Snapshot snapshot;
    for (std::int64_t i = 0; i < arch().numLayers; ++i) {
        snapshot.kBuffers.push_back(readStateBuffer(kName(i)));
        snapshot.vBuffers.push_back(readStateBuffer(vName(i)));
    }
    snapshot.position = position_;
    return snapshot;
}

void PocketTtsSmallEngine::prefill(std::span<const float> flatConditioning, std::int64_t tokenCount) {
    std::lock_guard guard(lock_);
    if (tokenCount < 1) return;
    const auto start = static_cast<std::int64_t>(position_);
    const std::int64_t capacity = constants_->state.kvCacheLen;
    // Tested for the whole conditioning before the first call: with 512 slots and 125 in use, 387
    // rows fit and 388 are refused with the state unchanged.
    if (capacity < start + tokenCount)
        throw PocketTTSError::processingFailed(
            fmt::format("PocketTTS small: conditioning ({} + {}) exceeds the {}-slot KV cache", start, tokenCount, capacity));
    const auto width = static_cast<std::size_t>(arch().dModel);
    const auto needed = static_cast<std::size_t>(tokenCount) * width;
    if (flatConditioning.size() < needed)
        throw PocketTTSError::processingFailed(fmt::format("PocketTTS small: conditioning holds {} values, {} rows need {}",
                                                           flatConditioning.size(), tokenCount, needed));
    const std::int64_t rowsPerCall = constants_->state.condPrefillTMax;
    for (std::int64_t offset = 0; offset < tokenCount;) {
        // The model takes a fixed number of rows, so longer conditioning is split: 150 rows at 64
        // per call run as 64, 64 and 22. rowsPerCall must be at least 1 for the loop to advance.
        const std::int64_t rows = std::min(tokenCount - offset, rowsPerCall);
        auto conditioning = denseFloats({1, static_cast<std::size_t>(rowsPerCall), width});
        std::copy_n(flatConditioning.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(offset) * width),
                    static_cast<std::size_t>(rows) * width, conditioning->data<float>());
        // The array keeps its full size even for a short last chunk; valid_len tells the model how
        // many rows count, the rest being zeros.
        const platform::DictionaryFeatureProvider inputs({{"conditioning", conditioning},
                                                          {"valid_len", scalarArray(static_cast<float>(rows))},
                                                          {"position", scalarArray(position_)}});
        const auto outputs = models_.prefill.prediction(inputs, *state_);
        // The position the model reports takes precedence, and the number of rows is used when it
        // gives none. It is updated inside the loop because the next chunk has to start there.
        if (const auto moved = outputs.featureValue("new_position")) position_ = static_cast<float>(moved->value(0));
        else position_ += static_cast<float>(rows);
        offset += rows;
    }
}

// Clears what the decoder carries from frame to frame. The KV caches and position_ are not
// touched, so a voice that has been set up before this call remains in place.
void PocketTtsSmallEngine::beginUtterance() {
    std::lock_guard guard(lock_);
    // In fused mode part of the decoder's state sits in state_ beside the KV caches and must be
    // zeroed there as well.
    if (models_.mimiPrecision == PocketTtsSmallMimiPrecision::fp16Fused) {
        for (const auto& [name, shape] : constants_->state.mimiState)
            writeStateBuffer(std::vector<std::uint16_t>(static_cast<std::size_t>(elementCount(shape)), 0), name);
    }
    // New arrays are made rather than the old ones cleared, so those handed out by convState keep
    // their values.
    convState_ = makeZeroConvState(convSpec_);
    mimiFrame_ = 0;
}

std::shared_ptr<MultiArray> PocketTtsSmallEngine::phaseInput() const {
    const std::int64_t phases = constants_->state.mimiPhases;
    const std::int64_t phase = constants_->state.mimiPhase(mimiFrame_);
    // Tested before the phase is used as an index into the array below.
    if (phase < 0 || phase >= phases) throw Error::phaseOutOfRange(phase, phases);
    auto array = denseFloats({1, static_cast<std::size_t>(phases)});
    // The phase is given as a one-hot row: phase 3 of 16 sets element 3 to 1 and leaves the other
    // 15 at zero.
    array->data<float>()[phase] = 1.0f;
    return array;
}

void PocketTtsSmallEngine::takeConvOutputs(const platform::FeatureProvider& outputs) {
    // The output arrays themselves become the inputs of the next frame, without a copy.
    for (const auto& name : convNames_) convState_[name] = requiredOutput(outputs, name + "_out");
}

PocketTtsSmallEngine::Frame PocketTtsSmallEngine::generateDecodeFrame(std::span<const float> sequence, std::span<const float> noise) {
    std::lock_guard guard(lock_);
    const auto p = static_cast<std::int64_t>(position_);
    // A frame takes one slot: with 512 slots, position 511 still runs and 512 throws.
    if (constants_->state.kvCacheLen < p + 1)
        throw PocketTTSError::processingFailed(fmt::format("PocketTTS small: KV cache exhausted at position {}", p));
    const auto ldim = static_cast<std::size_t>(arch().ldim);
    platform::DictionaryFeatureProvider::Features inputs{
        {"sequence", paddedArray({1, 1, ldim}, sequence)},
        {"latent_init", paddedArray({1, ldim}, noise)},
        {"position", scalarArray(position_)},
    };
    // Worked out before a model runs, so a phase out of range throws while the KV state is still
    // unchanged.
    const auto phase = phaseInput();

    std::vector<float> latent;
    std::shared_ptr<MultiArray> isEos, audio;
    // The fused function makes the latent and its audio in a single call, so it needs the phase
    // and the convolution state along with the inputs of the language model.
    if (models_.generateDecode) {
        inputs["phase"] = phase;
        for (const auto& [name, array] : convState_) inputs[name] = array;
        const auto outputs = models_.generateDecode->prediction(platform::DictionaryFeatureProvider(std::move(inputs)), *state_);
        const auto latentFinal = requiredOutput(outputs, "latent_final");
        isEos = requiredOutput(outputs, "is_eos");
        latent = readFloats(*latentFinal, ldim, "latent_final");
        audio = requiredOutput(outputs, "audio");
        takeConvOutputs(outputs);
    } else {
        // Without it there are two steps: generate advances the KV state and gives the latent,
        // which the decoder then turns into audio.
        const auto generated = models_.generate->prediction(platform::DictionaryFeatureProvider(std::move(inputs)), *state_);
        const auto latentFinal = requiredOutput(generated, "latent_final");
        isEos = requiredOutput(generated, "is_eos");
        latent = readFloats(*latentFinal, ldim, "latent_final");
        platform::DictionaryFeatureProvider::Features decoderInputs{{"latent", paddedArray({1, ldim}, latent)}, {"phase", phase}};
        for (const auto& [name, array] : convState_) decoderInputs[name] = array;
        // Runs without state_, so the decoder's memory passes entirely through convState_ here.
        const auto decoded = models_.mimiDecoder->prediction(platform::DictionaryFeatureProvider(std::move(decoderInputs)));
        audio = requiredOutput(decoded, "audio");
        takeConvOutputs(decoded);
    }
    // Both counters move after the outputs have been taken, so a missing output leaves them at the
    // current frame.
    position_ += 1;
    ++mimiFrame_;
    // Returned as the model gives it; no threshold is applied, and the frame is delivered whatever
    // its value.
    const auto eosLogit = static_cast<float>(isEos->value(0));
    return Frame{std::move(latent), readFloats(*audio, static_cast<std::size_t>(arch().frameSize), "audio"), eosLogit};
}

std::vector<float> PocketTtsSmallEngine::readFloats(const MultiArray& array, std::size_t count, const std::string& name) {
    // A longer array is accepted and its first count values are read; a shorter one would be read
    // past its end.
    if (array.count() < count)
        throw Error::outputShapeMismatch(name, static_cast<std::int64_t>(count), static_cast<std::int64_t>(array.count()));
    return platform::readFloats(array, count);
}

}  // namespace sonavel
