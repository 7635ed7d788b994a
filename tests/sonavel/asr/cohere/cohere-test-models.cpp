/*
 * Builds scripted encoder and decoder models as plain lambdas, registers them, writes a folder the
 * pipeline can load, and makes the noise audio that drives them. Burst lengths travel from the
 * audio through the mel features into the encoder's hidden states, and the decoder turns them back
 * into tokens. The decoder keeps no history between steps: it rebuilds it from the caches it is
 * handed, so a caller that mixes up a cache, mask or position gets token 1.
 */
#include "cohere-test-models.hpp"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace sonavel::testing {
namespace {

using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;
using platform::SizeRange;

// 3500 mel frames at 8 per encoder frame make 437.5, rounded up to 438.
constexpr std::size_t melFrames = 3500;
constexpr std::size_t encoderFrames = 438;
constexpr std::size_t bands = 128;
constexpr int layers = 8;

BuiltInModel encoder() {
    BuiltInModel model;
    auto& main = model.functions["main"];
    main.inputs = {{"input_features", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, bands, melFrames})}},
                   {"feature_length", {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)}}};
    main.run = [](const FeatureProvider& inputs, platform::ModelState*) {
        const auto features = platform::readFloats(*inputs.requiredFeature("input_features"));
        const auto length = std::size_t(inputs.requiredFeature("feature_length")->value(0));
        auto hidden = MultiArray::make({1, encoderFrames, 2}, MultiArrayDataType::float32);
        // Frame 437 would sample mel frame 8 * 437 + 4 = 3500, one past the last. The length check
        // comes first and stops that read as long as feature_length is at most 3500.
        const auto active = [&](std::size_t e) {
            const std::size_t m = 8 * e + 4;
            if (m >= length) return false;
            double sum = 0;
            for (std::size_t b = 0; b < bands; ++b) sum += features[b * melFrames + m];
            return sum / bands > 0;
        };
        for (std::size_t e = 0; e < encoderFrames;) {
            if (!active(e)) {
                ++e;
                continue;
            }
            // Measures the whole run before writing, then jumps past it, so one burst gives one
            // token: frames 5 to 7 give e = 5, end = 8 and the value 1003 at index 10.
            std::size_t end = e;
            while (end < encoderFrames && active(end)) ++end;
            hidden->setValue(e * 2, double(1000 + end - e));
            e = end;
        }
        return BuiltInModel::Outputs{{"hidden_states", hidden}};
    };
    return model;
}

MultiArrayConstraint cacheConstraint(const CohereScriptOptions& options) {
    // The override declares the key and value caches of every layer, not just k_cache_0.
    if (options.declaredCache) return *options.declaredCache;
    return MultiArrayConstraint::fixed({1, 8, std::size_t(options.cacheLength), 128}, options.cacheDataType);
}

