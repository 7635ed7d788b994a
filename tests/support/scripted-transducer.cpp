/*
 * Registers fake transducer models whose tensors carry bookkeeping numbers, so that decoding them
 * follows a script. The constructor copies the script into Shared, then declares each model's
 * shapes and run function, registers it and writes its bundle, followed by the tokenizer and
 * metadata files. At run time the encoder writes frame + 1 for each frame with sound, the decoder
 * state counts the tokens fed, and the joint step looks both numbers up in the script. The run
 * functions share one Shared object, through which the test reads call counts and plans failures.
 */
#include "support/scripted-transducer.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <mutex>

#include <fmt/format.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace testsupport {

using platform::BuiltInModel;
using platform::FeatureDescription;
using platform::FeatureProvider;
using platform::ModelState;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

namespace {

constexpr std::size_t projectionWidth = 640;
// One class more than the vocabulary, for blank.
constexpr std::size_t logitsWidth = scriptedVocabSize + 1;

FeatureDescription fixed(MultiArray::Shape shape, MultiArrayDataType type = MultiArrayDataType::float32) {
    return {.multiArrayConstraint = MultiArrayConstraint::fixed(std::move(shape), type)};
}

std::shared_ptr<MultiArray> floats(MultiArray::Shape shape, MultiArrayDataType type = MultiArrayDataType::float32) {
    return MultiArray::make(std::move(shape), type);
}

// Single-frame tensors carry their number in element 0, so one value is enough.
float first(const FeatureProvider& inputs, std::string_view name) {
    return platform::readFloats(*inputs.requiredFeature(name), 1)[0];
}

}  // namespace

struct ScriptedTransducer::Shared {
    // Entry n is given after n emissions and only at its own frame. Entries must be in frame
    // order: one whose frame has already passed is not emitted and holds back those after it.
    std::vector<ScriptedToken> script;
    std::map<std::int64_t, std::vector<std::int64_t>> frameScript;
    std::set<std::int64_t> deafChunks;
    // Guards calls and failAt. The script fields need no lock because they are filled before a
    // model is registered and only read afterwards.
    std::mutex lock;
    std::map<std::string, int> calls;

    // Holds the absolute call number at which each stem fails, on the same count as calls.
    std::map<std::string, int> failAt;

    // Throws at the call that failAt names, once.
    void count(const std::string& stem) {
        // Counting and comparing under one lock gives concurrent runs distinct numbers. The entry
        // is erased before the throw, so a retry goes through.
        std::lock_guard guard(lock);
        int call = ++calls[stem];
        auto failure = failAt.find(stem);
        if (failure != failAt.end() && failure->second == call) {
            failAt.erase(failure);
            throw std::runtime_error("scripted failure of " + stem);
        }
    }
    // The token for encoder value e (frame + 1, 0 for no frame) after n emissions.
    std::int64_t decide(float encoderValue, float emitted) const {
        // With script entries (frame 2, token 0) and (frame 2, token 1), encoder value 3 gives
        // token 0 after no emissions, token 1 after one and blank after two. Value 0 becomes frame
        // -1 and gives blank.
        const auto frame = static_cast<std::int64_t>(std::lround(encoderValue)) - 1;
        const auto n = static_cast<std::size_t>(std::lround(emitted));
        if (frame < 0 || n >= script.size() || script[n].frame != frame) return scriptedBlank;
        return script[n].token;
    }
    BuiltInModel::Outputs byFrame(float encoderValue, const FeatureProvider& inputs) const;
};

