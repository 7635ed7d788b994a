/*
 * Registers four small functions as built-in models and writes a model folder whose bundles refer
 * to them by name. Each function computes a simple, predictable output, and what it received or
 * how often it ran goes into a shared record. A shared script lets tests change durations, vocoder
 * output or timing between runs. Registration happens on construction and the folder is written
 * separately, both with the same prefix, which ties a bundle to its function. The remaining
 * helpers build matching inputs: an indexer, a repeatable number source, and voice styles as JSON
 * or as a value.
 */
#include "supertonic3-test-models.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/supertonic3/supertonic3-model-store.hpp"
#include "support/support.hpp"

namespace sonavel::supertonic3_testing {

namespace fs = std::filesystem;
using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

// Callers give exactly as many values as the shape holds, in row-major order; they are stored in
// the requested element type.
std::shared_ptr<MultiArray> supertonic3TestArray(MultiArray::Shape shape, MultiArrayDataType type, const std::vector<float>& values) {
    auto array = MultiArray::make(std::move(shape), type);
    platform::writeFloats(*array, values);
    return array;
}

}  // namespace

Supertonic3Models::Supertonic3Models(std::string prefix_) : prefix(std::move(prefix_)) {
    // The lambdas capture these copies instead of this, so the registered models do not depend on
    // the address of this object.
    const auto script_ = script;
    const auto record_ = record;

    BuiltInModel duration;
    duration.functions["main"].run = [script_, record_](const FeatureProvider& inputs, platform::ModelState*) {
        {
            const std::lock_guard hold(record_->lock);
            record_->durationTextIds.push_back(platform::readInt32s(*inputs.requiredFeature("text_ids")));
            record_->durationStyleShapes.push_back(inputs.requiredFeature("style_dp")->shape());
        }
        std::function<void()> hook;
        {
            const std::lock_guard hold(script_->lock);
            // The hook is copied under the lock and called after its release, so it can take the
            // lock itself or tear down the models without holding up other readers.
            hook = script_->afterDuration;
        }
        if (hook) hook();
        // The duration is read after the hook, so a change made by the hook already applies to
        // this run.
        const std::lock_guard hold(script_->lock);
        return BuiltInModel::Outputs{{"duration", supertonic3TestArray({1}, MultiArrayDataType::float16, {script_->duration})}};
    };
    platform::registerBuiltInModel(prefix + "duration", std::move(duration));

    BuiltInModel encoder;
    encoder.functions["main"].run = [record_](const FeatureProvider&, platform::ModelState*) {
        {
            const std::lock_guard hold(record_->lock);
            ++record_->encoderRuns;
        }
        std::vector<float> embedding(256 * 128);
        // Every element depends on its index, which lets a test detect shifted or reordered data:
        // index 5 holds 0.005.
        for (std::size_t i = 0; i < embedding.size(); ++i) embedding[i] = static_cast<float>(i) / 1000.0f;
        return BuiltInModel::Outputs{{"text_emb", supertonic3TestArray({1, 256, 128}, MultiArrayDataType::float32, embedding)}};
    };
    platform::registerBuiltInModel(prefix + "encoder", std::move(encoder));

    BuiltInModel estimator;
    estimator.functions["main"].run = [record_](const FeatureProvider& inputs, platform::ModelState*) {
        const auto latent = inputs.requiredFeature("noisy_latent");
        Supertonic3EstimatorCall call;
        call.noisyLatent = platform::readFloats(*latent);
        call.latentShape = latent->shape();
        call.latentMask = platform::readFloats(*inputs.requiredFeature("latent_mask"));
        call.currentStep = platform::readFloats(*inputs.requiredFeature("current_step")).at(0);
        call.totalStep = platform::readFloats(*inputs.requiredFeature("total_step")).at(0);
        call.textEmb = platform::readFloats(*inputs.requiredFeature("text_emb"));
        call.styleShape = inputs.requiredFeature("style_ttl")->shape();
        call.textMaskCount = inputs.requiredFeature("text_mask")->count();
        std::vector<float> halved = call.noisyLatent;
        for (float& value : halved) value /= 2.0f;
        // The shape and the halved values are taken before call is moved into the record, because
        // its vectors must not be relied on afterwards.
        const auto shape = call.latentShape;
        {
            const std::lock_guard hold(record_->lock);
            record_->estimatorCalls.push_back(std::move(call));
        }
        // The answer is float64 although the caller works in float32, so the caller has to
        // convert. Halving makes the number of steps visible in the result: three steps leave an
        // eighth.
        return BuiltInModel::Outputs{{"denoised_latent", supertonic3TestArray(shape, MultiArrayDataType::float64, halved)}};
    };
    platform::registerBuiltInModel(prefix + "estimator", std::move(estimator));

    BuiltInModel vocoder;
    vocoder.functions["main"].run = [script_, record_](const FeatureProvider& inputs, platform::ModelState*) {
        const auto latent = inputs.requiredFeature("latent");
        const auto values = platform::readFloats(*latent);
        // The latent is laid out as batch, channels, frames, so index 2 is the frame count.
        const std::size_t frames = latent->shape().at(2);
        {
            const std::lock_guard hold(record_->lock);
            record_->vocoderLatents.push_back(values);
            record_->vocoderShapes.push_back(latent->shape());
        }
        const std::lock_guard hold(script_->lock);
        // The inputs are already recorded here, so a run without output still shows up in the
        // record.
        if (script_->vocoderOmitsWav) return BuiltInModel::Outputs{};
        std::vector<float> wav;
        // The first values of the latent belong to channel 0, one per frame, and each is repeated
        // for a whole frame. 15 frames of 3072 samples give 46080, and any sample can be traced
        // back to its frame.
        for (std::size_t frame = 0; frame < frames; ++frame) wav.insert(wav.end(), script_->vocoderFrameSamples, values[frame]);
        return BuiltInModel::Outputs{{"wav", supertonic3TestArray({1, wav.size()}, MultiArrayDataType::float32, wav)}};
    };
    platform::registerBuiltInModel(prefix + "vocoder", std::move(vocoder));
}

