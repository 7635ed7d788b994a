/*
 * Registers three built-in models whose outputs can be worked out by hand, and writes a model
 * repository that refers to them by name. A pass runs the encoder once, the decoder once per
 * solver step and the vocoder once. Each run first records its inputs in the shared script, then
 * answers from the script's settings, so a test can change the velocity, gain or pause between
 * passes. The script's mutex guards what the runs record.
 */
#include "luxtts-scripted-models.hpp"

#include <cmath>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel::testing {

using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;

std::vector<float> LuxTtsScript::recorded(const std::string& name) {
    const std::lock_guard hold(lock);
    // A name that was never recorded gives an empty vector, not an error, and leaves an empty
    // entry in the map.
    return inputs[name];
}

void registerLuxTtsScriptedModels(const std::shared_ptr<LuxTtsScript>& script) {
    // Keys read like "encoder.tokens". Each run overwrites the previous one, so only the last
    // decoder step or span can be read back.
    const auto record = [script](const std::string& model, const FeatureProvider& inputs) {
        const std::lock_guard hold(script->lock);
        for (const auto& name : inputs.featureNames()) script->inputs[model + "." + name] = platform::readFloats(*inputs.requiredFeature(name));
    };
    BuiltInModel encoder;
    encoder.functions["main"].run = [record, script](const FeatureProvider& inputs, platform::ModelState*) {
        record("encoder", inputs);
        {
            // The lock is taken only after record() has returned and released it: std::mutex is
            // not recursive, and nesting the two would deadlock.
            const std::lock_guard hold(script->lock);
            ++script->encoderCalls;
        }
        std::vector<float> rows(256 * 100);
        // Integer division gives the row number: elements 200 to 299 all hold 2. A frame's text
        // condition therefore names the token slot it was taken from.
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i / 100);
        auto embeds = MultiArray::make({1, 256, 100}, MultiArrayDataType::float32);
        platform::writeFloats(*embeds, rows);
        return BuiltInModel::Outputs{{"token_embeds", embeds}};
    };
    BuiltInModel decoder;
    decoder.functions["main"].run = [record, script](const FeatureProvider& inputs, platform::ModelState*) {
        record("decoder", inputs);
        {
            const std::lock_guard hold(script->lock);
            const float t = platform::readFloats(*inputs.requiredFeature("t")).at(0);
            script->times.push_back(t);
            // A pass starts at exactly t = 0, where x is still the untouched noise, so this adds
            // one value per pass.
            if (t == 0.0f) script->firstNoise.push_back(platform::readFloats(*inputs.requiredFeature("x")).at(0));
        }
        auto v = MultiArray::make({1, 1024, 100}, MultiArrayDataType::float32);
        platform::writeFloats(*v, std::vector<float>(1024 * 100, script->velocity));
        return BuiltInModel::Outputs{{"v", v}};
    };
    BuiltInModel vocoder;
    vocoder.functions["main"].run = [record, script](const FeatureProvider& inputs, platform::ModelState*) {
        record("vocoder", inputs);
        const auto mel = platform::readFloats(*inputs.requiredFeature("mel"));
        const std::size_t width = inputs.requiredFeature("mel")->shape().at(2);
        std::vector<float> audio;
        // The mel lies band by band, so its first width values are band 0 over time. The width,
        // 282 or 555, comes from the input's shape, which lets one model serve both vocoder files.
        for (std::size_t j = 0; j < width; ++j) audio.insert(audio.end(), 512, mel[j] * script->vocoderGain);
        if (script->pauseWhenPositive) {
            const bool pause = mel[0] > 0.0f;
            for (std::size_t i = 0; i < audio.size(); ++i) {
                const bool silent = pause && i >= 19200 && i < 19200 + 3840;
                // The pause covers samples 19200 to 23039, 80 ms from 0.4 s on at 48 kHz. The
                // conditional spans the whole sum, so the silence is exactly zero, while the
                // alternating 0.2 keeps the tone from fading at its zero crossings.
                audio[i] = silent ? 0.0f : 0.4f * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / 48000.0)) + (i % 2 ? 0.2f : -0.2f);
            }
        }
        if (script->vocoderSamples) audio.resize(*script->vocoderSamples);
        auto array = MultiArray::make({1, audio.size()}, MultiArrayDataType::float32);
        platform::writeFloats(*array, audio);
        return BuiltInModel::Outputs{{"audio", array}};
    };
    platform::registerBuiltInModel("luxtts-encoder", std::move(encoder));
    platform::registerBuiltInModel("luxtts-decoder", std::move(decoder));
    platform::registerBuiltInModel("luxtts-vocoder", std::move(vocoder));
}

void writeLuxTtsScriptedRepository(const std::filesystem::path& repository, const std::string& variant, std::string_view tokens) {
    platform::writeBuiltInModelBundle(repository / ModelNames::LuxTts::textEncoderFile(variant), "luxtts-encoder");
    platform::writeBuiltInModelBundle(repository / ModelNames::LuxTts::fmDecoderFile(variant), "luxtts-decoder");
    platform::writeBuiltInModelBundle(repository / ModelNames::LuxTts::vocoder282File, "luxtts-vocoder");
    platform::writeBuiltInModelBundle(repository / ModelNames::LuxTts::vocoder555File, "luxtts-vocoder");
    testsupport::writeFile(repository / "tokens.txt", tokens);
    // The content is not needed by these models, but the file must exist: without it a cached
    // repository counts as incomplete and is downloaded.
    testsupport::writeFile(repository / "config.json", "{}");
}

}  // namespace sonavel::testing