BuiltInModel decoder(const CohereScriptOptions& options) {
    BuiltInModel model;
    auto& main = model.functions["main"];
    const bool staticMask = CoherePipeline::usesStaticSelfMask(options.variant);
    main.inputs = {{"input_id", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1}, MultiArrayDataType::int32)}},
                   {"position_id", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1}, MultiArrayDataType::int32)}}};
    for (int i = 0; i < layers; ++i) {
        main.inputs[fmt::format("k_cache_{}", i)] = {.multiArrayConstraint = cacheConstraint(options)};
        main.inputs[fmt::format("v_cache_{}", i)] = {.multiArrayConstraint = cacheConstraint(options)};
    }
    if (options.declareMask) {
        const auto length = std::size_t(options.declaredMaskLength.value_or(options.cacheLength));
        main.inputs["attention_mask"] = {
            .multiArrayConstraint = staticMask ? MultiArrayConstraint::fixed({1, 1, 1, length}, options.cacheDataType)
                                               : MultiArrayConstraint::ranged({{1, 1}, {1, 1}, {1, 1}, {1, length}}, options.cacheDataType)};
    }
    // Captures a copy of options, which still shares the decoderRuns counter with the caller
    // through its shared_ptr.
    main.run = [options, staticMask](const FeatureProvider& inputs, platform::ModelState*) {
        ++*options.decoderRuns;
        const int fed = int(inputs.requiredFeature("input_id")->value(0));
        const int step = int(inputs.requiredFeature("position_id")->value(0));
        const auto keys = inputs.requiredFeature("k_cache_0");
        // The slot count comes from the cache actually fed, so a flexible cache shape is checked
        // at its real length.
        const std::size_t slots = keys->shape()[2];
        bool sound = keys->dataType() == options.cacheDataType;

        const auto mask = inputs.requiredFeature("attention_mask");
        const auto maskValues = platform::readFloats(*mask);
        // A static mask has one entry per cache slot, 0 up to and including slot step and -10000
        // after it: at step 2 with 108 slots, 3 zeros and 105 blocked. The other form has exactly
        // step + 1 entries, all 0.
        if (staticMask) {
            sound = sound && maskValues.size() == slots;
            for (std::size_t s = 0; s < maskValues.size(); ++s) sound = sound && maskValues[s] == (int(s) <= step ? 0.0f : -10000.0f);
        } else {
            sound = sound && maskValues.size() == std::size_t(step + 1);
            for (const float value : maskValues) sound = sound && value == 0.0f;
        }
        std::vector<int> history;
        // Slot s starts at index s * 128. Scripted tokens stay below 2048, up to which float16
        // holds whole numbers exactly, so they survive the cache.
        for (int s = 0; s < step; ++s) history.push_back(int(std::lround(keys->value(std::size_t(s) * 128))));
        // The previous step writes the markers, so step 0 has none to check. Layer 3 must bring 4
        // in its keys and -4 in its values, which catches swapped layers as well as keys swapped
        // with values.
        for (int i = 1; i < layers && step > 0; ++i) {
            sound = sound && inputs.requiredFeature(fmt::format("k_cache_{}", i))->value(1) == double(i + 1) &&
                    inputs.requiredFeature(fmt::format("v_cache_{}", i))->value(1) == double(-(i + 1));
        }

        const auto hidden = platform::readFloats(*inputs.requiredFeature("encoder_hidden_states"));
        const auto cross = platform::readFloats(*inputs.requiredFeature("cross_attention_mask"));
        std::vector<int> script;
        for (std::size_t e = 0; e < cross.size() && cross[e] == 0.0f; ++e) {
            if (hidden[e * 2] > 0) script.push_back(int(std::lround(hidden[e * 2])));
        }
        int next = 3;
        // Slots 0 to 9 hold the prompt. Step 9 feeds its last token, so nothing is spoken yet and
        // script[0] is the answer. Step 12 has spoken tokens in slots 10 and 11 plus the one being
        // fed, so k = 3 and script[3] follows.
        if (step >= 9) {
            std::vector<int> spoken(history.begin() + std::min<std::ptrdiff_t>(10, std::ptrdiff_t(history.size())), history.end());
            if (step >= 10) spoken.push_back(fed);
            const std::size_t k = spoken.size();
            // The length test must precede std::equal, which reads as many script entries as there
            // are spoken tokens.
            sound = sound && k <= script.size() && std::equal(spoken.begin(), spoken.end(), script.begin());
            next = k < script.size() ? script[k] : 3;
        }
        if (!sound) next = 1;

        BuiltInModel::Outputs outputs;
        auto logits = MultiArray::make({1, 1, 16384}, options.float16Logits ? MultiArrayDataType::float16 : MultiArrayDataType::float32);
        logits->setValue(std::size_t(next), 2.0);
        // history.back() is the token in slot step - 1; at step 10 that is the last prompt token.
        if (options.stutter && step >= 10 && !history.empty() && history.back() != next) logits->setValue(std::size_t(history.back()), 2.5);
        outputs["logits"] = logits;
        auto key0 = MultiArray::make(keys->shape(), options.cacheDataType);
        // Writes into a copy, leaving the fed cache as it was; step must be below the slot count.
        platform::copyElements(*keys, *key0);
        key0->setValue(std::size_t(step) * 128, fed);
        outputs["k_cache_0_out"] = key0;
        outputs["v_cache_0_out"] = MultiArray::make(keys->shape(), options.cacheDataType);
        for (int i = 1; i < layers; ++i) {
            auto key = MultiArray::make(keys->shape(), options.cacheDataType);
            auto value = MultiArray::make(keys->shape(), options.cacheDataType);
            key->setValue(1, i + 1);
            value->setValue(1, -(i + 1));
            outputs[fmt::format("k_cache_{}_out", i)] = key;
            outputs[fmt::format("v_cache_{}_out", i)] = value;
        }
        return outputs;
    };
    return model;
}

}  // namespace

