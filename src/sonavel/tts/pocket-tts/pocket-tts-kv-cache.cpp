/*
 * Builds, copies and advances the per-layer key-value cache that each conditioning and flow-LM
 * prediction takes in and gives back. A state starts empty or from a voice snapshot;
 * prefillKVCache then feeds it the voice prompt and the text, and runFlowLMStep moves it on one
 * position at a time. Each prediction follows the same path: check the room left, add the state's
 * arrays to the inputs, predict, then swap the returned arrays into the state. The order of calls
 * therefore matters, since every prediction reads what the one before it left. Whether a state is
 * split into key and value arrays is marked by the presence of vCaches.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-kv-cache.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/ml/model.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-flow.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-layer-keys.hpp"

namespace sonavel::PocketTtsSynthesizer {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

std::size_t size(std::int64_t value) { return static_cast<std::size_t>(value); }
std::size_t rowWidth(const PocketTtsCacheGeometry& geometry) { return size(geometry.heads * geometry.headDim); }

// Callers often fill just the front of such an array, so the zeros behind their data are part of
// the result.
ArrayRef denseZeros(MultiArray::Shape shape, MultiArrayDataType type = MultiArrayDataType::float32) {
    return MultiArray::make(std::move(shape), type, true, platform::MultiArrayLayout::dense);
}

// The counter is stored as a float, which holds whole numbers exactly up to 16,777,216, far above
// a cache length of some hundreds.
ArrayRef positionArray(double value) {
    auto array = denseZeros({1});
    array->data<float>()[0] = static_cast<float>(value);
    return array;
}

// The first axis separates keys (0) from values (1), so the values begin positions * heads *
// headDim floats into the data.
ArrayRef combinedCache(const PocketTtsCacheGeometry& g) {
    return denseZeros({2, 1, size(g.positions), size(g.heads), size(g.headDim)});
}
ArrayRef halfCache(const PocketTtsCacheGeometry& g) { return denseZeros({1, size(g.positions), size(g.heads), size(g.headDim)}); }

// The copy is always dense, even when the source has gaps between its rows. A raw byte copy is
// right only for a contiguous source; otherwise the elements must be read through the source's
// strides. The element type is kept.
ArrayRef clonedArray(const MultiArray& source) {
    auto copy = MultiArray::make(source.shape(), source.dataType(), false, platform::MultiArrayLayout::dense);
    if (source.isContiguous()) {
        std::memcpy(copy->dataPointer(), source.dataPointer(), source.count() * source.elementSize());
    } else {
        platform::copyElements(source, *copy);
    }
    return copy;
}

// Each entry is dereferenced, so the list must hold no null references.
std::vector<ArrayRef> clonedArrays(const std::vector<ArrayRef>& sources) {
    std::vector<ArrayRef> copies;
    copies.reserve(sources.size());
    for (const auto& source : sources) copies.push_back(clonedArray(*source));
    return copies;
}

// Turns an absent output into an error that names the model label, the kind of output and the key,
// so callers can use the result without a null check.
ArrayRef requiredOutput(const platform::FeatureProvider& outputs, const std::string& name, std::string_view label,
                        std::string_view what) {
    auto value = outputs.featureValue(name);
    if (!value) throw PocketTTSError::processingFailed(fmt::format("Missing {} {} output: {}", label, what, name));
    return value;
}

// Grows the list when the index lies past its end: placing at index 3 in an empty list leaves
// three null references before it. extractCacheOutputs fills from index 0 upwards, so no such gaps
// remain there.
void place(std::vector<ArrayRef>& arrays, std::size_t index, ArrayRef value) {
    if (arrays.size() <= index) arrays.resize(index + 1);
    arrays[index] = std::move(value);
}

// One conditioning token through the step model.
void conditionStep(std::span<const float> token, KVCacheState& state, const platform::Model& model, const PocketTtsLayerKeys& keys,
                   const PocketTtsCacheGeometry& geometry) {
    // Checked before the prediction, so a full cache throws while the state still holds its old
    // arrays.
    validateKVCacheCapacity(kvCachePosition(state), 1, geometry.positions);
    platform::DictionaryFeatureProvider::Features inputs{{"conditioning", createConditioningToken(token, 0, token.size())}};
    // The layer count comes from the output keys, so the state must hold at least that many
    // layers.
    addCacheInputs(inputs, state, static_cast<std::int64_t>(keys.cacheKeys.size()));
    const auto outputs = model.prediction(platform::DictionaryFeatureProvider(std::move(inputs)));
    extractCacheOutputs(outputs, state, keys, "cond_step");
}

}  // namespace

// Every layer gets arrays of its own at full capacity and a counter at 0. A layer count of zero or
// less gives a state without counters, which kvCachePosition refuses.
KVCacheState emptyKVCacheState(std::int64_t layers, bool splitKV, const PocketTtsCacheGeometry& geometry) {
    KVCacheState state;
    // Creates an empty list, both so that the loop can append to it and because its presence tells
    // addCacheInputs which names to use.
    if (splitKV) state.vCaches.emplace();
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        state.caches.push_back(splitKV ? halfCache(geometry) : combinedCache(geometry));
        if (splitKV) state.vCaches->push_back(halfCache(geometry));
        state.positions.push_back(positionArray(0));
    }
    return state;
}

// Spreads the snapshot's tightly packed rows over arrays sized for the full capacity, leaving
// zeros in the positions not yet written. The layer count and length are checked first, and each
// layer's float count before its copy.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers, bool splitKV,
                                      const PocketTtsCacheGeometry& geometry) {
    const auto layerCount = static_cast<std::int64_t>(snapshot.layers.size());
    if (layerCount != layers)
        throw PocketTTSError::processingFailed(fmt::format("voice snapshot layer count {} != model layer count {}", layerCount, layers));
    const std::int64_t length = snapshot.cacheSeqLen;
    // A length equal to the capacity is accepted, though it leaves no room for text. A negative
    // length passes here and is refused by the size check of the first layer.
    if (length > geometry.positions)
        throw PocketTTSError::processingFailed(fmt::format("voice snapshot seqLen {} exceeds model capacity {}", length, geometry.positions));
    const auto width = static_cast<std::int64_t>(rowWidth(geometry));
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        const auto& cache = snapshot.layers[size(layer)];
        const auto count = static_cast<std::int64_t>(cache.cache.size());
        // The raw copies below rely on this exact count. With length 3, 2 heads and headDim 4,
        // width is 8 and a layer must hold 3 * 2 * 8 = 48 floats.
        if (length < 0 || count != length * 2 * width)
            throw PocketTTSError::processingFailed(
                fmt::format("voice snapshot layer {} has {} floats, expected {}", layer, count, length * 2 * width));
        // The snapshot stores all key rows, then all value rows, so the values start right after
        // length * width floats: at 24 in the example above.
        const std::size_t half = size(length * width);
        const float* keys = cache.cache.data();
        const float* values = keys + half;
        if (splitKV) {
            auto keyArray = halfCache(geometry), valueArray = halfCache(geometry);
            std::memcpy(keyArray->data<float>(), keys, half * sizeof(float));
            std::memcpy(valueArray->data<float>(), values, half * sizeof(float));
            state.caches.push_back(std::move(keyArray));
            state.vCaches->push_back(std::move(valueArray));
        } else {
            auto array = combinedCache(geometry);
            float* data = array->data<float>();
            std::memcpy(data, keys, half * sizeof(float));
            // In the combined array the values start after the keys' full capacity, not after the
            // rows in use. With 10 positions and width 8 they go to float 80, although they came
            // from float 24 of the snapshot.
            std::memcpy(data + size(geometry.positions) * size(width), values, half * sizeof(float));
            state.caches.push_back(std::move(array));
        }
        // The counter comes from the layer's own offset, not from the snapshot length. Layers
        // whose offsets differ are caught later, when kvCachePosition compares them.
        state.positions.push_back(positionArray(static_cast<double>(cache.offset)));
    }
    return state;
}

// vCaches is copied only when present, so the copy keeps the layout of its source.
KVCacheState cloneKVCacheState(const KVCacheState& state) {
    KVCacheState copy;
    copy.caches = clonedArrays(state.caches);
    if (state.vCaches) copy.vCaches = clonedArrays(*state.vCaches);
    copy.positions = clonedArrays(state.positions);
    return copy;
}

// The room is compared by subtraction, after the position is known to lie in range, so a huge
// request cannot overflow a sum. With capacity 512 and position 500, 12 more positions pass and 13
// throw.
void validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions, std::int64_t capacity) {
    if (currentPosition >= 0 && currentPosition <= capacity && additionalPositions >= 0 &&
        additionalPositions <= capacity - currentPosition)
        return;
    throw PocketTTSError::processingFailed(fmt::format(
        "PocketTTS KV cache capacity exceeded: position {}, requested {} additional position(s), capacity {}", currentPosition,
        additionalPositions, capacity));
}

// Capacity checks rely on this one number for the whole state, so it must hold for each layer;
// layers out of step would otherwise write at different places.
std::int64_t kvCachePosition(const KVCacheState& state) {
    if (state.positions.empty()) throw PocketTTSError::processingFailed("PocketTTS KV cache state has no position counters");
    const auto read = [](const MultiArray& counter) {
        // The limit of 9.0e18 lies just below the largest 64-bit integer, about 9.22e18, so the
        // cast after it is always defined.
        const double value = counter.value(0);
        // Truncating a NaN or an infinity has no meaning: such a counter is no position.
        if (!std::isfinite(value) || std::abs(value) > 9.0e18)
            throw PocketTTSError::processingFailed("PocketTTS KV cache position counter is not a finite number");
        return static_cast<std::int64_t>(value);
    };
    // Counters are compared after truncation, so 12.0 and 12.4 count as the same position.
    const auto first = read(*state.positions.front());
    for (std::size_t layer = 1; layer < state.positions.size(); ++layer)
        if (read(*state.positions[layer]) != first)
            throw PocketTTSError::processingFailed("PocketTTS KV cache layer positions are inconsistent");
    return first;
}

// No bounds are checked here: the caller must make sure that offset + dim does not exceed the
// span's size.
ArrayRef createConditioningToken(std::span<const float> from, std::size_t offset, std::size_t dim) {
    auto token = MultiArray::make({1, 1, dim}, MultiArrayDataType::float32, false, platform::MultiArrayLayout::dense);
    std::memcpy(token->data<float>(), from.data() + offset, dim * sizeof(float));
    return token;
}

// The names number the layers from 0, and the arrays are taken by index, so caches, positions and
// vCaches, when present, need at least the given number of entries. An input already stored under
// one of these names is replaced.
void addCacheInputs(platform::DictionaryFeatureProvider::Features& inputs, const KVCacheState& state, std::int64_t layers) {
    for (std::size_t i = 0; i < size(layers); ++i) {
        if (state.vCaches) {
            inputs.insert_or_assign(fmt::format("k_cache{}", i), state.caches[i]);
            inputs.insert_or_assign(fmt::format("v_cache{}", i), (*state.vCaches)[i]);
        } else {
            inputs.insert_or_assign(fmt::format("cache{}", i), state.caches[i]);
        }
        inputs.insert_or_assign(fmt::format("position{}", i), state.positions[i]);
    }
}

void extractCacheOutputs(const platform::FeatureProvider& outputs, KVCacheState& state, const PocketTtsLayerKeys& layerKeys,
                         std::string_view modelLabel) {
    // The place of a key in its list is the layer number, so the key lists must be in layer order.
    // Cache and position are both fetched before either is stored, so a layer that lacks one of
    // them keeps its old pair.
    for (std::size_t i = 0; i < layerKeys.cacheKeys.size(); ++i) {
        auto cache = requiredOutput(outputs, layerKeys.cacheKeys[i], modelLabel, "cache");
        auto position = requiredOutput(outputs, layerKeys.positionKeys.at(i), modelLabel, "position");
        place(state.caches, i, std::move(cache));
        place(state.positions, i, std::move(position));
        if (layerKeys.vCacheKeys) {
            // Value outputs are required whenever the keys name them, even if the state is not
            // split, in which case they are dropped.
            auto values = requiredOutput(outputs, layerKeys.vCacheKeys->at(i), modelLabel, "v-cache");
            if (state.vCaches) place(*state.vCaches, i, std::move(values));
        }
    }
}

// Cuts the rows into blocks of one fixed shape and tells the model through valid_len how many rows
// of each are real: 600 rows become predictions of 256, 256 and 88.
void runCondPrefill(std::span<const float> flatConditioning, std::int64_t tokenCount, KVCacheState& state,
                    const platform::Model& model, const PocketTtsLayerKeys& layerKeys, const PocketTtsCacheGeometry& geometry) {
    // Returns before the counters are read, so an empty request does nothing, whatever the state
    // holds.
    if (tokenCount < 1) return;
    validateKVCacheCapacity(kvCachePosition(state), tokenCount, geometry.positions);
    const std::size_t width = size(geometry.embeddingDim);
    constexpr auto blockRows = static_cast<std::size_t>(PocketTtsConstants::condPrefillMaxTokens);
    for (std::size_t offset = 0; offset < size(tokenCount);) {
        const std::size_t rows = std::min(size(tokenCount) - offset, blockRows);
        // A fresh block per pass keeps rows of the block before out of the padding of a short last
        // one.
        auto block = denseZeros({1, blockRows, width});
        const std::size_t start = offset * width;
        // If the input ends early, what remains of the block stays zero, and clamping the start
        // keeps the pointer within the data.
        const std::size_t available = flatConditioning.size() > start ? flatConditioning.size() - start : 0;
        std::memcpy(block->data<float>(), flatConditioning.data() + std::min(start, flatConditioning.size()),
                    std::min(available, rows * width) * sizeof(float));
        platform::DictionaryFeatureProvider::Features inputs{{"conditioning", std::move(block)},
                                                             {"valid_len", positionArray(static_cast<double>(rows))}};
        addCacheInputs(inputs, state, static_cast<std::int64_t>(layerKeys.cacheKeys.size()));
        const auto outputs = model.prediction(platform::DictionaryFeatureProvider(std::move(inputs)));
        // The next block must see these arrays and counters, so the state is updated before the
        // offset moves on.
        extractCacheOutputs(outputs, state, layerKeys, "cond_prefill");
        offset += rows;
    }
}

// Besides returning the hidden state and logit, this replaces the arrays in state, so steps on one
// state must run in sequence.
FlowLMStepResult runFlowLMStep(const ArrayRef& sequence, const ArrayRef& bosEmb, KVCacheState& state, const platform::Model& model,
                               const PocketTtsLayerKeys& layerKeys, const PocketTtsCacheGeometry& geometry) {
    validateKVCacheCapacity(kvCachePosition(state), 1, geometry.positions);
    if (!layerKeys.transformerOut || !layerKeys.eosLogit)
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    platform::DictionaryFeatureProvider::Features inputs{{"sequence", sequence}};
    // The BOS embedding is an input of the combined layout only; with split keys bosEmb is
    // ignored.
    if (!layerKeys.vCacheKeys) inputs.emplace("bos_emb", bosEmb);
    addCacheInputs(inputs, state, static_cast<std::int64_t>(layerKeys.cacheKeys.size()));
    const auto outputs = model.prediction(platform::DictionaryFeatureProvider(std::move(inputs)));
    auto hidden = outputs.featureValue(*layerKeys.transformerOut);
    if (!hidden) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    const auto eos = outputs.featureValue(*layerKeys.eosLogit);
    if (!eos) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    const auto logit = static_cast<float>(eos->value(0));
    // Done after the hidden state and logit are found, so a prediction lacking either throws with
    // the state unchanged.
    extractCacheOutputs(outputs, state, layerKeys, "flowlm_step");
    return {std::move(hidden), logit};
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const platform::Model& model,
                            const PocketTtsLayerKeys& layerKeys, const platform::Model* prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill,
                            const PocketTtsCacheGeometry& geometry) {
    const auto layers = static_cast<std::int64_t>(layerKeys.cacheKeys.size());
    const bool splitKV = layerKeys.vCacheKeys.has_value();
    // Lacking the flag, the prefill model or its keys, the slower route of one prediction per
    // token is taken without an error.
    const bool batched = useFastPrefill && prefillLayerKeys && prefillModel;
    const std::size_t width = size(geometry.embeddingDim);

    // Everything the voice and text must hold is checked before the first prediction.
    const bool promptTokens = !voiceData.cacheSnapshot && voiceData.promptLength >= 1;
    // A snapshot already contains the voice, so it takes precedence over a prompt, and the BOS
    // vector is then not needed.
    if (promptTokens) {
        if (!bosBeforeVoice)
            throw PocketTTSError::processingFailed(
                "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to get "
                "constants_bin/bos_before_voice.bin");
        if (bosBeforeVoice->size() != width)
            throw PocketTTSError::processingFailed(fmt::format("bos_before_voice has {} floats, expected {}", bosBeforeVoice->size(), width));
        // Counts whole rows by division: at width 4, 10 floats hold 2 rows, so a promptLength of 3
        // is refused. Surplus floats are allowed.
        if (voiceData.audioPrompt.size() / width < size(voiceData.promptLength))
            throw PocketTTSError::processingFailed(fmt::format("PocketTTS voice prompt has {} floats, fewer than {} rows of {}",
                                                               voiceData.audioPrompt.size(), voiceData.promptLength, width));
    }
    for (std::size_t k = 0; k < textEmbeddings.size(); ++k)
        if (textEmbeddings[k].size() != width)
            throw PocketTTSError::processingFailed(
                fmt::format("PocketTTS text embedding {} has {} floats, expected {}", k, textEmbeddings[k].size(), width));

    auto state = voiceData.cacheSnapshot ? kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, splitKV, geometry)
                                         : emptyKVCacheState(layers, splitKV, geometry);
    if (promptTokens) {
        // Cut to promptLength rows, so surplus floats do not reach the model.
        const std::span<const float> prompt(voiceData.audioPrompt.data(), size(voiceData.promptLength) * width);
        if (batched) {
            // The BOS vector becomes row 0, which is why one row is added to the count. A prompt
            // of 256 rows makes 257 and so takes two predictions.
            std::vector<float> flat(*bosBeforeVoice);
            flat.insert(flat.end(), prompt.begin(), prompt.end());
            runCondPrefill(flat, voiceData.promptLength + 1, state, *prefillModel, *prefillLayerKeys, geometry);
        } else {
            conditionStep(*bosBeforeVoice, state, model, layerKeys, geometry);
            for (std::size_t k = 0; k < size(voiceData.promptLength); ++k)
                conditionStep(prompt.subspan(k * width, width), state, model, layerKeys, geometry);
        }
    }
    // Text follows the voice because both append at the current position. It starts a new batch
    // instead of filling up the last voice block.
    if (batched && !textEmbeddings.empty()) {
        std::vector<float> flat;
        flat.reserve(textEmbeddings.size() * width);
        for (const auto& embedding : textEmbeddings) flat.insert(flat.end(), embedding.begin(), embedding.end());
        runCondPrefill(flat, static_cast<std::int64_t>(textEmbeddings.size()), state, *prefillModel, *prefillLayerKeys, geometry);
    } else {
        for (const auto& embedding : textEmbeddings) conditionStep(embedding, state, model, layerKeys, geometry);
    }
    // Serves the log line alone; a state without layers reports 0.
    const auto position = state.positions.empty() ? 0 : static_cast<std::int64_t>(state.positions.front()->value(0));
    logger().info(fmt::format("KV cache prefilled to position {}", position));
    return state;
}

}  // namespace sonavel::PocketTtsSynthesizer
