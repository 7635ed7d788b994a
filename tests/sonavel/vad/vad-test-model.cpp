/*
 * Builds a model with a single "main" function whose outputs depend on its inputs alone, so a test
 * can predict them. The names it is given decide what the outputs are called, which are left out
 * and how long the states are.
 */
#include "vad-test-model.hpp"

#include "platform/ml/multi-array-values.hpp"

namespace sonavel::testing {

platform::BuiltInModel syntheticVadModel(SyntheticVadNames names) {
    platform::BuiltInModel model;
    const auto fixed = [](platform::MultiArray::Shape shape) {
        return platform::FeatureDescription{.multiArrayConstraint = platform::MultiArrayConstraint::fixed(std::move(shape))};
    };
    model.functions["main"].inputs = {
        {"audio_input", fixed({1, 4160})}, {"hidden_state", fixed({1, 128})}, {"cell_state", fixed({1, 128})}};
    // names is captured by copy because the function runs after this call has returned.
    model.functions["main"].run = [names](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto audio = platform::readFloats(*inputs.requiredFeature("audio_input"));
        auto hidden = platform::readFloats(*inputs.requiredFeature("hidden_state"));
        // Summing in double keeps 4096 equal floats exact, so a chunk of 0.85 gives back 0.85
        // itself and can be tested right at the threshold.
        double sum = 0;
        for (std::size_t i = 64; i < audio.size(); ++i) sum += audio[i];
        for (float& value : hidden) value += 1;
        hidden.resize(names.stateSize);
        // Takes stateSize values from the 4160 of the input, so the size must not exceed that.
        const std::vector<float> cell(audio.begin(), audio.begin() + std::ptrdiff_t(names.stateSize));
        const auto array = [](const std::vector<float>& values) {
            auto result = platform::MultiArray::make({1, values.size()}, platform::MultiArrayDataType::float32);
            platform::writeFloats(*result, values);
            return result;
        };
        platform::BuiltInModel::Outputs outputs;
        if (!names.probability.empty()) outputs[names.probability] = array({float(sum / 4096)});
        if (!names.hidden.empty()) outputs[names.hidden] = array(hidden);
        if (!names.cell.empty()) outputs[names.cell] = array(cell);
        return outputs;
    };
    return model;
}

}  // namespace sonavel::testing
