/*
 * Cuts a live signal into model calls of fixed size and keeps the output aligned with the input.
 * enhance and flush queue samples in the two pending buffers, runCall feeds one block at a time
 * and carries the state forward, and emit removes the latency and counts what is handed out. The
 * difference between samplesIn_ and samplesOut_ tells flush how much the clip is still owed. All
 * three public operations pass through underGate, which protects this shared state.
 */
#include "sonavel/enhancement/localvqe/local-vqe-stream.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/enhancement/localvqe/local-vqe-config.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// The product of the dimensions: 1 for an empty shape, 0 when a dimension is 0.
std::int64_t elementCount(const MultiArray::Shape& shape) {
    std::int64_t product = 1;
    for (auto d : shape) product *= std::int64_t(d);
    return product;
}

// Recognises a cancellation reported as a std::system_error with the operation_canceled code;
// other exception types give false.
bool isCancellation(const std::exception& error) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system && system->code() == std::make_error_code(std::errc::operation_canceled);
}

}  // namespace

LocalVqeStream::LocalVqeStream(platform::Model model, std::int64_t samplesPerCall)
    : model_(std::move(model)), samplesPerCall_(samplesPerCall), leadingSamplesToDrop_(LocalVqeTiming::outputDelaySamples) {
    const auto& description = model_.modelDescription();
    const auto mic = description.inputs.find("mic");
    const auto ref = description.inputs.find("ref");
    if (mic == description.inputs.end() || ref == description.inputs.end() || !mic->second.multiArrayConstraint ||
        !ref->second.multiArrayConstraint) {
        throw LocalVqeError::modelLoadingFailed("model lacks 'mic'/'ref' inputs");
    }
    const auto& micShape = mic->second.multiArrayConstraint->shape;
    const auto& refShape = ref->second.multiArrayConstraint->shape;
    const std::int64_t consumed = elementCount(micShape);
    // Every dimension counts, so a shape of 1 x 4096 fits calls of 4096 samples. The pending
    // buffers are cut into blocks of exactly this size, so a model of another size cannot be
    // served.
    if (consumed != samplesPerCall_ || refShape != micShape) {
        throw LocalVqeError::modelLoadingFailed(
            fmt::format("model consumes {} samples per call, expected {}", consumed, samplesPerCall_));
    }
    // Allocated once and overwritten by each runCall, which works because the gate lets one
    // operation run at a time.
    micInput_ = MultiArray::make(micShape, MultiArrayDataType::float32);
    refInput_ = MultiArray::make(refShape, MultiArrayDataType::float32);
    // States are found by name: an input "in_a" gives the state "a" and requires an output
    // "out_a", since that output becomes the next call's input. Inputs with the prefix that are
    // not arrays are passed over.
    for (const auto& [name, feature] : description.inputs) {
        if (!name.starts_with("in_") || !feature.multiArrayConstraint) continue;
        const std::string state = name.substr(3);
        if (!description.outputs.contains("out_" + state)) {
            throw LocalVqeError::modelLoadingFailed("state '" + state + "' has no matching output");
        }
        stateNames_.push_back(state);
        stateShapes_[state] = feature.multiArrayConstraint->shape;
    }
    if (stateNames_.empty()) throw LocalVqeError::modelLoadingFailed("model exposes no in_*/out_* state tensors");
    // Makes the order of stateNames() independent of how the description orders its inputs.
    std::sort(stateNames_.begin(), stateNames_.end());
    makeZeroStates();
}

void LocalVqeStream::makeZeroStates() {
    for (const auto& name : stateNames_) {
        const auto shape = stateShapes_.find(name);
        if (shape == stateShapes_.end()) continue;
        states_[name] = MultiArray::make(shape->second, MultiArrayDataType::float32, true);
    }
}

// Waiting for the gate and the first token check lie outside the try, so an operation cancelled
// before its body starts leaves the clip as it was. Once the body runs, any exception clears the
// clip, since buffers, counters and states may be half updated. The return type is deduced, so
// this definition must stand before its callers.
template <class Body>
auto LocalVqeStream::underGate(const platform::CancellationToken& token, Body&& body) {
    platform::OperationGate::Hold hold(gate_, token);
    token.throwIfCancelled();
    try {
        return body();
    } catch (...) {
        clearClip();
        throw;
    }
}

std::vector<float> LocalVqeStream::enhance(std::span<const float> mic, std::span<const float> reference,
                                           const platform::CancellationToken& token) {
    // Checked before the gate, so a wrong call neither waits nor costs the clip already under way.
    if (mic.size() != reference.size()) {
        throw LocalVqeError::lengthMismatch(std::int64_t(mic.size()), std::int64_t(reference.size()));
    }
    return underGate(token, [&] {
        pendingMic_.insert(pendingMic_.end(), mic.begin(), mic.end());
        pendingRef_.insert(pendingRef_.end(), reference.begin(), reference.end());
        samplesIn_ += std::int64_t(mic.size());
        std::vector<float> result;
        const auto call = std::size_t(samplesPerCall_);
        // Consumed samples are counted here and erased once after the loop. The spans given to
        // runCall point into the pending buffers, which therefore must not change while it runs.
        std::size_t used = 0;
        while (pendingMic_.size() - used >= call) {
            const auto out = runCall(std::span(pendingMic_).subspan(used, call), std::span(pendingRef_).subspan(used, call),
                                     token);
            result.insert(result.end(), out.begin(), out.end());
            used += call;
        }
        if (used > 0) {
            pendingMic_.erase(pendingMic_.begin(), pendingMic_.begin() + std::ptrdiff_t(used));
            pendingRef_.erase(pendingRef_.begin(), pendingRef_.begin() + std::ptrdiff_t(used));
        }
        // With calls of 256, the first 256 samples of a clip yield an empty result, as emit drops
        // all of it as latency; the next 256 yield 256.
        emit(result);
        return result;
    });
}

