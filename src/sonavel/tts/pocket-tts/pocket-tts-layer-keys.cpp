/*
 * Works out which model outputs carry each layer's cache and position, and for the flow LM the
 * hidden state and end-of-speech logit. The combined layout is recognised by output shape, then
 * sorted into layer order and counted, since callers use a name's index in its list as the layer
 * number. The split layout gets fixed names instead, without looking at a model. A discovery that
 * does not fit throws an error naming the model, so a result has one cache and one position name
 * per expected layer.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-layer-keys.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/ml/model.hpp"
#include "platform/text/decimal-integer.hpp"
#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

using Shape = std::vector<std::size_t>;

// "new_cache_<n>..." belongs to layer (n - 1) / 2: the generated names count keys and values apart.
std::optional<std::int64_t> cacheLayerIndex(std::string_view name) {
    static constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    // Takes the text up to the next underscore, or to the end if there is none: "new_cache_5_x"
    // gives 5 and so layer 2.
    const auto number = platform::parseDecimalInteger(name.substr(0, name.find('_')));
    if (!number) return std::nullopt;
    return (*number - 1) / 2;
}

// Sorts by number because text order would put "new_cache_11" (layer 5) before "new_cache_3"
// (layer 1). Names without a number go last, and equal numbers fall back to text order, so the
// result does not depend on the order of the input.
void sortByKey(std::vector<std::string>& names, std::optional<std::int64_t> (*key)(std::string_view)) {
    const auto keyOf = [key](const std::string& name) { return key(name).value_or(std::numeric_limits<std::int64_t>::max()); };
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const auto ka = keyOf(a), kb = keyOf(b);
        return ka != kb ? ka < kb : a < b;
    });
}

}  // namespace

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(std::string model, std::int64_t expected,
                                                                                      std::int64_t found) {
    // The text is built first because the return statement moves model away; the other two
    // factories do the same.
    auto text = fmt::format("PocketTTS layer-key discovery on {}: expected {} cache outputs, found {}", model, expected, found);
    return {Case::shapeMismatch, std::move(model), std::move(text)};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(std::string model, std::int64_t caches,
                                                                                         std::int64_t positions) {
    auto text = fmt::format("PocketTTS layer-key discovery on {}: {} cache outputs but {} position outputs", model, caches, positions);
    return {Case::positionMismatch, std::move(model), std::move(text)};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(std::string model, bool hasTransformer,
                                                                                             bool hasEos) {
    auto text = fmt::format("PocketTTS {} missing flowlm outputs (transformer={}, eos={})", model, hasTransformer, hasEos);
    return {Case::missingFlowLMOutputs, std::move(model), std::move(text)};
}

// Walks back from the end over numeric characters: "new_position12" gives 12, while a name that is
// empty or ends in a letter gives none. Numeric characters need not be decimal digits, so the
// parse has the last word.
std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    const auto scalars = platform::scalarSlices(name);
    std::size_t start = scalars.size();
    while (start > 0 && platform::hasNumericType(platform::toScalars(scalars[start - 1]).front())) --start;
    if (start == scalars.size()) return std::nullopt;
    // The parse needs a byte offset, not a count of characters; the two differ once a name holds
    // non-ASCII text.
    const auto offset = static_cast<std::size_t>(scalars[start].data() - name.data());
    return platform::parseDecimalInteger(name.substr(offset));
}

// Matches by exact shape, so the geometry must be that of the model. The result has no vCacheKeys,
// which marks the combined layout for the cache code.
PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::ModelDescription& description, ModelKind kind,
                                                std::int64_t expectedLayers, std::string_view modelName,
                                                const PocketTtsCacheGeometry& geometry) {
    const auto size = [](std::int64_t value) { return static_cast<std::size_t>(value); };
    const Shape cacheShape = {2, 1, size(geometry.positions), size(geometry.heads), size(geometry.headDim)};
    const Shape positionShape = {1};
    const Shape transformerShape = {1, 1, size(geometry.embeddingDim)};
    const Shape eosShape = {1, 1, 1};

    std::vector<std::string> caches, positions;
    std::optional<std::string> transformer, eos;
    for (const auto& [name, feature] : description.outputs) {
        // Outputs without an array constraint have no shape to compare and are skipped.
        if (!feature.multiArrayConstraint) continue;
        const auto& shape = feature.multiArrayConstraint->shape;
        if (shape == cacheShape) {
            caches.push_back(name);
        } else if (shape == positionShape) {
            positions.push_back(name);
        } else if (shape == transformerShape) {
            // If several outputs have this shape, the last one visited is kept; the same holds for
            // the logit.
            transformer = name;
        } else if (shape == eosShape) {
            eos = name;
        }
    }
    // Both lists must end in the same layer order, because a cache and a position are later paired
    // by index.
    sortByKey(caches, cacheLayerIndex);
    sortByKey(positions, trailingNumber);

    const std::string model(modelName);
    if (static_cast<std::int64_t>(caches.size()) != expectedLayers)
        throw DiscoveryError::shapeMismatch(model, expectedLayers, static_cast<std::int64_t>(caches.size()));
    // The cache count has just been found equal to expectedLayers, so that number can stand for it
    // in the message.
    if (static_cast<std::int64_t>(positions.size()) != expectedLayers)
        throw DiscoveryError::positionMismatch(model, expectedLayers, static_cast<std::int64_t>(positions.size()));
    if (kind == ModelKind::flowLM) {
        if (!transformer || !eos) throw DiscoveryError::missingFlowLMOutputs(model, transformer.has_value(), eos.has_value());
    } else {
        // Other kinds may have outputs of these shapes too; clearing them keeps such keys from
        // being used for a flow-LM step, which refuses keys without both names.
        transformer.reset();
        eos.reset();
    }
    return {std::move(caches), std::nullopt, std::move(positions), std::move(transformer), std::move(eos)};
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::Model& model, ModelKind kind, std::int64_t expectedLayers,
                                                std::string_view modelName, const PocketTtsCacheGeometry& geometry) {
    return discover(model.modelDescription(), kind, expectedLayers, modelName, geometry);
}

// Nothing is checked against a model here, so a wrong name shows up as a missing output at the
// first prediction.
PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(std::int64_t layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    // Being set, even with no layers, makes prefillKVCache build a split state and runFlowLMStep
    // leave out the BOS embedding.
    keys.vCacheKeys.emplace();
    for (std::int64_t i = 0; i < layers; ++i) {
        keys.cacheKeys.push_back(fmt::format("new_k_cache{}", i));
        keys.vCacheKeys->push_back(fmt::format("new_v_cache{}", i));
        keys.positionKeys.push_back(fmt::format("new_position{}", i));
    }
    if (kind == ModelKind::flowLM) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

}  // namespace sonavel
