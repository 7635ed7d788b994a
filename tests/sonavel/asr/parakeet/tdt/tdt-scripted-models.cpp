#include "tdt-scripted-models.hpp"

#include <cmath>
#include <stdexcept>

#include "platform/ml/multi-array-values.hpp"

namespace sonavel::testing {
namespace {

using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

// [count, id0, prob0, class0, id1, prob1, class1, blank class, K, id, logit, ...]
constexpr std::size_t headerWidth = 9;

int rounded(float value) { return int(std::lround(value)); }

std::shared_ptr<MultiArray> scalar(MultiArrayDataType type, double value) {
    auto array = MultiArray::make({1, 1, 1}, type);
    array->setValue(0, value);
    return array;
}

std::atomic<int> registrations{0};

}  // namespace

std::size_t scriptedFrameWidth(const ScriptedFrame& frame) { return headerWidth + 2 * frame.topK.size(); }

void writeScriptedFrame(std::span<float> hidden, const ScriptedFrame& frame) {
    if (frame.tokens.size() > 2 || hidden.size() < scriptedFrameWidth(frame)) throw std::invalid_argument("frame script too wide");
    std::fill(hidden.begin(), hidden.end(), 0.0f);
    hidden[0] = float(frame.tokens.size());
    for (std::size_t i = 0; i < frame.tokens.size(); ++i) {
        hidden[1 + 3 * i] = float(frame.tokens[i].id);
        hidden[2 + 3 * i] = frame.tokens[i].probability;
        hidden[3 + 3 * i] = float(frame.tokens[i].durationClass);
    }
    hidden[7] = float(frame.blankDurationClass);
    hidden[8] = float(frame.topK.size());
    for (std::size_t i = 0; i < frame.topK.size(); ++i) {
        hidden[headerWidth + 2 * i] = float(frame.topK[i].first);
        hidden[headerWidth + 2 * i + 1] = frame.topK[i].second;
    }
}

ScriptedFrame readScriptedFrame(std::span<const float> hidden) {
    ScriptedFrame frame;
    const int count = std::clamp(rounded(hidden[0]), 0, 2);
    for (int i = 0; i < count; ++i) {
        frame.tokens.push_back({rounded(hidden[1 + 3 * i]), hidden[2 + 3 * i], rounded(hidden[3 + 3 * i])});
    }
    frame.blankDurationClass = rounded(hidden[7]);
    const std::size_t k = std::size_t(std::max(0, rounded(hidden[8])));
    for (std::size_t i = 0; i < k && headerWidth + 2 * i + 1 < hidden.size(); ++i) {
        frame.topK.emplace_back(rounded(hidden[headerWidth + 2 * i]), hidden[headerWidth + 2 * i + 1]);
    }
    return frame;
}

std::shared_ptr<MultiArray> scriptedEncoderOutput(const std::vector<ScriptedFrame>& frames, int hiddenSize,
                                                  EncoderLayout layout, bool nonContiguous) {
    const std::size_t h = std::size_t(hiddenSize);
    const std::size_t t = frames.size();
    const MultiArray::Shape shape = layout == EncoderLayout::hiddenFirst ? MultiArray::Shape{1, h, t} : MultiArray::Shape{1, t, h};
    std::shared_ptr<MultiArray> array;
    if (nonContiguous) {
        // Every element two apart, so no stride is the dense one.
        auto storage = std::make_shared<std::vector<float>>(2 * h * t + 2, -7.0f);
        const MultiArray::Strides strides{2 * shape[1] * shape[2], 2 * shape[2], 2};
        array = MultiArray::borrowing(storage->data(), storage->size() * sizeof(float), shape, MultiArrayDataType::float32,
                                      strides, [storage] {});
    } else {
        array = MultiArray::make(shape, MultiArrayDataType::float32);
    }
    std::vector<float> hidden(h);
    for (std::size_t frame = 0; frame < t; ++frame) {
        writeScriptedFrame(hidden, frames[frame]);
        for (std::size_t i = 0; i < h; ++i) {
            const std::size_t index = layout == EncoderLayout::hiddenFirst ? i * t + frame : frame * h + i;
            array->setValue(index, hidden[i]);
        }
    }
    return array;
}

BuiltInModel scriptedPredictionNetwork(ScriptedPredictionOptions options) {
    const std::size_t layers = std::size_t(options.layers);
    const MultiArray::Shape stateShape{layers, 1, 640};
    const MultiArray::Shape projectionShape = options.projectionTimeFirst ? MultiArray::Shape{1, 1, 640} : MultiArray::Shape{1, 640, 1};
    BuiltInModel::Function function;
    function.inputs = {
        {"targets", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1}, MultiArrayDataType::int32)}},
        {"target_length", {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)}},
        {"h_in", {.multiArrayConstraint = MultiArrayConstraint::fixed(stateShape)}},
        {"c_in", {.multiArrayConstraint = MultiArrayConstraint::fixed(stateShape)}},
    };
    function.outputs = {
        {"decoder", {.multiArrayConstraint = MultiArrayConstraint::fixed(projectionShape)}},
        {"h_out", {.multiArrayConstraint = MultiArrayConstraint::fixed(stateShape)}},
        {"c_out", {.multiArrayConstraint = MultiArrayConstraint::fixed(stateShape)}},
    };
    function.run = [stateShape, projectionShape, runs = options.runs](const FeatureProvider& inputs, platform::ModelState*) {
        if (runs) ++*runs;
        const int token = platform::readInt32s(*inputs.requiredFeature("targets"))[0];
        auto projection = MultiArray::make(projectionShape, MultiArrayDataType::float32);
        platform::writeFloats(*projection, std::vector<float>(640, float(token)));
        BuiltInModel::Outputs outputs{{"decoder", projection}};
        for (const auto& [in, out] : {std::pair{"h_in", "h_out"}, std::pair{"c_in", "c_out"}}) {
            auto values = platform::readFloats(*inputs.requiredFeature(in));
            for (auto& value : values) value += 1;
            auto next = MultiArray::make(stateShape, MultiArrayDataType::float32);
            platform::writeFloats(*next, values);
            outputs[out] = next;
        }
        return outputs;
    };
    BuiltInModel model;
    model.functions["main"] = std::move(function);
    return model;
}