void writeScriptedCohereFolder(const std::filesystem::path& folder, const CohereScriptOptions& options, const std::string& vocabularyJson) {
    // A new number per call keeps two folders written in one process from sharing a model name,
    // and so a script.
    static std::atomic<int> serial{0};
    const int number = ++serial;
    std::filesystem::create_directories(folder);
    const auto encoderName = fmt::format("scripted-cohere-encoder-{}", number);
    const auto decoderName = fmt::format("scripted-cohere-decoder-{}", number);
    platform::registerBuiltInModel(encoderName, encoder());
    platform::registerBuiltInModel(decoderName, decoder(options));
    platform::writeBuiltInModelBundle(folder / "cohere_encoder.mlmodelc", encoderName);
    platform::writeBuiltInModelBundle(folder / CoherePipeline::compiledFileName(options.variant), decoderName);
    writeCohereVocabulary(folder, vocabularyJson);
}

void writeCohereVocabulary(const std::filesystem::path& folder, const std::string& vocabularyJson) {
    std::string json = vocabularyJson;
    if (json.empty()) {
        std::vector<std::string> entries;
        // 16384 ids match the width of the decoder's logits, so each token it can answer has an
        // entry.
        for (int id = 0; id < 16384; ++id) entries.push_back(fmt::format("\"{}\": \"\u2581t{}\"", id, id));
        json = fmt::format("{{{}}}", fmt::join(entries, ", "));
    }
    testsupport::writeFile(folder / "vocab.json", json);
}

CoherePipeline::LoadedModels scriptedCohereModels(const std::filesystem::path& folder, const CohereScriptOptions& options) {
    writeScriptedCohereFolder(folder, options);
    return CoherePipeline::loadModels(folder, folder, folder, options.variant);
}

std::vector<float> cohereBursts(std::size_t samples, const std::vector<std::pair<std::size_t, int>>& bursts) {
    std::vector<float> audio(samples, 0.0f);
    // The fixed seed gives the same noise on each run. The state carries on from burst to burst,
    // so bursts differ.
    std::uint32_t state = 12345;
    for (const auto& [start, frames] : bursts) {
        for (std::size_t i = start; i < std::min(samples, start + std::size_t(frames) * 1280); ++i) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits fit a float exactly and give values from -0.5 up to, but not
            // including, 0.5.
            audio[i] = float(state >> 8) / float(1 << 24) - 0.5f;
        }
    }
    return audio;
}

CohereMelSpectrogram::Config cohereTestMelConfig() {
    namespace Mel = CohereAsrConfig::MelSpec;
    // The values are positional and must stay in the field order of Config.
    return {CohereAsrConfig::sampleRate, 400, Mel::hopLength, Mel::nMels, Mel::fMin, Mel::fMax, Mel::preemphasis, 2.0f, 5.96e-8f, 1e-5f};
}

}  // namespace sonavel::testing
