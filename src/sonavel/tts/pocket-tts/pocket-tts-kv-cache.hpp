#pragma once
// The flow model's key-value cache, kept outside the models: per layer one cache array (or a
// key and a value array, the split layout) and a position counter, passed into every
// conditioning and flow-LM prediction and replaced by what the prediction gives back. Every
// shape comes from the cache geometry. Arrays made here are dense float32; arrays taken from
// outputs keep the model's type. Copying a state shares its arrays; cloneKVCacheState copies.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/ml/feature-provider.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"

namespace platform {
class Model;
}

namespace sonavel {

struct PocketTtsLayerKeys;
struct PocketTtsVoiceCacheSnapshot;
struct PocketTtsVoiceData;

namespace PocketTtsSynthesizer {

using ArrayRef = std::shared_ptr<platform::MultiArray>;

struct KVCacheState {
    std::vector<ArrayRef> caches;                 // [2, 1, positions, heads, headDim], or the keys [1, positions, heads, headDim]
    std::optional<std::vector<ArrayRef>> vCaches;  // split layout: the values
    std::vector<ArrayRef> positions;              // [1]: positions written so far, as a float
};

KVCacheState emptyKVCacheState(std::int64_t layers, bool splitKV, const PocketTtsCacheGeometry& geometry = {});
// Each layer's keys and values at the starts of the key and value halves; its counter the
// layer's offset. Throws PocketTTSError::processingFailed for a snapshot of another size.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers, bool splitKV,
                                      const PocketTtsCacheGeometry& geometry = {});
// An independent copy, byte for byte (a strided array through its strides).
KVCacheState cloneKVCacheState(const KVCacheState& state);

// Throws processingFailed unless 0 <= current <= capacity and 0 <= additional <= capacity - current.
void validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions,
                             std::int64_t capacity = PocketTtsConstants::kvCacheMaxLen);
// The first layer's counter, truncated; throws processingFailed without counters or when layers differ.
std::int64_t kvCachePosition(const KVCacheState& state);

// A float32 [1, 1, dim] array of from[offset ..< offset + dim].
ArrayRef createConditioningToken(std::span<const float> from, std::size_t offset, std::size_t dim);

// "cache<i>" (or "k_cache<i>" and "v_cache<i>") and "position<i>" for every layer, by reference.
void addCacheInputs(platform::DictionaryFeatureProvider::Features& inputs, const KVCacheState& state, std::int64_t layers);
// The outputs the keys name take the place of the state's arrays, layer by layer; throws
// processingFailed naming the first missing one (earlier layers are already replaced).
void extractCacheOutputs(const platform::FeatureProvider& outputs, KVCacheState& state, const PocketTtsLayerKeys& layerKeys,
                         std::string_view modelLabel);

// Writes tokenCount rows of flat (embeddingDim floats each) through the prefill model, up to
// 256 a prediction; the capacity is checked once for all of them first.
void runCondPrefill(std::span<const float> flatConditioning, std::int64_t tokenCount, KVCacheState& state,
                    const platform::Model& model, const PocketTtsLayerKeys& layerKeys, const PocketTtsCacheGeometry& geometry = {});

struct FlowLMStepResult {
    ArrayRef transformerOut;
    float eosLogit = 0;
};
// One flow-LM step: one more cache position, the hidden state and the end-of-speech logit.
FlowLMStepResult runFlowLMStep(const ArrayRef& sequence, const ArrayRef& bosEmb, KVCacheState& state, const platform::Model& model,
                               const PocketTtsLayerKeys& layerKeys, const PocketTtsCacheGeometry& geometry = {});

// An utterance's cache: the voice (its snapshot, or the BOS-before-voice token and its prompt
// rows), then the text embeddings; batched through prefillModel when useFastPrefill is set
// and prefillLayerKeys given, else one cond_step prediction a token. A prompt shorter than
// promptLength rows or an embedding of another width is refused before any prediction.
KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const platform::Model& model,
                            const PocketTtsLayerKeys& layerKeys, const platform::Model* prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill,
                            const PocketTtsCacheGeometry& geometry = {});

}  // namespace PocketTtsSynthesizer
}  // namespace sonavel