BuiltInModel scriptedJoint(ScriptedJointOptions options) {
    BuiltInModel::Function function;
    function.outputs = {
        {"token_id", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 1}, MultiArrayDataType::int32)}},
        {"token_prob", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 1})}},
        {"duration", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 1}, MultiArrayDataType::int32)}},
    };
    function.run = [options](const FeatureProvider& inputs, platform::ModelState*) {
        if (options.runs) ++*options.runs;
        const auto frame = readScriptedFrame(platform::readFloats(*inputs.requiredFeature("encoder_step")));
        const int fed = rounded(platform::readFloats(*inputs.requiredFeature("decoder_step"), 1)[0]);
        std::optional<ScriptedToken> emitted;
        if (!frame.tokens.empty()) {
            if (fed == frame.tokens[0].id) {
                if (frame.tokens.size() == 2) emitted = frame.tokens[1];
            } else if (frame.tokens.size() < 2 || fed != frame.tokens[1].id) {
                emitted = frame.tokens[0];
            }
        }
        BuiltInModel::Outputs outputs{
            {"token_id", scalar(MultiArrayDataType::int32, emitted ? emitted->id : options.blankId)},
            {"token_prob", scalar(MultiArrayDataType::float32, emitted ? emitted->probability : 0.95)},
            {"duration", scalar(MultiArrayDataType::int32, emitted ? emitted->durationClass : frame.blankDurationClass)},
        };
        if (options.withTopK && !frame.topK.empty()) {
            const std::size_t k = frame.topK.size();
            auto ids = MultiArray::make({1, 1, k}, MultiArrayDataType::int32);
            auto logits = MultiArray::make({1, 1, k}, MultiArrayDataType::float32);
            for (std::size_t i = 0; i < k; ++i) {
                ids->setValue(i, frame.topK[i].first);
                logits->setValue(i, frame.topK[i].second);
            }
            outputs["top_k_ids"] = ids;
            outputs["top_k_logits"] = logits;
        }
        return outputs;
    };
    BuiltInModel model;
    model.functions["main"] = std::move(function);
    return model;
}

ScriptedModelRegistry::~ScriptedModelRegistry() {
    for (const auto& name : names_) platform::unregisterBuiltInModel(name);
}

std::filesystem::path ScriptedModelRegistry::add(BuiltInModel model, const std::string& fileName) {
    const std::string name = "scripted-tdt-" + std::to_string(++registrations);
    platform::registerBuiltInModel(name, std::move(model));
    names_.push_back(name);
    const auto bundle = folder_ / fileName;
    platform::writeBuiltInModelBundle(bundle, name);
    return bundle;
}

platform::Model ScriptedModelRegistry::load(BuiltInModel model, const std::string& fileName,
                                            const platform::ModelConfiguration& configuration) {
    return platform::Model::load(add(std::move(model), fileName), configuration);
}

}  // namespace sonavel::testing
