#pragma once
// Scripted LuxTTS models: the text encoder's row i holds i, the decoder's velocity is a constant,
// the vocoder writes band 0 of each mel frame into 512 samples (times a factor). They record
// their inputs.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::testing {

struct LuxTtsScript {
    float velocity = 0.5f;
    float vocoderGain = 0.01f;
    std::optional<std::size_t> vocoderSamples;  // answer this many samples instead
    bool pauseWhenPositive = false;  // answer a tone, with 80 ms of silence in it when the first mel value is positive
    std::vector<float> firstNoise;   // x[0] of every first decoder step: which seed a pass drew
    std::mutex lock;
    std::map<std::string, std::vector<float>> inputs;  // last input of each name, by model and name
    std::vector<float> times;
    int encoderCalls = 0;

    // The last input of that name ("encoder.tokens", "vocoder.mel").
    std::vector<float> recorded(const std::string& name);
};

// Registers the built-in models "luxtts-encoder", "luxtts-decoder" and "luxtts-vocoder" over the script.
void registerLuxTtsScriptedModels(const std::shared_ptr<LuxTtsScript>& script);
// A complete repository folder: the variant's encoder and decoder, both vocoders, config.json and
// the token table given.
void writeLuxTtsScriptedRepository(const std::filesystem::path& repository, const std::string& variant = "gpu",
                                   std::string_view tokens = "_\t0\na\t1\n");

}  // namespace sonavel::testing
