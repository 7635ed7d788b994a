#pragma once
// The output names of the conditioning and flow-LM step models: one cache and one position
// counter per layer, and for the step model its hidden state and end-of-speech logit. The
// standard models generate these names, so they are found once per load by declared shape;
// the neural-engine models have fixed ones. Value-cache names mark the split cache layout.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"

namespace platform {
class Model;
struct ModelDescription;
}  // namespace platform

namespace sonavel {

struct PocketTtsLayerKeys {
    std::vector<std::string> cacheKeys;                    // per layer: combined cache, or the key cache (split)
    std::optional<std::vector<std::string>> vCacheKeys;   // per layer value caches: the split layout only
    std::vector<std::string> positionKeys;                 // per layer position counters
    std::optional<std::string> transformerOut;            // hidden state: the flow-LM model only
    std::optional<std::string> eosLogit;                  // end-of-speech logit: the flow-LM model only
    bool operator==(const PocketTtsLayerKeys&) const = default;

    enum class ModelKind { conditioning, flowLM };

    class DiscoveryError : public std::exception {
    public:
        enum class Case { shapeMismatch, positionMismatch, missingFlowLMOutputs };
        static DiscoveryError shapeMismatch(std::string model, std::int64_t expected, std::int64_t found);
        static DiscoveryError positionMismatch(std::string model, std::int64_t caches, std::int64_t positions);
        static DiscoveryError missingFlowLMOutputs(std::string model, bool hasTransformer, bool hasEos);

        Case errorCase() const { return case_; }
        const std::string& modelName() const { return model_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        DiscoveryError(Case errorCase, std::string model, std::string description)
            : case_(errorCase), model_(std::move(model)), description_(std::move(description)) {}
        Case case_;
        std::string model_;
        std::string description_;
    };

    // Outputs of the geometry's cache shape [2, 1, positions, heads, headDim] ordered by the
    // layer their "new_cache_<n>" name gives, [1] counters by trailing number, [1, 1, width]
    // the hidden state and [1, 1, 1] the logit; outputs enumerate in name order.
    static PocketTtsLayerKeys discover(const platform::ModelDescription& description, ModelKind kind,
                                       std::int64_t expectedLayers, std::string_view modelName,
                                       const PocketTtsCacheGeometry& geometry = PocketTtsCacheGeometry{});
    static PocketTtsLayerKeys discover(const platform::Model& model, ModelKind kind, std::int64_t expectedLayers,
                                       std::string_view modelName, const PocketTtsCacheGeometry& geometry = PocketTtsCacheGeometry{});

    // new_k_cache<i>, new_v_cache<i>, new_position<i>; "transformer_out" and "is_eos" for the flow LM.
    static PocketTtsLayerKeys aneKeys(std::int64_t layers, ModelKind kind);

    // The integer the run of numeric characters ending the name spells, if it parses.
    static std::optional<std::int64_t> trailingNumber(std::string_view name);
};

}  // namespace sonavel
