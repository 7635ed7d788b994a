/*
 * Plays the recognition models with small C++ functions whose answers can be predicted, and
 * records what they are fed. An id travels as the first two values of a 2048-wide row: the
 * embedding table holds such rows, a stage passes x on as h, and the head reads the id back and
 * answers with the script's candidates. The encoder makes rows of the same form, numbered by a
 * call count that lives in its conv cache. Each model function appends to the recorder it was
 * built with, under the recorder's lock.
 */
#include "lfm3audio-test-models.hpp"

#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/ml/float16.hpp"
#include "platform/ml/multi-array-values.hpp"

namespace sonavel::testing {

using platform::FeatureDescriptions;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

// Splits the id into quotient and remainder by 1024, as half precision holds integers exactly only
// up to 2048: id 1500 becomes 1 and 476, where 1500 + 1024 in one half could be rounded. The other
// 2046 values stay zero, so the row of id 0 is all zeros.
std::vector<std::uint16_t> rowOfId(std::int64_t id) {
    std::vector<std::uint16_t> row(2048, 0);
    row[0] = platform::float16FromFloat(float(id / 1024));
    row[1] = platform::float16FromFloat(float(id % 1024));
    return row;
}

// Inverse of rowOfId. Reads only the first two halves, so a caller may pass a two-element buffer
// instead of a whole row.
std::int64_t idOfRow(const std::uint16_t* row) {
    return std::int64_t(platform::floatFromFloat16(row[0])) * 1024 + std::int64_t(platform::floatFromFloat16(row[1]));
}

// Copies the matching calls while holding the lock, in the order they were recorded, so the result
// stays valid when models go on running or clear() is called.
std::vector<LFM3AudioRecorder::StageCall> LFM3AudioRecorder::calls(std::size_t stage) const {
    std::lock_guard guard(lock);
    std::vector<StageCall> result;
    for (const auto& call : stageCalls) {
        if (call.stage == stage) result.push_back(call);
    }
    return result;
}

void LFM3AudioRecorder::clear() {
    std::lock_guard guard(lock);
    stageCalls.clear();
    headIds.clear();
    encoderCalls.clear();
}

// The 1024 ids fill exactly two head chunks of 512, while the embedding table has rows for the
// first 300 ids only. The buckets are out of order and name 4 twice, and three of the four
// functions give no span.
LFM3AudioPackConfig testPackConfig() {
    return LFM3AudioPackConfig::fromJson(R"({
        "hidden_size": 2048, "vocab_size": 1024, "head_dim": 8, "cache_len": 128, "fifo_len": 4, "sliding_window": 3,
        "rope": {"full": {"theta": 10000.0, "pairs": 4}, "sliding": {"theta": 100.0, "pairs": 2}},
        "embedding": {"file": "embed_tokens.f16.bin", "shape": [300, 2048]},
        "stages": [
          {"package": "StageA.mlpackage", "functions": []},
          {"package": "StageB.mlpackage", "functions": [
            {"name": "d32", "q": 1, "span": 32, "role": "decode"},
            {"name": "d128", "q": 1, "role": "decode"},
            {"name": "p4", "q": 4, "role": "prefill"},
            {"name": "p16", "q": 16, "role": "prefill"}]}],
        "prefill": {"buckets": [1, 4, 16, 4], "pad_first": true},
        "topk": {"k": 4, "chunks": 2, "chunk_size": 512},
        "head": {"package": "Head.mlpackage"}})");
}

namespace {

platform::FeatureDescription fixed(MultiArray::Shape shape, MultiArrayDataType type = MultiArrayDataType::float16) {
    return {.multiArrayConstraint = MultiArrayConstraint::fixed(std::move(shape), type)};
}

}  // namespace

