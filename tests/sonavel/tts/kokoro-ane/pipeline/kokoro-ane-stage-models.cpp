/*
 * Builds small in-process models for the Kokoro stages, with arithmetic simple enough to give the
 * final audio in closed form. makeStageModels pairs each stage name with a run function, wraps it
 * in a counter, registers it, writes a bundle and loads it back. The alignment stage turns token
 * indices into frames, and the later stages carry that index on to the samples. The run functions
 * read a shared StageScript by reference, so a test can change durations or the hook between runs.
 */
#include "kokoro-ane-stage-models.hpp"

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-synthesis-result.hpp"

namespace sonavel::testing_kokoro {

using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

// The shape must hold as many elements as there are values: {1, 5, 2} goes with ten floats.
std::shared_ptr<MultiArray> filled(MultiArray::Shape shape, const std::vector<float>& values) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float32);
    platform::writeFloats(*array, values);
    return array;
}

}  // namespace

// The terms are added one by one in the vocoder stage's order, because float addition depends on
// order and the tests compare samples for equality. Token 3 with F0 103 gives 3.5 + 0.103 + 0.25 +
// 0.104 = 3.957.
float StageScript::xPre(int token, float f0) {
    return (static_cast<float>(token) + 0.5f) + f0 / 1000.0f + 0.25f + (f0 + 1.0f) / 1000.0f;
}

BuiltInModel::Outputs tailOutputs(const FeatureProvider& inputs) {
    const auto xPre = platform::readFloats(*inputs.requiredFeature("x_pre"));
    std::vector<float> audio(600 * xPre.size());
    for (std::size_t f = 0; f < xPre.size(); ++f) {
        // The ramp makes each position in a frame distinct: frame 2 starts at index 1200, and j =
        // 599 adds about 0.146.
        for (int j = 0; j < 600; ++j) audio[600 * f + j] = xPre[f] + static_cast<float>(j) / 4096.0f;
    }
    return {{"audio", filled({1, audio.size()}, audio)}};
}

// The script must outlive the returned models, whose run functions keep a reference to it.
std::map<std::string, platform::Model> makeStageModels(const std::filesystem::path& folder, const std::string& prefix, StageScript& script) {
    std::map<std::string, BuiltInModel::Run> runs;
    runs["albert"] = [](const FeatureProvider& inputs, platform::ModelState*) {
        const auto ids = platform::readInt32s(*inputs.requiredFeature("input_ids"));
        std::vector<float> values;
        for (const auto id : ids) values.insert(values.end(), {static_cast<float>(id), 0.5f});
        return BuiltInModel::Outputs{{"bert_dur", filled({1, ids.size(), 2}, values)}};
    };
    runs["postAlbert"] = [&script](const FeatureProvider& inputs, platform::ModelState*) {
        const auto tokens = inputs.requiredFeature("input_ids")->shape().back();
        // Scripted durations are used as they are, so there must be one per input token to fill
        // the [1, tokens] output.
        const auto durations = script.durations.empty() ? std::vector<float>(tokens, script.uniformDuration) : script.durations;
        return BuiltInModel::Outputs{{"duration", filled({1, tokens}, durations)},
                                     {"d", filled({1, tokens, 2}, std::vector<float>(2 * tokens, 1.0f))},
                                     {"t_en", filled({1, 2, tokens}, std::vector<float>(2 * tokens, 3.0f))}};
    };
    runs["alignment"] = [&script](const FeatureProvider& inputs, platform::ModelState*) {
        // The hook runs before any input is read, so an exception from it ends the stage without
        // an output.
        if (script.duringAlignment) script.duringAlignment();
        const auto durations = platform::readInt32s(*inputs.requiredFeature("pred_dur"));
        std::vector<float> token;
        // Durations {1, 3, 1} become the frame row 0, 1, 1, 1, 2.
        for (std::size_t k = 0; k < durations.size(); ++k) token.insert(token.end(), durations[k], static_cast<float>(k));
        std::vector<float> en(token);
        // Both channels hold the same row; prosody halves the size to get the frame count and
        // reads the first channel.
        en.insert(en.end(), token.begin(), token.end());
        std::vector<float> asr;
        for (const float k : token) asr.push_back(k + 0.5f);
        return BuiltInModel::Outputs{{"en", filled({1, 2, token.size()}, en)}, {"asr", filled({1, 1, token.size()}, asr)}};
    };
    runs["prosody"] = [](const FeatureProvider& inputs, platform::ModelState*) {
        const auto en = platform::readFloats(*inputs.requiredFeature("en"));
        const std::size_t frames = en.size() / 2;
        std::vector<float> f0;
        // F0 has two equal values per frame, so a frame of token 3 gives 103, 103.
        for (std::size_t f = 0; f < frames; ++f) f0.insert(f0.end(), 2, 100.0f + en[f]);
        return BuiltInModel::Outputs{{"F0", filled({1, 2 * frames}, f0)}, {"N", filled({1, 2 * frames}, std::vector<float>(2 * frames, 0.25f))}};
    };
    runs["noise"] = [](const FeatureProvider& inputs, platform::ModelState*) {
        auto f0 = platform::readFloats(*inputs.requiredFeature("F0_curve"));
        // A frame silenced to 0 leaves here as 1, so the vocoder's source term shows whether this
        // stage got the silenced curve.
        for (float& v : f0) v += 1.0f;
        return BuiltInModel::Outputs{{"x_source_0", filled({1, 1, f0.size()}, f0)},
                                     {"x_source_1", filled({1, 1, f0.size()}, std::vector<float>(f0.size(), 2.0f))}};
    };
    runs["vocoder"] = [](const FeatureProvider& inputs, platform::ModelState*) {
        const auto asr = platform::readFloats(*inputs.requiredFeature("asr"));
        const auto f0 = platform::readFloats(*inputs.requiredFeature("F0_curve"));
        const auto n = platform::readFloats(*inputs.requiredFeature("N_pred"));
        const auto source = platform::readFloats(*inputs.requiredFeature("x_source_0"));
        std::vector<float> xPre(asr.size());
        // asr has one value per frame and the other inputs two, hence the index 2 * f.
        for (std::size_t f = 0; f < asr.size(); ++f) xPre[f] = asr[f] + f0[2 * f] / 1000.0f + n[2 * f] + source[2 * f] / 1000.0f;
        return BuiltInModel::Outputs{{"x_pre", filled({1, xPre.size()}, xPre)}};
    };
    runs["tail"] = [](const FeatureProvider& inputs, platform::ModelState*) { return tailOutputs(inputs); };

    std::map<std::string, platform::Model> models;
    for (const auto stage : allKokoroAneStages) {
        const std::string stageName(rawValue(stage));
        const std::string name = prefix + stageName;
        BuiltInModel model;
        model.functions["main"].run = [&script, name, run = runs.at(stageName)](const FeatureProvider& inputs, platform::ModelState* state) {
            // Counted before the run, so a stage that throws is counted too.
            ++script.runs[name];
            return run(inputs, state);
        };
        platform::registerBuiltInModel(name, std::move(model));
        const auto bundle = folder / bundleName(stage);
        platform::writeBuiltInModelBundle(bundle, name);
        // The key leaves out the prefix, while script.runs is keyed with it.
        models.emplace(stageName, platform::Model::load(bundle));
    }
    return models;
}

}  // namespace sonavel::testing_kokoro
