#include "eou-test-models.hpp"

#include <fmt/format.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/scripted-steps.hpp"
#include "support/support.hpp"

namespace sonavel::eoutests {

using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;
using testsupport::plusOne;

namespace {

std::shared_ptr<MultiArray> filled(MultiArray::Shape shape, float value) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float32);
    std::vector<float> values(array->count(), value);
    platform::writeFloats(*array, values);
    return array;
}

std::shared_ptr<MultiArray> tokenArray(std::int32_t token) {
    auto array = MultiArray::make({1}, MultiArrayDataType::int32);
    array->setValue(0, token);
    return array;
}

}  // namespace

std::string vocabularyJson() {
    return R"({"0": "▁hello", "1": "▁world", "2": "s", "3": "▁again", "4": "!", "5": "▁ok"})";
}

std::shared_ptr<MultiArray> scriptedEncoderOutput(const std::vector<std::vector<std::int64_t>>& frames) {
    // Frames outermost in storage: strides that a dense [1, H, T] walk would misread.
    auto storage = MultiArray::make({1, frames.size(), encoderWidth}, MultiArrayDataType::float32);
    auto* data = storage->data<float>();
    const auto& s = storage->strides();
    for (std::size_t t = 0; t < frames.size(); ++t) {
        for (std::size_t i = 0; i < encoderWidth; ++i) {
            // Positions come from the storage's own strides, so padding between rows does no harm.
            // Tokens beyond encoderWidth are dropped, and -1 fills the channels a frame leaves
            // free.
            data[t * s[1] + i * s[2]] = i < frames[t].size() ? static_cast<float>(frames[t][i]) : -1.0f;
        }
    }
    // Swapping the last two strides turns [1, T, H] into [1, H, T] without moving data. The view
    // owns no memory: the empty callback captures storage to keep the buffer alive for it.
    return MultiArray::borrowing(storage->dataPointer(), storage->storageByteCount(), {1, encoderWidth, frames.size()},
                                 MultiArrayDataType::float32, {s[0], s[2], s[1]}, [storage] {});
}

EouTestModels::EouTestModels(const std::filesystem::path& folder, std::int64_t validOutputLen,
                             std::map<std::int64_t, std::vector<std::int64_t>> script, bool withFused)
    : folder_(folder), calls_(std::make_shared<EouCalls>()) {
    // The counter gives every instance in the process its own name prefix, so two sets of models
    // can be registered at once under the same stems.
    static std::atomic<int> instances{0};
    const auto prefix = fmt::format("eou-test-{}-", instances++);
    std::filesystem::create_directories(folder_);
    testsupport::writeFile(folder_ / "vocab.json", vocabularyJson());
    // The lambdas capture this shared pointer by value and not the object itself, so the counters
    // stay valid for a model that is still held after the EouTestModels is gone.
    auto calls = calls_;
    auto add = [&](const std::string& stem, BuiltInModel::Run run) {
        BuiltInModel model;
        model.functions["main"] = {.run = std::move(run)};
        platform::registerBuiltInModel(prefix + stem, std::move(model));
        platform::writeBuiltInModelBundle(folder_ / (stem + ".mlmodelc"), prefix + stem);
        registered_.push_back(prefix + stem);
    };

    add("streaming_encoder", [calls, script, validOutputLen](const FeatureProvider& inputs, platform::ModelState*) {
        ++calls->encoder;
        const auto& length = *inputs.requiredFeature("cache_last_channel_len");
        // The incoming cache length is the window number, which holds only if the caller feeds
        // back the length returned for the window before.
        const auto window = platform::readInt32s(length)[0];
        calls->encoderCacheLengths.push_back(window);
        calls->preCacheFirst.push_back(platform::readFloats(*inputs.requiredFeature("pre_cache"), 1)[0]);
        std::vector<std::vector<std::int64_t>> frames;
        // The bound is inclusive to add the extra frame. With validOutputLen 4, window 2 gives
        // stream frames 8 to 12, and 12 comes again as frame 0 of window 3, so decoding the extra
        // one would show as a token taken too early.
        for (std::int64_t f = 0; f <= validOutputLen; ++f) {
            auto found = script.find(window * validOutputLen + f);
            frames.push_back(found == script.end() ? std::vector<std::int64_t>{} : found->second);
        }
        BuiltInModel::Outputs outputs;
        // The length is advanced in both branches, because the script position is derived from it;
        // only the three larger caches go back untouched here.
        if (calls->handsCachesBack) {
            outputs = {{"new_pre_cache", inputs.requiredFeature("pre_cache")},
                       {"new_cache_last_channel", inputs.requiredFeature("cache_last_channel")},
                       {"new_cache_last_time", inputs.requiredFeature("cache_last_time")},
                       {"new_cache_last_channel_len", plusOne(length)}};
        } else {
            outputs = {{"new_pre_cache", plusOne(*inputs.requiredFeature("pre_cache"))},
                       {"new_cache_last_channel", plusOne(*inputs.requiredFeature("cache_last_channel"))},
                       {"new_cache_last_time", plusOne(*inputs.requiredFeature("cache_last_time"))},
                       {"new_cache_last_channel_len", plusOne(length)}};
        }
        if (!calls->encoderOmitsOutput) outputs["encoded_output"] = scriptedEncoderOutput(frames);
        return outputs;
    });
    add("decoder", [calls](const FeatureProvider& inputs, platform::ModelState*) {
        ++calls->decoder;
        const auto token = platform::readInt32s(*inputs.requiredFeature("targets"))[0];
        // Two steps, the last one carrying the token: only a slice of the last step reads it.
        auto decoder = filled({1, 2, 2}, -7.0f);
        // In shape [1, 2, 2], element 1 is channel 0 of step 1. A caller that slices step 0
        // instead feeds -7 to the joint, which is no scripted token.
        decoder->setValue(1, token);
        BuiltInModel::Outputs outputs{{"decoder", decoder}, {"c_out", plusOne(*inputs.requiredFeature("c_in"))}};
        if (!calls->decoderOmitsHOut) outputs["h_out"] = plusOne(*inputs.requiredFeature("h_in"));
        return outputs;
    });
    add("joint_decision", [calls](const FeatureProvider& inputs, platform::ModelState*) {
        ++calls->joint;
        const auto& decoderStep = *inputs.requiredFeature("decoder_step");
        // Element 0 is the token only if the caller passed on the last decoder step. Ids this
        // small survive the trip through float32 exactly.
        const auto lastFed = static_cast<std::int32_t>(platform::readFloats(decoderStep)[0]);
        return BuiltInModel::Outputs{{"token_id", tokenArray(testsupport::nextScriptedToken(*inputs.requiredFeature("encoder_step"), lastFed, blank))}};
    });
    if (withFused) {
        add("decoder_joint_decision_fused", [calls](const FeatureProvider& inputs, platform::ModelState*) {
            ++calls->fused;
            // The token comes straight from "targets" here, so no decoder step has to be sliced,
            // and both LSTM states advance in the same call.
            const auto lastFed = platform::readInt32s(*inputs.requiredFeature("targets"))[0];
            return BuiltInModel::Outputs{
                {"token_id", tokenArray(testsupport::nextScriptedToken(*inputs.requiredFeature("encoder_step"), lastFed, blank))},
                {"h_out", plusOne(*inputs.requiredFeature("h_in"))},
                {"c_out", plusOne(*inputs.requiredFeature("c_in"))},
            };
        });
    }
}

EouTestModels::~EouTestModels() {
    for (const auto& name : registered_) platform::unregisterBuiltInModel(name);
}

}  // namespace sonavel::eoutests