std::vector<std::int64_t> supertonic3IdentityIndexer(std::size_t size) {
    std::vector<std::int64_t> identity(size);
    // Entry c holds c, so the id of "O" is its code point, 79.
    for (std::size_t c = 0; c < size; ++c) identity[c] = static_cast<std::int64_t>(c);
    return identity;
}

UniformSource supertonic3Uniforms(std::uint64_t start) {
    // The counter is shared by copies of the returned function, so a copy continues the sequence
    // instead of restarting it.
    auto k = std::make_shared<std::uint64_t>(start);
    // Only the low 24 bits of the product are kept, which a float holds exactly, so the result
    // stays in [0, 1) and never rounds up to 1. Counter 0 gives 0; counter 1 gives 3635633 / 2^24,
    // about 0.2167.
    return [k] { return static_cast<float>(((*k)++ * 2654435761ull) % (1ull << 24)) * 0x1p-24f; };
}

std::vector<std::string> supertonic3EstimatorFiles() {
    // Lists the file without quantization, then for each quantization the file without a bucket
    // and one per bucket. The same scripted estimator stands behind all of them, so the choice of
    // variant affects the file and not the arithmetic.
    std::vector<std::string> files{ModelNames::Supertonic3::vectorEstimatorFile()};
    for (const char* q : {"int8", "int6", "int4"}) {
        files.push_back(ModelNames::Supertonic3::vectorEstimatorFile(q));
        for (const int bucket : ModelNames::Supertonic3::aneBuckets) files.push_back(ModelNames::Supertonic3::vectorEstimatorFile(q, bucket));
    }
    return files;
}

void Supertonic3Models::write(const fs::path& folder, const std::optional<std::string>& config) const {
    platform::writeBuiltInModelBundle(folder / ModelNames::Supertonic3::durationPredictorFile, prefix + "duration");
    platform::writeBuiltInModelBundle(folder / ModelNames::Supertonic3::textEncoderFile, prefix + "encoder");
    platform::writeBuiltInModelBundle(folder / ModelNames::Supertonic3::vocoderFile, prefix + "vocoder");
    for (const auto& file : supertonic3EstimatorFiles()) platform::writeBuiltInModelBundle(folder / file, prefix + "estimator");
    // Without a config the defaults are written; a given text goes in unchanged, so a caller can
    // supply unusual content.
    testsupport::writeFile(folder / ModelNames::Supertonic3::configFile, config.value_or(Supertonic3Config::defaults().toJson()));
    testsupport::writeFile(folder / ModelNames::Supertonic3::unicodeIndexerFile, nlohmann::json(supertonic3IdentityIndexer()).dump());
}

std::string supertonic3VoiceJson(const std::vector<std::int64_t>& ttlDims, const std::vector<std::int64_t>& dpDims, bool withType) {
    // The data always has the full 1 x rows x width nesting, whatever dims says, so a caller can
    // produce a voice whose stated dimensions disagree with its values.
    const auto component = [withType](const std::vector<std::int64_t>& dims, std::size_t rows, std::size_t width, float scale) {
        nlohmann::json data = nlohmann::json::array();
        nlohmann::json outer = nlohmann::json::array();
        for (std::size_t r = 0; r < rows; ++r) {
            nlohmann::json row = nlohmann::json::array();
            // Values follow the flat index: in style_ttl row 1 starts at 256 / 12800 = 0.02, while
            // style_dp runs downwards from 0 to -127 / 128.
            for (std::size_t c = 0; c < width; ++c) row.push_back(static_cast<float>(r * width + c) * scale);
            outer.push_back(row);
        }
        data.push_back(outer);
        nlohmann::json made = {{"data", data}, {"dims", dims}};
        if (withType) made["type"] = "float32";
        return made;
    };
    return nlohmann::json{{"style_ttl", component(ttlDims, 50, 256, 1.0f / 12800.0f)}, {"style_dp", component(dpDims, 8, 16, -1.0f / 128.0f)},
                          {"extra", 1}}
        .dump();
}

Supertonic3VoiceStyle supertonic3Voice() {
    // The value counts must equal the products of the dimensions, 50 x 256 = 12800 and 8 x 16 =
    // 128.
    Supertonic3VoiceStyle style{"F1", std::vector<float>(12800, 0.25f), {1, 50, 256}, std::vector<float>(128, -0.5f), {1, 8, 16}};
    return style;
}

}  // namespace sonavel::supertonic3_testing
