#pragma once
// A synthetic v2 TDT model set for the hour-long benchmarks. The audio holds a token id (1
// to 1000) as the level id / 1024 of every sixth encoder frame; the encoder passes each
// frame's level on (spending a fixed CPU time per call when asked), the prediction
// network and the joint cost next to nothing.

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/tdt/asr-models.hpp"
#include "support/support.hpp"

namespace bench {

inline constexpr std::int64_t hourSamples = 3600LL * 16000;
inline constexpr int tokenEvery = 6;  // frames

inline double threadCpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

inline float levelOf(int id) { return float(id) / 1024.0f; }

// The level of sample i of the scripted hour, and its token count. The encoder reads the
// first sample of each frame, so every level is held from half a frame before that sample to
// half a frame after: resampled (a recording at 44.1 kHz converted back), the level there is
// still the one written, where a step at that very sample would read half of it and its end
// another token.
inline float hourSample(std::int64_t i) {
    const std::int64_t frame = (i + 640) / 1280;
    if (frame % tokenEvery != 0 || frame >= hourSamples / 1280) return 0.0f;
    return levelOf(int((frame / tokenEvery) % 1000 + 1));
}
inline std::int64_t hourTokens() { return (hourSamples / 1280 + tokenEvery - 1) / tokenEvery; }

class HourModels {
public:
    // encoderMilliseconds: CPU time each encoder call spends.
    explicit HourModels(double encoderMilliseconds, std::string prefix) : prefix_(std::move(prefix)) {
        using platform::BuiltInModel;
        using platform::FeatureProvider;
        using platform::MultiArray;
        using platform::MultiArrayDataType;
        for (int id = 0; id <= 1024; ++id) {
            projections_.push_back(scalar({1, 640, 1}, MultiArrayDataType::float32, id));
            tokenIds_.push_back(scalar({1, 1, 1}, MultiArrayDataType::int32, id));
        }
        add("preprocessor", run([](const FeatureProvider& inputs, platform::ModelState*) {
                const auto signal = inputs.requiredFeature("audio_signal");
                const auto length = std::int64_t(inputs.requiredFeature("audio_length")->value(0));
                const std::size_t melFrames = signal->count() / 160 + 1;
                auto mel = MultiArray::make({1, 1, melFrames}, MultiArrayDataType::float32);
                const float* audio = signal->data<float>();
                for (std::size_t m = 0; m < melFrames && std::int64_t(m * 160) < length; ++m) mel->data<float>()[m] = audio[m * 160];
                return BuiltInModel::Outputs{{"mel", mel},
                                             {"mel_length", scalar({1}, MultiArrayDataType::int32, double(length / 160 + 1))}};
            }),
            "Preprocessor.mlmodelc");
        BuiltInModel encoder = run([encoderMilliseconds](const FeatureProvider& inputs, platform::ModelState*) {
            const double begin = threadCpuMilliseconds();
            const auto mel = inputs.requiredFeature("mel");
            const auto melLength = std::int64_t(inputs.requiredFeature("mel_length")->value(0));
            const std::size_t frames = (mel->count() + 7) / 8;
            auto encoded = MultiArray::make({1, 1024, frames}, MultiArrayDataType::float32);
            for (std::size_t f = 0; f < frames; ++f) {
                const float level = std::int64_t(f * 8) < melLength ? mel->data<float>()[f * 8] : 0.0f;
                encoded->setValue(f, level > 0 ? std::round(level * 1024.0f) : -1.0);
            }
            volatile double sink = 0;
            while (threadCpuMilliseconds() - begin < encoderMilliseconds) sink = sink + 1;
            return BuiltInModel::Outputs{{"encoder", encoded},
                                         {"encoder_length", scalar({1}, MultiArrayDataType::int32, double((melLength + 7) / 8))}};
        });
        // The inputs the pipeline hands an encoder are the ones it declares.
        encoder.functions["main"].inputs = {
            {"mel", {.multiArrayConstraint = platform::MultiArrayConstraint::ranged({{1, 1}, {1, 1}, {1, std::nullopt}})}},
            {"mel_length", {.multiArrayConstraint = platform::MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)}},
        };
        add("encoder", std::move(encoder), "Encoder.mlmodelc");
        add("decoder", run([this](const FeatureProvider& inputs, platform::ModelState*) {
                const int token = inputs.requiredFeature("targets")->data<std::int32_t>()[0];
                return BuiltInModel::Outputs{{"decoder", projections_[std::size_t(token)]}, {"h_out", state_}, {"c_out", state_}};
            }),
            "Decoder.mlmodelc");
        add("joint", run([this](const FeatureProvider& inputs, platform::ModelState*) {
                const float frame = inputs.requiredFeature("encoder_step")->data<float>()[0];
                const float fed = inputs.requiredFeature("decoder_step")->data<float>()[0];
                const bool emit = frame > 0 && frame != fed;
                return BuiltInModel::Outputs{
                    {"token_id", tokenIds_[emit ? std::size_t(frame) : 1024]}, {"token_prob", probability_}, {"duration", one_}};
            }),
            "JointDecision.mlmodelc");
        const auto load = [&](const char* file) { return platform::Model::load(folder_ / file); };
        sonavel::TokenVocabulary vocabulary;
        for (int id = 0; id < 1024; ++id) vocabulary[id] = "\u2581w" + std::to_string(id);
        models = sonavel::AsrModels{load("Encoder.mlmodelc"), load("Preprocessor.mlmodelc"), load("Decoder.mlmodelc"),
                                    load("JointDecision.mlmodelc"), std::nullopt, {}, sonavel::AsrModels::defaultConfiguration(),
                                    std::move(vocabulary), sonavel::AsrModelVersion::v2};
    }
    ~HourModels() {
        for (const auto& name : names_) platform::unregisterBuiltInModel(name);
    }
    HourModels(const HourModels&) = delete;
    HourModels& operator=(const HourModels&) = delete;

    std::optional<sonavel::AsrModels> models;

private:
    static std::shared_ptr<platform::MultiArray> scalar(platform::MultiArray::Shape shape, platform::MultiArrayDataType type,
                                                        double value) {
        auto array = platform::MultiArray::make(std::move(shape), type);
        for (std::size_t i = 0; i < array->count(); ++i) array->setValue(i, value);
        return array;
    }
    static platform::BuiltInModel run(platform::BuiltInModel::Run body) {
        platform::BuiltInModel built;
        built.functions["main"].run = std::move(body);
        return built;
    }
    void add(const std::string& role, platform::BuiltInModel model, const char* file) {
        const std::string name = prefix_ + "-" + role;
        platform::registerBuiltInModel(name, std::move(model));
        names_.push_back(name);
        platform::writeBuiltInModelBundle(folder_ / file, name);
    }

    std::string prefix_;
    testsupport::TemporaryFolder folder_;
    std::vector<std::string> names_;
    std::shared_ptr<platform::MultiArray> state_ = scalar({2, 1, 640}, platform::MultiArrayDataType::float32, 0);
    std::vector<std::shared_ptr<platform::MultiArray>> projections_;
    std::vector<std::shared_ptr<platform::MultiArray>> tokenIds_;
    std::shared_ptr<platform::MultiArray> one_ = scalar({1, 1, 1}, platform::MultiArrayDataType::int32, 1);
    std::shared_ptr<platform::MultiArray> probability_ = scalar({1, 1, 1}, platform::MultiArrayDataType::float32, 0.9);
};

}  // namespace bench
