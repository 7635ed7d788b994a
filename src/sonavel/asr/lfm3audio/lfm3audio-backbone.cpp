/*
 * Runs a language model split into stages, feeding it rows in fixed-size chunks and returning
 * either the last hidden row or a greedily chosen token. A feed is planned into chunks; each picks
 * a function compiled for its row count with room for the context, fills the shared input tensors
 * and passes the hidden output of one stage to the next. The stages keep their memory in state
 * objects shared by all functions, while the slot and padding counters say where the next chunk
 * goes. Functions may be loaded late, and a reset starts a new context. Feeding, preparing and
 * resetting take the same lock.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-backbone.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/ml/float16.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"

namespace sonavel {

using platform::MultiArray;

namespace {

// Finite in half precision, whose largest value is 65504, so the conversion to float16 does not
// turn it into an infinity.
constexpr float hiddenScore = -30000.0f;  // an additive mask's hidden entry

// Signed, so that it compares with the config's 64-bit sizes without an unsigned conversion.
std::int64_t count(const MultiArray& array) { return std::int64_t(array.count()); }

// Refuses an array that a call would write or read past: the sizes come from the pack
// and the models' descriptions, both downloaded.
void requireValues(const MultiArray& array, std::string_view name, std::int64_t needed) {
    if (count(array) < needed) {
        throw LFM3AudioError::invalidModel(fmt::format("tensor {} holds {} values, {} needed", name, count(array), needed));
    }
}

void requireFloat16(const MultiArray& array, std::string_view name) {
    if (array.dataType() != platform::MultiArrayDataType::float16) {
        throw LFM3AudioError::invalidModel(fmt::format("tensor {} is not float16", name));
    }
}

}  // namespace

// A deferred source runs its loader on every call, so build() asks once and keeps the result in
// the stage.
platform::Model LFM3AudioStageModel::model() const {
    if (const auto* model = std::get_if<platform::Model>(&source_)) return *model;
    return std::get<Loader>(source_)();
}

// Frequencies fall geometrically up to pairs and are zero after that, which leaves the remaining
// pairs unrotated (cosine 1, sine 0). With theta 10000, pairs 3 and dimensions 8 they are 1, 0.1,
// 0.01 and 0.
LFM3AudioRope::LFM3AudioRope(double theta, std::int64_t pairs, std::int64_t dimensions) : headDim(dimensions) {
    if (headDim < 2) return;
    invFreq.resize(std::size_t(headDim / 2));
    for (std::int64_t i = 0; i < headDim / 2; ++i) {
        invFreq[std::size_t(i)] = i < pairs ? 1.0f / std::pow(float(theta), float(2 * i) / float(headDim)) : 0.0f;
    }
}

// Splits n rows into calls of the compiled sizes. For buckets 128, 32 and 8 and n = 150 from slot
// 0, padFirst gives 32 slots with 10 of padding, then 128 at slot 32. Without it the chunks are
// 128, 8, 8 and six single rows, at slots 0, 128, 136 and 144 to 149.
std::vector<LFM3AudioChunk> LFM3AudioPrefill::plan(std::int64_t n, const std::vector<std::int64_t>& buckets,
                                                   bool padFirst, std::int64_t startSlot) {
    std::vector<std::int64_t> sizes = buckets;
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    std::vector<LFM3AudioChunk> chunks;
    // No buckets means no plan, even for a single row; feed() turns the empty result into an
    // error.
    if (sizes.empty() || n < 1) return chunks;
    if (padFirst && startSlot == 0) {
        const std::int64_t largest = sizes.front();
        const std::int64_t remainder = n % largest;
        std::int64_t slot = 0;
        if (remainder != 0) {
            std::int64_t m = largest;
            // Sizes descend, so the last assignment leaves the smallest one that still holds the
            // remainder: 32 for 22 rows in the example.
            for (auto size : sizes) {
                if (size >= remainder) m = size;
            }
            // Padding goes in front of the first chunk and nowhere else, so every later chunk is
            // full and the last row of the plan is a real one.
            chunks.push_back({0, m, m - remainder});
            slot = m;
        }
        for (std::int64_t i = 0; i < n / largest; ++i, slot += largest) chunks.push_back({slot, largest, 0});
        return chunks;
    }
    std::int64_t slot = startSlot;
    for (auto size : sizes) {
        while (n >= size) {
            chunks.push_back({slot, size, 0});
            slot += size;
            n -= size;
        }
    }
    // Rows too few for the smallest bucket go one at a time, through the single-row function that
    // the constructor insists on.
    for (; n > 0; --n) chunks.push_back({slot++, 1, 0});
    return chunks;
}

// One model of the chain with what it needs for repeated predictions. The options refer to the
// same arrays as outputs, so each run writes into memory allocated once.
struct LFM3AudioCoreMLBackbone::Stage {
    platform::Model model;
    LFM3AudioInputs inputs;
    platform::PredictionOptions options;
    LFM3AudioArrayMap outputs;
};

// The stages compiled for q rows per call and a context of span slots. While pending is set, the
// stages are not built and shared is empty; build() fills both and clears it. The arrays in shared
// are the inputs that call() writes, one per name for all stages.
struct LFM3AudioCoreMLBackbone::Function {
    std::int64_t q = 0;
    std::int64_t span = 0;
    std::vector<Stage> stages;
    LFM3AudioArrayMap shared;
    std::optional<std::vector<LFM3AudioStageModel>> pending;
};

LFM3AudioCoreMLBackbone::LFM3AudioCoreMLBackbone(LFM3AudioPackConfig config, LFM3AudioEmbeddingTable embedding,
                                                 const std::map<std::string, LFM3AudioStageModel>& stageModels,
                                                 platform::Model head)
    : config_(std::move(config)), embedding_(std::move(embedding)) {
    const auto full = config_.rope.find("full");
    const auto sliding = config_.rope.find("sliding");
    if (full == config_.rope.end() || sliding == config_.rope.end()) {
        throw LFM3AudioError::invalidModel("pack config has no RoPE tables");
    }
    ropeFull_ = LFM3AudioRope(full->second.theta, full->second.pairs, config_.headDim);
    ropeSliding_ = LFM3AudioRope(sliding->second.theta, sliding->second.pairs, config_.headDim);
    // Rows are copied from the table into "x" rows of hiddenSize values.
    if (std::int64_t(embedding_.hidden) != config_.hiddenSize) {
        throw LFM3AudioError::invalidModel(
            fmt::format("embedding rows of {} values, {} expected", embedding_.hidden, config_.hiddenSize));
    }

    for (const auto& plan : config_.callPlans()) {
        std::vector<LFM3AudioStageModel> sources;
        for (std::size_t stage = 0; stage < plan.calls.size(); ++stage) {
            // The key is the stage index, a colon and the function name, so stage 2 with function
            // "a" is looked up as "2:a".
            const auto key = fmt::format("{}:{}", stage, plan.calls[stage]);
            const auto source = stageModels.find(key);
            if (source == stageModels.end()) {
                throw LFM3AudioError::modelNotFound(fmt::format("backbone stage {} function {}", stage, plan.calls[stage]));
            }
            sources.push_back(source->second);
        }
        auto function = std::make_unique<Function>();
        function->q = plan.q;
        function->span = plan.span;
        // One deferred stage postpones the whole function, because the shared arrays can be made
        // only when all its models are at hand. With none deferred, a bad model already fails
        // here.
        const bool deferred = std::any_of(sources.begin(), sources.end(), [](const auto& s) { return s.isDeferred(); });
        function->pending = std::move(sources);
        if (!deferred) build(*function);
        functions_[plan.q].push_back(std::move(function));
    }
    // Single rows are needed for the tail of a plan and as the source of the states.
    if (!functions_.contains(1)) throw LFM3AudioError::invalidModel("pack has no decode function");
    for (auto& [q, list] : functions_) {
        // Ascending spans let function() stop at the first that fits and report the last as the
        // limit.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->span < b->span; });
    }
    buckets_ = config_.prefill.buckets;
    std::sort(buckets_.begin(), buckets_.end(), std::greater<>());
    buckets_.erase(std::unique(buckets_.begin(), buckets_.end()), buckets_.end());

    auto inputs = LFM3AudioArrays::zeroInputs(head.modelDescription());
    const auto hidden = inputs.find("h");
    if (hidden == inputs.end()) throw LFM3AudioError::invalidModel("missing tensor h");
    // Shares the array with the head's inputs, so what greedy() copies into it is what the head
    // reads.
    headHidden_ = hidden->second;
    requireFloat16(*headHidden_, "h");
    requireValues(*headHidden_, "h", config_.hiddenSize);
    // Goes in before the provider is made, since the provider takes its list of names at
    // construction. Nothing in this code writes to it later, so it stays zero.
    inputs["rp"] = LFM3AudioArrays::float16({1, 1, std::size_t(std::max<std::int64_t>(config_.vocabSize, 1))}, 0.0f);
    headInputs_ = std::make_unique<LFM3AudioInputs>(std::move(inputs));
    headOutputs_ = LFM3AudioArrays::outputBackings(head.modelDescription());
    const auto values = headOutputs_.find("topk_v");
    const auto indices = headOutputs_.find("topk_i");
    // greedy() reads both arrays at the same index, so there must be at least as many indices as
    // scores.
    if (values != headOutputs_.end() && indices != headOutputs_.end()) {
        requireFloat16(*values->second, "topk_v");
        requireValues(*indices->second, "topk_i", count(*values->second));
    }
    headOptions_.outputBackings = headOutputs_;
    head_ = std::move(head);

    // Has to follow the sorting of functions_, as the states come from the first single-row
    // function; that one is built here if it was deferred.
    states_ = makeStates();
}

// Defined here because Stage and Function are complete types only in this source, and destroying
// the owned functions needs them complete.
LFM3AudioCoreMLBackbone::~LFM3AudioCoreMLBackbone() = default;

// Works on locals and stores them at the end, so a failed load or check leaves the function
// pending and a later call can try again.
void LFM3AudioCoreMLBackbone::build(Function& function) {
    std::vector<platform::Model> models;
    for (const auto& source : *function.pending) models.push_back(source.model());
    LFM3AudioArrayMap shared;
    for (const auto& model : models) {
        // emplace keeps the first array made for a name, so stages that declare the same input
        // read one array, and call() fills it once for all of them.
        for (auto& [name, array] : LFM3AudioArrays::zeroInputs(model.modelDescription())) shared.emplace(name, array);
    }
    const std::int64_t q = function.q;
    // call() writes through raw pointers with sizes taken from the config, so every array must be
    // proved large enough first. With q = 4 and fifoLen = 16, mask_s needs 4 * 20 = 80 values.
    for (const auto& [name, array] : shared) {
        if (name == "x") {
            requireFloat16(*array, name);
            requireValues(*array, name, q * config_.hiddenSize);
        } else if (name == "cos_g" || name == "sin_g" || name == "cos_s" || name == "sin_s") {
            requireFloat16(*array, name);
            requireValues(*array, name, q * config_.headDim);
        } else if (name == "mask_s") {
            requireFloat16(*array, name);
            requireValues(*array, name, q * (config_.fifoLen + q));
        } else if (name == "mask_g") {
            requireFloat16(*array, name);
            if (array->shape().size() < 4) throw LFM3AudioError::invalidModel("tensor mask_g has fewer than 4 dimensions");
            requireValues(*array, name, q * std::int64_t(array->shape()[3]));
        } else if (name == "onehot") {
            requireFloat16(*array, name);
            // call() sets the element at the chunk's first slot, and function() picks only
            // functions whose span covers the whole chunk, so span elements keep that index in
            // range.
            requireValues(*array, name, function.span);
        } else if (name == "write_pos") {
            requireValues(*array, name, 1);
        }
    }
    std::vector<Stage> stages;
    for (auto& model : models) {
        LFM3AudioArrayMap inputs;
        for (const auto& [name, description] : model.modelDescription().inputs) {
            if (auto array = shared.find(name); array != shared.end()) inputs.emplace(name, array->second);
        }
        auto outputs = LFM3AudioArrays::outputBackings(model.modelDescription());
        // The hidden output becomes the next stage's "x", or is read by feed() after the last
        // stage, so it must hold a full row for each of the q positions.
        const auto hidden = outputs.find("h");
        if (hidden == outputs.end()) throw LFM3AudioError::invalidModel("missing tensor h");
        requireFloat16(*hidden->second, "h");
        requireValues(*hidden->second, "h", q * config_.hiddenSize);
        Stage stage{std::move(model), LFM3AudioInputs(std::move(inputs)), {}, std::move(outputs)};
        stage.options.outputBackings = stage.outputs;
        stages.push_back(std::move(stage));
    }
    function.stages = std::move(stages);
    function.shared = std::move(shared);
    function.pending.reset();
}

// State i belongs to stage i in every function, which is how a long prefill call and the
// single-row calls after it continue the same context. It takes no lock itself, because reset()
// already holds it.
std::vector<std::shared_ptr<platform::ModelState>> LFM3AudioCoreMLBackbone::makeStates() {
    const auto decode = functions_.find(1);
    if (decode == functions_.end() || decode->second.empty()) throw LFM3AudioError::invalidModel("no decode function");
    Function& function = *decode->second.front();
    if (function.pending) build(function);
    std::vector<std::shared_ptr<platform::ModelState>> states;
    for (const auto& stage : function.stages) states.push_back(stage.model.makeState());
    return states;
}

// Picks the smallest span that holds the context after this call. At slot 600 with q = 32, 632
// slots are needed, so of spans 512 and 2048 the second is taken. The limit reported on failure is
// the largest span for this q, or 0 when no function has that row count.
LFM3AudioCoreMLBackbone::Function& LFM3AudioCoreMLBackbone::function(std::int64_t q) {
    const std::int64_t needed = slot_ + q;
    const auto list = functions_.find(q);
    if (list == functions_.end() || list->second.empty()) throw LFM3AudioError::contextFull(needed, 0);
    for (auto& function : list->second) {
        if (function->span < needed) continue;
        if (function->pending) build(*function);
        return *function;
    }
    throw LFM3AudioError::contextFull(needed, list->second.back()->span);
}

void LFM3AudioCoreMLBackbone::reset() {
    std::lock_guard guard(lock_);
    // Made before the counters are cleared, so if this throws, the old states and the slot they
    // belong to still match.
    states_ = makeStates();
    slot_ = 0;
    nPad_ = 0;
}

// Builds the functions of every span for one row count ahead of use, so a later feed need not wait
// for them to load. A row count without functions is ignored.
void LFM3AudioCoreMLBackbone::prepare(std::int64_t rows) {
    std::lock_guard guard(lock_);
    const auto list = functions_.find(rows);
    if (list == functions_.end()) return;
    for (auto& function : list->second) {
        if (function->pending) build(*function);
    }
}

std::int64_t LFM3AudioCoreMLBackbone::slot() const {
    std::lock_guard guard(lock_);
    return slot_;
}

// Padding slots are included in slot(), so slot() minus this is the number of real rows fed since
// the last reset.
std::int64_t LFM3AudioCoreMLBackbone::padding() const {
    std::lock_guard guard(lock_);
    return nPad_;
}

LFM3AudioFeedResult LFM3AudioCoreMLBackbone::feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) {
    // Held for the entire feed, as the input arrays, the states and the counters are rewritten by
    // each chunk.
    std::lock_guard guard(lock_);
    const auto hidden = std::size_t(config_.hiddenSize);
    const auto n = std::int64_t(rows.rowCount(hidden));
    if (n <= 0) throw LFM3AudioError::processingFailed("empty feed");
    const auto chunks = LFM3AudioPrefill::plan(n, buckets_, config_.prefill.padFirst && slot_ == 0, slot_);
    if (chunks.empty()) throw LFM3AudioError::processingFailed("no backbone call");

    // consumed counts rows of any kind and cursor only audio rows; both carry over from chunk to
    // chunk.
    std::size_t consumed = 0, cursor = 0;
    std::shared_ptr<MultiArray> last;
    for (const auto& chunk : chunks) {
        const auto real = std::size_t(chunk.q - chunk.nPad);
        last = call(chunk, [&](std::uint16_t* destination) {
            rows.write(consumed, real, destination, embedding_, cursor);
        });
        consumed += real;
    }
    // Padding sits at the front, so the final row of the last chunk is the newest real one,
    // whatever was padded.
    const std::uint16_t* row = LFM3AudioArrays::float16Data(*last, "h") + std::size_t(chunks.back().q - 1) * hidden;
    LFM3AudioFeedResult result;
    if (want.wantsLastHidden) {
        result.lastHidden.assign(row, row + hidden);
    } else {
        result.nextToken = greedy(row, want.suppress);
    }
    return result;
}

std::shared_ptr<MultiArray> LFM3AudioCoreMLBackbone::call(const LFM3AudioChunk& chunk,
                                                          const std::function<void(std::uint16_t*)>& fill) {
    Function& fn = function(chunk.q);
    if (chunk.nPad > 0) {
        if (chunk.slotStart != 0) throw LFM3AudioError::processingFailed("padding after slot 0");
        // Kept until reset(), because later chunks still need it for their positions and to hide
        // the padding slots.
        nPad_ = chunk.nPad;
    }
    const auto shared = [&](std::string_view name) -> MultiArray* {
        const auto found = fn.shared.find(name);
        return found == fn.shared.end() ? nullptr : found->second.get();
    };
    MultiArray* x = shared("x");
    if (!x) throw LFM3AudioError::invalidModel("missing tensor x");
    const auto hidden = std::size_t(config_.hiddenSize);
    std::uint16_t* rows = LFM3AudioArrays::float16Data(*x, "x");
    // The array still holds the previous call's rows, so the padding rows are cleared explicitly
    // before the real ones are written behind them.
    std::fill_n(rows, std::size_t(chunk.nPad) * hidden, std::uint16_t(0));
    fill(rows + std::size_t(chunk.nPad) * hidden);

    const std::int64_t q = chunk.q;
    // Positions count from the first real row. With 10 padding slots the first chunk starts at
    // -10, so its first real row is at 0, and a chunk starting at slot 32 begins at position 22.
    const std::int64_t p0 = chunk.slotStart - nPad_;
    const auto writeRope = [&](std::string_view cosName, std::string_view sinName, const LFM3AudioRope& rope) {
        MultiArray* cosArray = shared(cosName);
        MultiArray* sinArray = shared(sinName);
        if (!cosArray || !sinArray) return;
        std::uint16_t* cosValues = LFM3AudioArrays::float16Data(*cosArray, cosName);
        std::uint16_t* sinValues = LFM3AudioArrays::float16Data(*sinArray, sinName);
        const auto headDim = std::size_t(rope.headDim);
        const std::size_t half = headDim / 2;
        for (std::int64_t i = 0; i < q; ++i) {
            for (std::size_t j = 0; j < half; ++j) {
                const float angle = rope.invFreq[j] * float(p0 + i);
                const std::uint16_t c = platform::float16FromFloat(std::cos(angle));
                const std::uint16_t s = platform::float16FromFloat(std::sin(angle));
                const std::size_t at = std::size_t(i) * headDim + j;
                // Each value is stored twice, half a row apart: with headDim 8, pair 1 fills
                // elements 1 and 5.
                cosValues[at] = cosValues[at + half] = c;
                sinValues[at] = sinValues[at + half] = s;
            }
        }
    };
    writeRope("cos_g", "sin_g", ropeFull_);
    writeRope("cos_s", "sin_s", ropeSliding_);

    const std::uint16_t visible = platform::float16FromFloat(0.0f);
    const std::uint16_t masked = platform::float16FromFloat(hiddenScore);
    if (MultiArray* mask = shared("mask_g")) {
        std::uint16_t* values = LFM3AudioArrays::float16Data(*mask, "mask_g");
        // Everything is hidden first, which also wipes what the last call left, and the loop then
        // opens the allowed keys.
        std::fill_n(values, mask->count(), masked);
        const auto keys = std::int64_t(mask->shape()[3]);
        for (std::int64_t i = 0; i < q; ++i) {
            const std::int64_t t = chunk.slotStart + i;
            for (std::int64_t k = 0; k <= std::min(t, keys - 1); ++k) {
                // A row sees itself and earlier slots, but real rows do not see padding. With 10
                // padding slots, slot 12 sees 10 to 12, while slot 3, itself padding, sees 0 to 3
                // and so is not left with a fully hidden row.
                if (nPad_ == 0 || t < nPad_ || k >= nPad_) values[i * keys + k] = visible;
            }
        }
    }
    if (MultiArray* mask = shared("mask_s")) {
        std::uint16_t* values = LFM3AudioArrays::float16Data(*mask, "mask_s");
        std::fill_n(values, mask->count(), masked);
        const std::int64_t width = config_.fifoLen + q;
        for (std::int64_t i = 0; i < q; ++i) {
            const std::int64_t t = chunk.slotStart + i;
            for (std::int64_t k = 0; k < width; ++k) {
                // Column k stands for the slot fifoLen before the chunk plus k. With slotStart 20,
                // fifoLen 16 and q 4, the columns cover slots 4 to 23.
                const std::int64_t u = chunk.slotStart - config_.fifoLen + k;
                const bool samePart = nPad_ == 0 || (t < nPad_) == (u < nPad_);
                // Negative slots precede the context and stay hidden. In the same example with a
                // sliding window of 8 and no padding, the row for slot 21 sees slots 14 to 21,
                // which are columns 10 to 17.
                if (u >= 0 && u <= t && u > t - config_.slidingWindow && samePart) values[i * width + k] = visible;
            }
        }
    }
    if (MultiArray* position = shared("write_pos")) position->setValue(0, double(chunk.slotStart));
    if (MultiArray* onehot = shared("onehot")) {
        std::uint16_t* values = LFM3AudioArrays::float16Data(*onehot, "onehot");
        // Here visible serves simply as the half-precision zero that clears the previous call's
        // mark.
        std::fill_n(values, onehot->count(), visible);
        values[chunk.slotStart] = platform::float16FromFloat(1.0f);
    }

    if (fn.stages.empty()) throw LFM3AudioError::invalidModel("function has no stages");
    std::shared_ptr<MultiArray> previous;
    for (std::size_t i = 0; i < fn.stages.size(); ++i) {
        Stage& stage = fn.stages[i];
        // From the second stage on, "x" is the hidden output of the stage before. The first stage
        // keeps the shared array filled above.
        if (previous) stage.inputs.set(previous, "x");
        const auto outputs = stage.model.prediction(stage.inputs, *states_.at(i), stage.options);
        previous = outputs.featureValue("h");
        if (!previous) throw LFM3AudioError::invalidModel("missing tensor h");
    }
    // Moves on only after all stages have run, and counts padding too: 22 rows padded to 32 leave
    // the slot at 32.
    slot_ = chunk.slotStart + q;
    return previous;
}

// Runs the head on one hidden row and returns the best-scoring id that is not suppressed. The ids
// and scores are read from the backings given to the head at construction.
std::int32_t LFM3AudioCoreMLBackbone::greedy(const std::uint16_t* row, const std::set<std::int32_t>& suppress) {
    std::memcpy(LFM3AudioArrays::float16Data(*headHidden_, "h"), row, std::size_t(config_.hiddenSize) * sizeof(std::uint16_t));
    head_->prediction(*headInputs_, headOptions_);
    const auto values = headOutputs_.find("topk_v");
    if (values == headOutputs_.end()) throw LFM3AudioError::invalidModel("missing tensor topk_v");
    const auto indices = headOutputs_.find("topk_i");
    if (indices == headOutputs_.end()) throw LFM3AudioError::invalidModel("missing tensor topk_i");
    const MultiArray& scores = *values->second;
    // A rank-3 score array is read as one candidate list per vocabulary chunk along axis 1;
    // another rank counts as a single list.
    const std::size_t chunks = scores.shape().size() == 3 ? std::max<std::size_t>(scores.shape()[1], 1) : 1;
    const std::size_t per = scores.count() / chunks;
    const std::int64_t stride = config_.topk ? config_.topk->chunkSize : config_.vocabSize;
    const std::uint16_t* scoreValues = LFM3AudioArrays::float16Data(scores, "topk_v");
    float best = -std::numeric_limits<float>::infinity();
    std::int64_t choice = -1;
    for (std::size_t c = 0; c < chunks; ++c) {
        for (std::size_t j = 0; j < per; ++j) {
            const std::size_t at = c * per + j;
            // Indices are relative to their chunk: with a stride of 1000, index 5 in chunk 2 is id
            // 2005.
            const std::int64_t id = std::int64_t(c) * stride + std::int64_t(indices->second->value(at));
            const float score = platform::floatFromFloat16(scoreValues[at]);
            // Written as a negation so that a NaN score is skipped as well. On a tie the earlier
            // candidate stays.
            if (!(score > best)) continue;
            // Rejected before the cast, which could otherwise turn the id into a different,
            // valid-looking one.
            if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) continue;
            // Skipped before best is raised, so a suppressed id with a high score does not block
            // the next candidate.
            if (suppress.contains(std::int32_t(id))) continue;
            best = score;
            choice = id;
        }
    }
    // Reached, for example, when every candidate the head offered is suppressed; ids outside its
    // top lists are not considered.
    if (choice < 0) throw LFM3AudioError::processingFailed("head returned no candidate");
    return std::int32_t(choice);
}

}  // namespace sonavel
