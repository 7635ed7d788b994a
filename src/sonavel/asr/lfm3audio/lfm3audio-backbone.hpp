#pragma once
// The staged language model: stage models that each hold a slice of the layers and
// their own key/value cache state, run one after another for a chunk of rows, then a
// head that gives top-k candidates for the last row. Each stage package has functions
// for fixed rows per call and cache spans; a prompt is cut into calls of the prefill
// buckets, and each call uses the smallest span that holds the context.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-arrays.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-pack-config.hpp"

namespace sonavel {

// A stage function's model, loaded or loaded on first use (the loader's error goes to
// that first user).
class LFM3AudioStageModel {
public:
    using Loader = std::function<platform::Model()>;
    static LFM3AudioStageModel loaded(platform::Model model) { return LFM3AudioStageModel(std::move(model)); }
    static LFM3AudioStageModel deferred(Loader loader) { return LFM3AudioStageModel(std::move(loader)); }

    bool isDeferred() const { return std::holds_alternative<Loader>(source_); }
    // The model, calling the loader when deferred.
    platform::Model model() const;

private:
    explicit LFM3AudioStageModel(std::variant<platform::Model, Loader> source) : source_(std::move(source)) {}
    std::variant<platform::Model, Loader> source_;
};

// Rotary frequencies; the dimensions past pairs do not rotate.
struct LFM3AudioRope {
    LFM3AudioRope() = default;
    LFM3AudioRope(double theta, std::int64_t pairs, std::int64_t headDim);
    std::int64_t headDim = 0;
    std::vector<float> invFreq;  // headDim / 2
};

// One planned call: its first cache slot, its rows, and padding rows at its front.
struct LFM3AudioChunk {
    std::int64_t slotStart = 0;
    std::int64_t q = 0;
    std::int64_t nPad = 0;
    bool operator==(const LFM3AudioChunk&) const = default;
};

namespace LFM3AudioPrefill {
// n rows in calls of the buckets, largest first, the rest one row at a time; with
// padFirst from slot 0 the remainder comes first, padded at its front to a bucket.
std::vector<LFM3AudioChunk> plan(std::int64_t n, const std::vector<std::int64_t>& buckets, bool padFirst,
                                 std::int64_t startSlot);
}  // namespace LFM3AudioPrefill

// What a feed asks for: the greedy next token (never one of suppress), or the last
// hidden row without running the head.
struct LFM3AudioWant {
    static LFM3AudioWant nextToken(std::set<std::int32_t> suppress) { return {false, std::move(suppress)}; }
    static LFM3AudioWant lastHidden() { return {true, {}}; }
    bool wantsLastHidden = false;
    std::set<std::int32_t> suppress;
};

struct LFM3AudioFeedResult {
    std::int32_t nextToken = -1;  // -1 for lastHidden
    std::vector<std::uint16_t> lastHidden;  // hiddenSize half-precision values for lastHidden
};

// What the manager and the speech runtime drive.
class LFM3AudioLanguageModel {
public:
    virtual ~LFM3AudioLanguageModel() = default;
    // An empty context writing from position 0.
    virtual void reset() = 0;
    // Loads the deferred functions of that many rows now.
    virtual void prepare(std::int64_t rows) = 0;
    // Appends the rows to the context.
    virtual LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) = 0;
};

class LFM3AudioCoreMLBackbone : public LFM3AudioLanguageModel {
public:
    // stageModels by "<stage index>:<function name>" as the pack's call plans name them.
    // Throws LFM3AudioError (invalidModel, modelNotFound) and the models' own errors.
    LFM3AudioCoreMLBackbone(LFM3AudioPackConfig config, LFM3AudioEmbeddingTable embedding,
                            const std::map<std::string, LFM3AudioStageModel>& stageModels, platform::Model head);
    ~LFM3AudioCoreMLBackbone() override;

    void reset() override;
    void prepare(std::int64_t rows) override;
    LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) override;

    // Cache slots used since the reset, and padding rows at the cache's start.
    std::int64_t slot() const;
    std::int64_t padding() const;

private:
    struct Stage;
    struct Function;

    Function& function(std::int64_t q);
    void build(Function& function);
    std::shared_ptr<platform::MultiArray> call(const LFM3AudioChunk& chunk,
                                               const std::function<void(std::uint16_t*)>& fill);
    std::int32_t greedy(const std::uint16_t* row, const std::set<std::int32_t>& suppress);
    std::vector<std::shared_ptr<platform::ModelState>> makeStates();

    mutable std::mutex lock_;
    LFM3AudioPackConfig config_;
    LFM3AudioEmbeddingTable embedding_;
    LFM3AudioRope ropeFull_, ropeSliding_;
    std::map<std::int64_t, std::vector<std::unique_ptr<Function>>> functions_;  // by q, spans ascending
    std::vector<std::int64_t> buckets_;  // distinct, descending
    std::optional<platform::Model> head_;
    std::unique_ptr<LFM3AudioInputs> headInputs_;
    platform::PredictionOptions headOptions_;
    LFM3AudioArrayMap headOutputs_;
    std::shared_ptr<platform::MultiArray> headHidden_;
    std::vector<std::shared_ptr<platform::ModelState>> states_;  // one per stage, shared by every function
    std::int64_t slot_ = 0;
    std::int64_t nPad_ = 0;
};

}  // namespace sonavel