std::vector<float> LocalVqeStream::flush(const platform::CancellationToken& token) {
    return underGate(token, [&] {
        // Less than 1 means that no samples came in since the clip began, so there is nothing to
        // push through.
        const std::int64_t owed = samplesIn_ - samplesOut_;
        if (owed < 1) {
            clearClip();
            return std::vector<float>{};
        }
        // Enough silence is added to bring out the delayed samples, then the length is rounded up
        // to whole calls. For 1000 samples and calls of 256, enhance leaves 232 pending and has
        // returned 512. needed is 232 + 256 = 488, padded is 512, and two calls run.
        const std::int64_t needed = std::int64_t(pendingMic_.size()) + LocalVqeTiming::outputDelaySamples;
        const std::int64_t padded = (needed + samplesPerCall_ - 1) / samplesPerCall_ * samplesPerCall_;
        pendingMic_.resize(std::size_t(padded), 0.0f);
        pendingRef_.resize(std::size_t(padded), 0.0f);
        std::vector<float> result;
        const auto call = std::size_t(samplesPerCall_);
        for (std::size_t at = 0; at < pendingMic_.size(); at += call) {
            const auto out =
                runCall(std::span(pendingMic_).subspan(at, call), std::span(pendingRef_).subspan(at, call), token);
            result.insert(result.end(), out.begin(), out.end());
        }
        emit(result);
        // Cuts off what the rounding added: in that example 512 samples become the 488 owed,
        // making 1000 in total.
        result.resize(std::min(result.size(), std::size_t(owed)));
        // Leaves the stream ready for the next clip, with no state from this one.
        clearClip();
        return result;
    });
}

void LocalVqeStream::reset(const platform::CancellationToken& token) {
    underGate(token, [&] { clearClip(); });
}

// Removes what is left of the latency from the front of result, then counts the rest as delivered.
// An empty result changes nothing, so the drop waits for the first real output.
void LocalVqeStream::emit(std::vector<float>& result) {
    if (leadingSamplesToDrop_ > 0) {
        const auto dropped = std::min<std::int64_t>(leadingSamplesToDrop_, std::int64_t(result.size()));
        result.erase(result.begin(), result.begin() + std::ptrdiff_t(dropped));
        leadingSamplesToDrop_ -= dropped;
    }
    samplesOut_ += std::int64_t(result.size());
}

void LocalVqeStream::clearClip() {
    // An empty map is the sign for runCall to make zero states again.
    states_.clear();
    pendingMic_.clear();
    pendingRef_.clear();
    samplesIn_ = 0;
    samplesOut_ = 0;
    leadingSamplesToDrop_ = LocalVqeTiming::outputDelaySamples;
}

// Runs the model on one block of samplesPerCall_ samples and replaces the states with its outputs.
// It may throw with some states already replaced, and relies on underGate to clear them.
std::vector<float> LocalVqeStream::runCall(std::span<const float> mic, std::span<const float> reference,
                                           const platform::CancellationToken& token) {
    token.throwIfCancelled();
    if (states_.empty()) makeZeroStates();
    // Written through the arrays' strides, element by element in logical order.
    platform::writeFloats(*micInput_, mic);
    platform::writeFloats(*refInput_, reference);
    platform::DictionaryFeatureProvider::Features features{{"mic", micInput_}, {"ref", refInput_}};
    for (const auto& name : stateNames_) features["in_" + name] = states_[name];

    std::optional<platform::DictionaryFeatureProvider> outputs;
    try {
        outputs.emplace(model_.prediction(platform::DictionaryFeatureProvider(std::move(features))));
    } catch (const std::exception& error) {
        // A cancelled prediction can surface as some other exception, so the token is asked too;
        // otherwise the caller would see a processing failure.
        if (token.isCancelled() || isCancellation(error)) throw platform::CancellationError();
        throw LocalVqeError::modelProcessingFailed(error.what());
    }
    token.throwIfCancelled();
    for (const auto& name : stateNames_) {
        auto next = outputs->featureValue("out_" + name);
        if (!next) throw LocalVqeError::modelProcessingFailed("missing state output '" + name + "'");
        states_[name] = std::move(next);
    }
    const auto enhanced = outputs->featureValue("enhanced");
    if (!enhanced) throw LocalVqeError::modelProcessingFailed("missing 'enhanced' output");
    // The block always has samplesPerCall_ samples: a shorter model output is filled up with zeros
    // and a longer one cut, which keeps the sample counts of emit and flush right.
    std::vector<float> samples(std::size_t(samplesPerCall_), 0.0f);
    const std::size_t count = std::min(enhanced->count(), samples.size());
    platform::readFloats(*enhanced, std::span(samples).first(count));
    return samples;
}

}  // namespace sonavel
