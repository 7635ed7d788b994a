#pragma once
// Scripted Kokoro stage models whose outputs the tests can predict: durations per token from
// a script, each later stage adding its own constant, the waveform stage writing 600 samples
// per acoustic frame. Shared by the legacy chain and version 3 pipeline tests.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ml/model.hpp"

namespace sonavel::testing_kokoro {

struct StageScript {
    std::vector<float> durations;  // the postAlbert "duration" output, one per token
    float uniformDuration = 2.0f;  // every token's duration while durations is empty
    std::map<std::string, std::atomic<int>> runs;  // by registered model name
    // Called inside the alignment stage, before it answers (a test may block there).
    std::function<void()> duringAlignment;

    // Frame f of token k: F0 = 100 + k (0 where silenced), so x_pre = (k + 0.5) + F0 / 1000 +
    // 0.25 + (F0 + 1) / 1000, and every one of its 600 samples is x_pre + j / 4096.
    static float xPre(int token, float f0);
    static float sample(int token, float f0, int j) { return xPre(token, f0) + static_cast<float>(j) / 4096.0f; }
};

// Registers the seven stages under prefix + stage raw value and writes their bundles
// "<folder>/<bundle name>"; gives the loaded models by stage raw value.
std::map<std::string, platform::Model> makeStageModels(const std::filesystem::path& folder, const std::string& prefix, StageScript& script);

// The registered waveform-stage run: x_pre [1, F] to audio [1, 600 F].
platform::DictionaryFeatureProvider::Features tailOutputs(const platform::FeatureProvider& inputs);

}  // namespace sonavel::testing_kokoro