namespace {

// The chosen token scores 2 against -1 elsewhere, so an argmax finds it. The token is used as an
// index and must lie between 0 and logitsWidth - 1.
std::shared_ptr<MultiArray> oneHotLogits(std::int64_t token) {
    auto logits = floats({1, 1, 1, logitsWidth});
    std::vector<float> values(logitsWidth, -1.0f);
    values[static_cast<std::size_t>(token)] = 2.0f;
    platform::writeFloats(*logits, values);
    return logits;
}

// The next decoder state: one more token fed.
std::pair<std::shared_ptr<MultiArray>, std::shared_ptr<MultiArray>> advancedState(const FeatureProvider& inputs) {
    // Element 0 grows by one on each call, whatever the joint step decides. A caller therefore
    // keeps the new state only after a token: kept after a blank, it would skip a script entry.
    auto h = inputs.requiredFeature("h_in");
    auto c = inputs.requiredFeature("c_in");
    auto hOut = floats(h->shape());
    auto cOut = floats(c->shape());
    auto values = platform::readFloats(*h);
    values[0] += 1;
    platform::writeFloats(*hOut, values);
    platform::copyElements(*c, *cOut);
    return {hOut, cOut};
}

}  // namespace

// The state holds the frame last emitted at (element 1) and how many tokens it gave (element 2).
BuiltInModel::Outputs ScriptedTransducer::Shared::byFrame(float encoderValue, const FeatureProvider& inputs) const {
    auto state = platform::readFloats(*inputs.requiredFeature("h_in"));
    const float value = std::round(encoderValue);
    // If frame 4 scripts {0, 2}, its encoder value is 5. From a zero state the first call gives
    // token 0 and stores (5, 1), the second gives token 2 and stores (5, 2), and the third gives
    // blank. A different encoder value starts again at 0.
    const auto emitted = static_cast<std::size_t>(state[1] == value ? state[2] : 0.0f);
    std::int64_t token = scriptedBlank;
    auto tokens = frameScript.find(static_cast<std::int64_t>(value) - 1);
    if (value >= 1 && tokens != frameScript.end() && emitted < tokens->second.size()) token = tokens->second[emitted];
    state[1] = value;
    state[2] = float(emitted + 1);
    auto h = floats({1, 1, 3});
    platform::writeFloats(*h, state);
    auto c = floats({1, 1, 3});
    platform::copyElements(*inputs.requiredFeature("c_in"), *c);
    return {{"logits", oneHotLogits(token)}, {"h_out", h}, {"c_out", c}};
}

