/*
 * Builds a model bundle whose prediction is a C++ lambda, together with the audio that drives it.
 * Shapes come from the decoded small configuration, and the lambda registered under the bundle's
 * name computes its outputs from the inputs alone, so state moves forward only if the caller feeds
 * each "*_new" array back in. The shared script is the side channel: it chooses the step that
 * fails and collects the inputs seen. Tests unregister the name themselves when they are done.
 */
#include "lseend-test-model.hpp"

#include <cmath>
#include <numbers>
#include <random>
#include <algorithm>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"

namespace sonavel::testing {
namespace {

using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

}  // namespace

// Tests edit this text by searching for exact fragments such as "n_heads": 2, so the spacing and
// those values must stay as they are or the search finds nothing.
std::string smallConfigJson() {
    return R"({"chunk_size": 10, "frameDurationSeconds": 0.1, "max_speakers": 4, "sampleRate": 8000,
               "max_nspks": 4, "hop_length": 80, "winLength": 200, "n_mels": 23, "context_size": 7,
               "subsampling": 10, "conv_delay": 2, "nUnits": 8, "n_heads": 2, "enc_n_layers": 2,
               "decNLayers": 1, "conv_kernel_size": 3})";
}

LSEENDMetadata smallMetadata() { return LSEENDMetadata::decode(smallConfigJson()); }

void writeLSEENDBundle(const std::filesystem::path& bundle, const std::string& name,
                       std::shared_ptr<LSEENDScript> script, const std::optional<std::string>& metadataConfig) {
    // The graph's shapes always follow the small geometry, whatever metadataConfig says, so a
    // bundle can carry an unusable configuration and still be written.
    const LSEENDMetadata m = smallMetadata();
    const auto reference = LSEENDState::make(m);
    const std::pair<const char*, const std::shared_ptr<MultiArray>*> states[] = {
        {"enc_kv", &reference.encRetKv},     {"enc_scale", &reference.encRetScale}, {"enc_conv_cache", &reference.encConvCache},
        {"cnn_window", &reference.cnnWindow}, {"dec_kv", &reference.decRetKv},       {"dec_scale", &reference.decRetScale}};

    platform::BuiltInModel model;
    auto& main = model.functions["main"];
    main.inputs["features"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 105, 23})};
    main.inputs["valid_mask"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({10})};
    for (const auto& [input, array] : states) {
        main.inputs[input] = {.multiArrayConstraint = MultiArrayConstraint::fixed((*array)->shape())};
        main.outputs[std::string(input) + "_new"] = {.multiArrayConstraint = MultiArrayConstraint::fixed((*array)->shape())};
    }
    main.outputs["probs"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 10, 4})};
    // The lambda outlives this function, whereas states points into the local reference, so it
    // captures copies of the names.
    std::vector<std::string> stateNames;
    for (const auto& [input, array] : states) stateNames.emplace_back(input);
    main.run = [script, stateNames](const platform::FeatureProvider& inputs, platform::ModelState*) {
        // The failing step is counted too but leaves no entry in features or masks, because it
        // throws before they are recorded.
        const int step = script->steps++;
        if (step == script->failAtStep) throw std::runtime_error("scripted prediction failure");
        const auto features = platform::readFloats(*inputs.requiredFeature("features"));
        {
            // Both vectors grow under one lock, so entries with the same index belong to the same
            // prediction.
            std::lock_guard guard(script->lock);
            script->features.push_back(features);
            script->masks.push_back(platform::readFloats(*inputs.requiredFeature("valid_mask")));
        }
        const float blocks = platform::readFloats(*inputs.requiredFeature("enc_scale"))[0];
        std::vector<float> probs(40);
        for (std::size_t i = 0; i < 10; ++i) {
            // Frame 7 has the 7 context frames before it, and the last one, 7 + 90 = 97, has 7
            // after it, up to frame 104 of 105.
            const std::size_t frame = 7 + 10 * i;
            float groups[4] = {};
            for (std::size_t s = 0; s < 4; ++s) {
                // Each group is the mean of five bands; bands 20 to 22 belong to no group.
                for (std::size_t b = 5 * s; b < 5 * s + 5; ++b) groups[s] += features[frame * 23 + b] / 5;
            }
            // A speaker speaks when its group stands above every other one, so that the
            // running mean's drift over silence wakes nobody.
            for (std::size_t s = 0; s < 4; ++s) {
                float others = -1e30f;
                for (std::size_t t = 0; t < 4; ++t) {
                    if (t != s) others = std::max(others, groups[t]);
                }
                // At block 0 a lead of 0.5 gives exactly 0.5, a lead of 1 gives sigmoid(4), about
                // 0.98, and no lead about 0.02. Each further block shifts the exponent by only
                // 0.001.
                probs[i * 4 + s] = 1.0f / (1.0f + std::exp(-(8.0f * (groups[s] - others) - 4.0f + 0.001f * blocks)));
            }
        }
        platform::BuiltInModel::Outputs outputs;
        auto p = MultiArray::make({1, 10, 4}, MultiArrayDataType::float32, false, platform::MultiArrayLayout::dense);
        platform::writeFloats(*p, probs);
        outputs["probs"] = p;
        for (const auto& name : stateNames) {
            const auto& current = *inputs.requiredFeature(name);
            auto values = platform::readFloats(current);
            // Written to an array of its own, so the input stays as passed; zeros chained through
            // three predictions become 3.
            for (auto& v : values) v += 1;
            auto next = MultiArray::make(current.shape(), MultiArrayDataType::float32);
            platform::writeFloats(*next, values);
            outputs[name + "_new"] = next;
        }
        return outputs;
    };
    // Without a configuration the metadata still has an entry, so what the loader misses is the
    // "config" key and not the metadata as a whole.
    if (metadataConfig) model.metadata = {{"config", *metadataConfig}};
    else model.metadata = {{"author", "tests"}};
    platform::registerBuiltInModel(name, std::move(model));
    platform::writeBuiltInModelBundle(bundle, name);
}

// Each turn is a group from 0 to 3 with its start and end in seconds; turns that overlap are
// summed.
std::vector<float> toneTurns(const std::vector<std::tuple<int, double, double>>& turns, double seconds,
                             double sampleRate) {
    const double frequencies[] = {300, 780, 1300, 2200};
    // A faint noise floor, as a room has.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> floor(-0.003f, 0.003f);
    std::vector<float> samples(std::size_t(seconds * sampleRate), 0.0f);
    for (auto& sample : samples) sample = floor(random);
    for (const auto& [group, start, end] : turns) {
        // Cuts a turn off at the end of the buffer. At 8000 Hz a turn from 0.5 to 1 s fills
        // samples 4000 to 7999.
        for (auto n = std::size_t(start * sampleRate); n < std::size_t(end * sampleRate) && n < samples.size(); ++n) {
            samples[n] += 0.3f * float(std::sin(2 * std::numbers::pi * frequencies[group] * double(n) / sampleRate));
        }
    }
    return samples;
}

}  // namespace sonavel::testing
