/*
 * Builds an encoder and a bucket model in process, with outputs simple enough to work out by hand,
 * so tests can check what the synthesizer does between the two. The constructor registers both
 * under names made from the prefix, and write() then puts bundles with those names where the model
 * store looks. The registered functions share the script and the record with the object, so a test
 * can change a duration after the models are loaded and read the inputs back after a run.
 */
#include "redudov-test-models.hpp"

#include <cmath>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel::redudov_testing {

namespace fs = std::filesystem;
using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;

// A plain logarithm may round up, and an exponential of 3.0000002 would then last 4 frames instead
// of 3, so the loop steps down one float at a time until the target is no longer exceeded. A
// target of 0 gives minus infinity, which the durations refuse; the encoder therefore handles 0
// itself.
float logwFor(float target) {
    float logw = std::log(target);
    while (std::exp(logw) > target) logw = std::nextafter(logw, -INFINITY);
    return logw;
}

RedudovModels::RedudovModels(std::string prefix_, RedudovVariant variant) : prefix(std::move(prefix_)) {
    const std::size_t channels = RedudovConstants::interChannels(variant);
    const auto script_ = script;
    const auto record_ = record;
    BuiltInModel encoder;
    encoder.functions["main"].run = [script_, record_, channels](const FeatureProvider& inputs, platform::ModelState*) {
        const auto tokens = platform::readFloats(*inputs.requiredFeature("tokens"));
        {
            const std::lock_guard hold(record_->lock);
            record_->tokens.push_back(tokens);
        }
        std::vector<float> mean(channels * 512), deviation(channels * 512, std::log(0.5f)), logw(512);
        // The values lie channel after channel: token 4 of channel 127 is at 127 * 512 + 4 and
        // holds 0.127 + 0.0004 = 0.1274.
        for (std::size_t k = 0; k < channels; ++k) {
            for (std::size_t j = 0; j < 512; ++j) mean[k * 512 + j] = static_cast<float>(k) / 1000.0f + static_cast<float>(j) / 10000.0f;
        }
        for (std::size_t j = 0; j < 512; ++j) {
            const auto id = static_cast<std::int32_t>(tokens[j]);
            const auto found = script_->exponentials.find(id);
            const float exponential = found != script_->exponentials.end() ? found->second : (id == 0 ? 0.0001f : 1.0f);
            // An exponential of 0: a log duration whose exponential underflows.
            logw[j] = exponential == 0.0f ? -200.0f : logwFor(exponential);
        }
        const auto array = [](MultiArray::Shape shape, const std::vector<float>& values) {
            auto made = MultiArray::make(std::move(shape), MultiArrayDataType::float32);
            platform::writeFloats(*made, values);
            return made;
        };
        return BuiltInModel::Outputs{{"m_p", array({1, channels, 512}, mean)},
                                     {"logs_p", array({1, channels, 512}, deviation)},
                                     {"logw", array({1, 1, 512}, logw)}};
    };
    platform::registerBuiltInModel(prefix + "encoder", std::move(encoder));

    BuiltInModel bucket;
    bucket.functions["main"].run = [record_](const FeatureProvider& inputs, platform::ModelState*) {
        const auto z = inputs.requiredFeature("z_p");
        // The length is taken from the input's shape, so one registered model can stand behind
        // every bucket's file.
        const std::size_t t = z->shape().at(2);
        const auto latent = platform::readFloats(*z);
        {
            const std::lock_guard hold(record_->lock);
            record_->latents.push_back(latent);
            record_->frameMasks.push_back(platform::readFloats(*inputs.requiredFeature("y_mask")));
            record_->buckets.push_back(t);
        }
        std::vector<float> audio;
        // The first t values of the latent are channel 0, so the other channels do not reach the
        // audio and are checked through the record instead.
        for (std::size_t frame = 0; frame < t; ++frame) audio.insert(audio.end(), 256, latent[frame] / 2.0f);
        auto array = MultiArray::make({1, audio.size()}, MultiArrayDataType::float16);
        platform::writeFloats(*array, audio);
        return BuiltInModel::Outputs{{"audio", array}};
    };
    platform::registerBuiltInModel(prefix + "bucket", std::move(bucket));
}

void RedudovModels::write(const fs::path& folder) const {
    platform::writeBuiltInModelBundle(folder / ModelNames::Redudov::encoderFile, prefix + "encoder");
    for (const int frames : RedudovConstants::frameBuckets) {
        platform::writeBuiltInModelBundle(folder / ModelNames::Redudov::synthesizerFile(frames), prefix + "bucket");
    }
}

}  // namespace sonavel::redudov_testing