ScriptedTransducer::ScriptedTransducer(const std::filesystem::path& folder, ScriptedTransducerOptions options)
    : folder_(folder), options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    // Registration names are global to the process, so the serial keeps several instances apart.
    static std::atomic<int> serial{0};
    const std::string prefix = fmt::format("scripted-transducer-{}-", serial++);
    shared_->script = options_.script;
    shared_->frameScript = options_.frameScript;
    shared_->deafChunks = options_.deafChunks;
    std::filesystem::create_directories(folder_);
    // The run functions capture this pointer and not the object itself, so a model that is still
    // held elsewhere keeps its script after the destructor.
    auto shared = shared_;
    const auto bands = static_cast<std::size_t>(options_.melFeatures);
    // The two extra columns precede the new ones, as pre_encode_cache in the metadata states. For
    // 56 chunk columns there are 58 in total and 7 encoder frames; frame 0 looks at columns 2 to 9
    // and frame 6 at 50 to 57.
    const auto totalFrames = static_cast<std::size_t>(options_.chunkMelFrames + 2);
    const auto frames = static_cast<std::size_t>(options_.chunkMelFrames / 8);
    const auto width = static_cast<std::size_t>(options_.encoderDim);
    const auto k = static_cast<std::size_t>(options_.batchedK);
    const auto projectionType = options_.float16Projection ? MultiArrayDataType::float16 : MultiArrayDataType::float32;
    const bool projection = options_.encoderProjection;
    const bool stateful = options_.statefulEncoder;

    // The name is recorded for the destructor, and the bundle refers to the model by that same
    // name. Only the encoder's bundle name comes from the options.
    auto add = [&](const std::string& stem, BuiltInModel model) {
        registered_.push_back(prefix + stem);
        platform::registerBuiltInModel(prefix + stem, std::move(model));
        const auto bundle = stem == "encoder" ? folder_ / options_.encoderBundle : folder_ / (stem + ".mlmodelc");
        platform::writeBuiltInModelBundle(bundle, prefix + stem);
    };

    BuiltInModel encoder;
    auto& encode = encoder.functions["main"];
    encode.inputs = {{"mel", fixed({1, bands, totalFrames})},
                     {"mel_length", fixed({1}, MultiArrayDataType::int32)},
                     {"cache_len", fixed({1}, MultiArrayDataType::int32)}};
    if (options_.promptInput) encode.inputs["prompt_id"] = fixed({1}, MultiArrayDataType::int32);
    encode.outputs = {{"encoded", fixed({1, width, frames})}, {"cache_len_out", fixed({1}, MultiArrayDataType::int32)}};
    if (projection) encode.outputs["encoder_proj"] = fixed({1, frames, projectionWidth}, projectionType);
    // A stateful encoder keeps both caches in its model state; otherwise they travel as inputs and
    // outputs and the caller hands them on.
    if (stateful) {
        encoder.state = {{"cache_channel", {.shape = {1, 2}}}, {"cache_time", {.shape = {1, 2}}}};
    } else {
        encode.inputs["cache_channel"] = fixed({1, 2});
        encode.inputs["cache_time"] = fixed({1, 2});
        encode.outputs["cache_channel_out"] = fixed({1, 2});
        encode.outputs["cache_time_out"] = fixed({1, 2});
    }
    encode.run = [shared, frames, width, projection, stateful, bands, totalFrames](const FeatureProvider& inputs,
                                                                                  ModelState* state) {
        // Counted before anything is changed, so a planned failure leaves the cache state as it
        // was and the chunk can be run again.
        shared->count("encoder");
        // cache_len is one more than the number of frames already encoded. With 1 and 7 frames,
        // the values below are 1 to 7 and cache_len_out is 8, from which the next chunk goes on.
        const auto base = static_cast<std::int64_t>(first(inputs, "cache_len")) - 1;
        auto mel = platform::readFloats(*inputs.requiredFeature("mel"));
        auto chunks = stateful ? state->buffer("cache_channel") : inputs.requiredFeature("cache_channel");
        // The cache holds the chunks encoded before this one, so deafChunks counts from 0.
        const bool deaf = shared->deafChunks.contains(static_cast<std::int64_t>(chunks->value(0)));
        auto encoded = floats({1, width, frames});
        auto proj = floats({1, frames, projectionWidth});
        for (std::size_t t = 0; t < frames; ++t) {
            // A frame is numbered only where its eight new mel columns hold sound.
            float loudest = -100;
            for (std::size_t band = 0; band < bands; ++band) {
                for (std::size_t column = 2 + 8 * t; column < std::min(totalFrames, 2 + 8 * t + 8); ++column) {
                    loudest = std::max(loudest, mel[band * totalFrames + column]);
                }
            }
            // Zero marks a frame without sound, or any frame of a deaf chunk, and leads to blank
            // in the joint step.
            const double value = loudest > -10 && !deaf ? double(base + std::int64_t(t) + 1) : 0.0;
            encoded->setValue(t, value);  // element [0, 0, t]
            // Here the frame axis comes before the width axis, so frame t starts at t *
            // projectionWidth, not at t.
            proj->setValue(t * projectionWidth, value);
        }
        auto length = MultiArray::make({1}, MultiArrayDataType::int32);
        length->setValue(0, double(base + 1 + std::int64_t(frames)));
        BuiltInModel::Outputs outputs = {{"encoded", encoded}, {"cache_len_out", length}};
        if (projection) outputs["encoder_proj"] = proj;
        // The channel cache counts the chunks encoded.
        auto nextChunks = floats({1, 2});
        nextChunks->setValue(0, chunks->value(0) + 1);
        if (stateful) {
            // The buffer belongs to the model state, so it is advanced in place and no cache
            // output is returned.
            chunks->setValue(0, chunks->value(0) + 1);
        } else {
            outputs["cache_channel_out"] = nextChunks;
            auto time = floats({1, 2});
            platform::copyElements(*inputs.requiredFeature("cache_time"), *time);
            outputs["cache_time_out"] = time;
        }
        return outputs;
    };
    add("encoder", std::move(encoder));

    const FeatureDescription tokenInput = fixed({1, 1}, MultiArrayDataType::int32);
    const FeatureDescription tokenLength = fixed({1}, MultiArrayDataType::int32);
    // Element 0 counts the tokens fed; elements 1 and 2 are used by byFrame(). The metadata below
    // repeats this shape as one layer of 3.
    const FeatureDescription state = fixed({1, 1, 3});
    auto decoderInputs = [&] {
        return platform::FeatureDescriptions{{"token", tokenInput}, {"token_length", tokenLength}, {"h_in", state}, {"c_in", state}};
    };

    for (const auto& stem : options_.models) {
        BuiltInModel model;
        auto& function = model.functions["main"];
        // The joint models replace these inputs, while the combined decoder and joint models add
        // an encoder input to them.
        function.inputs = decoderInputs();
        if (stem == "decoder") {
            function.outputs = {{"decoder_out", fixed({1, projectionWidth, 1})}, {"h_out", state}, {"c_out", state}};
            function.run = [shared](const FeatureProvider& inputs, ModelState*) {
                shared->count("decoder");
                auto out = floats({1, projectionWidth, 1});
                // Passes on the count from before this call: the first feed, from a zero state,
                // gives 0 and so selects script entry 0.
                out->setValue(0, first(inputs, "h_in"));
                auto [h, c] = advancedState(inputs);
                return BuiltInModel::Outputs{{"decoder_out", out}, {"h_out", h}, {"c_out", c}};
            };
        } else if (stem == "joint") {
            function.inputs = {{"encoder", fixed({1, width, 1})}, {"decoder", fixed({1, projectionWidth, 1})}};
            function.outputs = {{"logits", fixed({1, 1, 1, logitsWidth})}};
            function.run = [shared](const FeatureProvider& inputs, ModelState*) {
                shared->count("joint");
                return BuiltInModel::Outputs{
                    {"logits", oneHotLogits(shared->decide(first(inputs, "encoder"), first(inputs, "decoder")))}};
            };
        } else if (stem == "decoder_joint" || stem == "decoder_joint_argmax" || stem == "decoder_joint_noencproj") {
            const bool projected = stem == "decoder_joint_noencproj";
            const bool argmax = stem == "decoder_joint_argmax";
            if (projected) {
                function.inputs["encoder_proj"] = fixed({1, 1, projectionWidth});
            } else {
                function.inputs["encoder"] = fixed({1, width, 1});
            }
            function.outputs = {{"h_out", state}, {"c_out", state}};
            if (argmax) {
                function.outputs["token_id"] = fixed({1}, MultiArrayDataType::int32);
            } else {
                function.outputs["logits"] = fixed({1, 1, 1, logitsWidth});
            }
            function.run = [shared, stem, projected, argmax](const FeatureProvider& inputs, ModelState*) {
                shared->count(stem);
                const float encoderValue = first(inputs, projected ? "encoder_proj" : "encoder");
                // A frame script takes precedence over the plain script and uses its own state
                // elements.
                if (!shared->frameScript.empty()) return shared->byFrame(encoderValue, inputs);
                auto token = shared->decide(encoderValue, first(inputs, "h_in"));
                auto [h, c] = advancedState(inputs);
                BuiltInModel::Outputs outputs = {{"h_out", h}, {"c_out", c}};
                if (argmax) {
                    auto id = MultiArray::make({1}, MultiArrayDataType::int32);
                    id->setValue(0, double(token));
                    outputs["token_id"] = id;
                } else {
                    outputs["logits"] = oneHotLogits(token);
                }
                return outputs;
            };
        } else if (stem == "joint_noencproj_batched") {
            function.inputs = {{"encoder_proj", fixed({1, k, projectionWidth})}, {"decoder", fixed({1, projectionWidth, 1})}};
            function.outputs = {{"logits", fixed({1, k, 1, logitsWidth}, projectionType)}};
            function.run = [shared, k](const FeatureProvider& inputs, ModelState*) {
                shared->count("joint_noencproj_batched");
                auto window = platform::readFloats(*inputs.requiredFeature("encoder_proj"));
                // One count serves all k rows, so only rows at the frame of the current script
                // entry hold a token and the others are blank. Once that token is fed, the later
                // rows have to be asked again with the new decoder output.
                const float emitted = first(inputs, "decoder");
                auto logits = floats({1, k, 1, logitsWidth});
                std::vector<float> values(k * logitsWidth, -1.0f);
                for (std::size_t row = 0; row < k; ++row) {
                    values[row * logitsWidth + std::size_t(shared->decide(window[row * projectionWidth], emitted))] = 2.0f;
                }
                platform::writeFloats(*logits, values);
                return BuiltInModel::Outputs{{"logits", logits}};
            };
        }
        add(stem, std::move(model));
    }

    const std::string mark = "\xE2\x96\x81";
    // Tokens 4 and 5 are the ones the metadata lists as lang_tag_token_ids, and 8 is its
    // blank_idx.
    testsupport::writeFile(folder_ / "tokenizer.json",
                           fmt::format(R"({{"0": "{0}hello", "1": "{0}world", "2": "s", "3": ".", "4": "<en>", "5": "<de>",)"
                                       R"( "6": "{0}again", "7": "!", "8": "<blank>"}})",
                                       mark));
    // The literal sizes must agree with the shapes declared above: [1, 2] for both caches, 3 for
    // the decoder state and 2 for the leading mel columns.
    testsupport::writeFile(folder_ / "metadata.json", fmt::format(R"({{"chunk_mel_frames": {}, "mel_features": {},)"
                                                                  R"( "pre_encode_cache": 2, "total_mel_frames": {},)"
                                                                  R"( "vocab_size": 8, "blank_idx": 8, "encoder_dim": {},)"
                                                                  R"( "decoder_hidden": 3, "decoder_layers": 1,)"
                                                                  R"( "cache_channel_shape": [1, 2], "cache_time_shape": [1, 2],)"
                                                                  R"( "num_prompts": 4, "default_prompt_id": 0,)"
                                                                  R"( "prompt_dictionary": {{"auto": 0, "en": 1, "de": 2}},)"
                                                                  R"( "lang_tag_token_ids": [4, 5]}})",
                                                                  options_.chunkMelFrames, options_.melFeatures,
                                                                  totalFrames, options_.encoderDim));
}

ScriptedTransducer::~ScriptedTransducer() {
    for (const auto& name : registered_) platform::unregisterBuiltInModel(name);
}

ModelCalls ScriptedTransducer::calls() const {
    std::lock_guard guard(shared_->lock);
    // Returns a copy made under the lock, so later runs do not change what the test holds.
    return {shared_->calls};
}

void ScriptedTransducer::failOnce(const std::string& stem, int call) {
    std::lock_guard guard(shared_->lock);
    // The offset counts from the calls made so far: after 3 calls, 1 plans the failure for call 4.
    // Looking the stem up first avoids adding a zero entry that calls() would report.
    shared_->failAt[stem] = (shared_->calls.count(stem) ? shared_->calls[stem] : 0) + call;
}

void ScriptedTransducer::resetCalls() {
    std::lock_guard guard(shared_->lock);
    // Planned failures keep their absolute call numbers, so plan them after a reset.
    shared_->calls.clear();
}

}  // namespace testsupport