platform::BuiltInModel syntheticStageModel(const LFM3AudioPackConfig& config, std::size_t stage,
                                           std::shared_ptr<LFM3AudioRecorder> recorder) {
    platform::BuiltInModel model;
    const auto cacheLen = std::size_t(config.cacheLen);
    // Counts, per cache slot, how many calls have written it. It lives in the model state, so the
    // counts carry over between calls made with the same state and begin anew with another.
    model.state = {{"written", {.shape = {cacheLen}, .dataType = MultiArrayDataType::float32}}};
    const auto hidden = std::size_t(config.hiddenSize);
    const auto headDim = std::size_t(config.headDim);
    for (const auto& plan : config.callPlans()) {
        const auto q = std::size_t(plan.q);
        const auto span = std::size_t(plan.span);
        const std::string name = plan.calls.at(stage);
        FeatureDescriptions inputs{{"x", fixed({1, q, hidden})}};
        // Only the first stage declares the rotations, masks and one-hot row; the others get x and
        // write_pos, which every stage needs to count its writes. The width of mask_s grows with
        // the call: with a fifo of 4, a call of 4 rows has 8 columns and one of 16 rows has 20.
        if (stage == 0) {
            inputs.merge(FeatureDescriptions{
                {"cos_g", fixed({q, headDim})},
                {"sin_g", fixed({q, headDim})},
                {"cos_s", fixed({q, headDim})},
                {"sin_s", fixed({q, headDim})},
                {"mask_g", fixed({1, 1, q, span})},
                {"mask_s", fixed({1, 1, q, std::size_t(config.fifoLen) + q})},
                {"write_pos", fixed({1}, MultiArrayDataType::int32)},
                {"onehot", fixed({span})},
            });
        } else {
            inputs.emplace("write_pos", fixed({1}, MultiArrayDataType::int32));
        }
        // The lambda copies q, the names and the shared pointer, so the recorder lives as long as
        // the model's functions do.
        model.functions[name] = {
            .inputs = inputs,
            .outputs = {{"h", fixed({1, q, hidden})}},
            .run = [=](const platform::FeatureProvider& features, platform::ModelState* state) {
                LFM3AudioRecorder::StageCall call{stage, name, {}, {}};
                for (const auto& feature : features.featureNames()) {
                    call.inputs[feature] = platform::readFloats(*features.requiredFeature(feature));
                }
                auto written = state->buffer("written");
                // Taken before the loop below adds this call's writes, so writtenBefore shows what
                // earlier calls left in the state.
                call.writtenBefore = platform::readFloats(*written);
                const auto position = std::size_t(features.requiredFeature("write_pos")->value(0));
                // Rows past the end of the cache are not counted: with 128 slots, 4 rows at
                // position 126 mark only slots 126 and 127.
                for (std::size_t i = 0; i < q && position + i < cacheLen; ++i) {
                    written->setValue(position + i, written->value(position + i) + 1);
                }
                {
                    std::lock_guard guard(recorder->lock);
                    recorder->stageCalls.push_back(std::move(call));
                }
                // The output repeats the input, so the id in a row comes through each stage
                // unchanged and the head can tell which row it was given.
                auto h = MultiArray::make({1, q, hidden}, MultiArrayDataType::float16);
                platform::copyElements(*features.requiredFeature("x"), *h);
                return platform::BuiltInModel::Outputs{{"h", h}};
            },
        };
        // Overwritten on each pass, so the last call plan's function ends up as the default.
        model.defaultFunction = name;
    }
    return model;
}

platform::BuiltInModel syntheticHeadModel(const LFM3AudioPackConfig& config, LFM3AudioHeadScript script,
                                          std::shared_ptr<LFM3AudioRecorder> recorder) {
    // Without a topk section the head has one chunk of 4 candidates, and the stride is the whole
    // vocabulary, so indices are then the ids themselves.
    const auto chunks = std::size_t(config.topk ? config.topk->chunks : 1);
    const auto k = std::size_t(config.topk ? config.topk->k : 4);
    const std::int64_t stride = config.topk ? config.topk->chunkSize : config.vocabSize;
    platform::BuiltInModel model;
    model.functions["main"] = {
        .inputs = {{"h", fixed({1, 1, std::size_t(config.hiddenSize)})}},
        .outputs = {{"topk_v", fixed({1, chunks, k})}, {"topk_i", fixed({1, chunks, k}, MultiArrayDataType::int32)}},
        .run = [=](const platform::FeatureProvider& features, platform::ModelState*) {
            const auto row = features.requiredFeature("h");
            std::vector<std::uint16_t> first(2);
            first[0] = platform::float16FromFloat(float(row->value(0)));
            first[1] = platform::float16FromFloat(float(row->value(1)));
            const std::int64_t id = idOfRow(first.data());
            {
                std::lock_guard guard(recorder->lock);
                recorder->headIds.push_back(id);
            }
            auto values = MultiArray::make({1, chunks, k}, MultiArrayDataType::float16);
            auto indices = MultiArray::make({1, chunks, k}, MultiArrayDataType::int32);
            std::vector<std::size_t> used(chunks, 0);
            // Slots the script leaves unfilled must lose to every finite score.
            for (std::size_t i = 0; i < chunks * k; ++i) values->setValue(i, -INFINITY);
            // Candidates fill their chunk's slots in script order, unsorted, and indices are
            // relative to the chunk. With stride 512 and k 4, id 700 goes to chunk 1 as index 188,
            // in slot 4 if it is that chunk's first. The script must name at most k ids per chunk,
            // and used.at throws for an id beyond the last chunk.
            for (const auto& [candidate, score] : script(id)) {
                const auto chunk = std::size_t(candidate / stride);
                const std::size_t at = chunk * k + used.at(chunk)++;
                values->setValue(at, score);
                indices->setValue(at, double(candidate % stride));
            }
            return platform::BuiltInModel::Outputs{{"topk_v", values}, {"topk_i", indices}};
        },
    };
    return model;
}

platform::BuiltInModel syntheticEncoderModel(const std::vector<std::size_t>& tokens,
                                             std::shared_ptr<LFM3AudioRecorder> recorder,
                                             std::optional<std::size_t> embRows) {
    platform::BuiltInModel model;
    for (std::size_t n : tokens) {
        // embRows lets the emb output have a row count other than the n the function is named for.
        const std::size_t rows = embRows.value_or(n);
        const std::string name = "n" + std::to_string(n);
        model.functions[name] = {
            .inputs = {{"mel", fixed({1, 128, 8 * n + 8})},
                       {"m1", fixed({1, 4 * n + 4})},
                       {"m2", fixed({1, 2 * n + 2})},
                       {"mask", fixed({1, n, 31 + n})},
                       {"conv", fixed({1, 4})},
                       {"k", fixed({1, 2})},
                       {"v", fixed({1, 2})}},
            .outputs = {{"conv_out", fixed({1, 4})},
                        {"k_out", fixed({1, 2})},
                        {"v_out", fixed({1, 2})},
                        {"emb", fixed({1, rows, 2048})}},
            .run = [=](const platform::FeatureProvider& features, platform::ModelState*) {
                LFM3AudioRecorder::EncoderCall call{n, {}};
                for (const auto& feature : features.featureNames()) {
                    call.inputs[feature] = platform::readFloats(*features.requiredFeature(feature));
                }
                const auto& mel = call.inputs.at("mel");
                const auto& conv = call.inputs.at("conv");
                auto convOut = MultiArray::make({1, 4}, MultiArrayDataType::float16);
                platform::copyElements(*features.requiredFeature("conv"), *convOut);
                // The first conv value is the call counter: it goes up by one here, and reaches
                // the next call only if the caller feeds conv_out back as conv. The k and v caches
                // pass through unchanged.
                convOut->setValue(0, conv[0] + 1);
                auto kOut = MultiArray::make({1, 2}, MultiArrayDataType::float16);
                platform::copyElements(*features.requiredFeature("k"), *kOut);
                auto vOut = MultiArray::make({1, 2}, MultiArrayDataType::float16);
                platform::copyElements(*features.requiredFeature("v"), *vOut);
                auto emb = MultiArray::make({1, rows, 2048}, MultiArrayDataType::float16);
                for (std::size_t r = 0; r < rows; ++r) {
                    // The id tells call and row: row 5 of the call that got count 2 is 1000 + 128
                    // + 5 = 1133, stored as 1 and 109. Calls keep their ids apart as long as they
                    // give at most 64 rows.
                    const auto row = rowOfId(1000 + 64 * std::int64_t(conv[0]) + std::int64_t(r));
                    emb->setValue(r * 2048, platform::floatFromFloat16(row[0]));
                    emb->setValue(r * 2048 + 1, platform::floatFromFloat16(row[1]));
                    // Carries one mel value per row, from the first bin at frame 8 + 8r, to show
                    // which frames the call was given. The check matters when rows exceeds n: for
                    // n = 12 the bin has 104 frames, row 11 reads frame 96, and row 12 would read
                    // into the next bin.
                    if (8 + 8 * r < 8 * n + 8) emb->setValue(r * 2048 + 2, mel[8 + 8 * r]);
                }
                {
                    std::lock_guard guard(recorder->lock);
                    recorder->encoderCalls.push_back(std::move(call));
                }
                return platform::BuiltInModel::Outputs{{"conv_out", convOut}, {"k_out", kOut}, {"v_out", vOut}, {"emb", emb}};
            },
        };
        model.defaultFunction = name;
    }
    return model;
}

// Sets the file to its full size first, so rows not listed read as zeros without being written;
// each row takes 4096 bytes, 2048 halves. Ids must be below vocab, or the write would lengthen the
// file. The assertions return from the function on failure, which is why it returns void.
void writeEmbeddingTable(const std::filesystem::path& file, std::size_t vocab, const std::vector<std::int64_t>& ids) {
    std::filesystem::create_directories(file.parent_path());
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::ftruncate(descriptor, off_t(vocab * 2048 * 2)), 0);
    for (auto id : ids) {
        const auto row = rowOfId(id);
        ASSERT_EQ(::pwrite(descriptor, row.data(), 4096, off_t(std::size_t(id) * 4096)), 4096);
    }
    ::close(descriptor);
}

// Withdraws every name this registry registered, so keep it alive while its bundles are still to
// be loaded.
LFM3AudioModelRegistry::~LFM3AudioModelRegistry() {
    for (const auto& name : names_) platform::unregisterBuiltInModel(name);
}

void LFM3AudioModelRegistry::write(platform::BuiltInModel model, const std::filesystem::path& bundle) {
    // Shared by all registries in the process, so two of them alive at once never register the
    // same name.
    static std::atomic<int> counter{0};
    names_.push_back("synthetic-lfm3audio-" + std::to_string(++counter));
    platform::registerBuiltInModel(names_.back(), std::move(model));
    platform::writeBuiltInModelBundle(bundle, names_.back());
}

platform::Model LFM3AudioModelRegistry::add(platform::BuiltInModel model, const std::filesystem::path& bundle,
                                            std::optional<std::string> function) {
    // The bundle has to be written first, as the load reads it from disk.
    write(std::move(model), bundle);
    return platform::Model::load(bundle, {.functionName = std::move(function)});
}

}  // namespace sonavel::testing
