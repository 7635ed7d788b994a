#pragma once
// A scripted Chatterbox Nano repository for the tests, at a hidden size of 4 with 2 layers
// of 1 head x 1536 positions x 16 (the real windows and buckets): byte-level tokenizer files,
// tables whose speech row t starts with t (so that a model sees which token it was fed), a
// voice, and four registered models. The prefill and decode models answer logits peaked at
// the script's token for each step (the stop token once it runs out) and a key/value cache of
// a fixed pattern, which the decode model checks for at its first call; the flow copies "z"
// into "mel"; the vocoder gives, per sample i, 0.5 noise[0][i] + 0.25 mel[0][i / 480] +
// 0.125 phase[1]. Every input the tests look at is recorded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ml/multi-array.hpp"
#include "sonavel/tts/chatterbox/chatterbox-tables.hpp"
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-output-capacity.hpp"
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-synthesizer.hpp"

namespace sonavel::nano_testing {

inline constexpr int nanoTestConditioning = 2;   // rows of the voice's conditioning
inline constexpr int nanoTestTextRows = 256;     // one per byte

ChatterboxNanoDimensions smallNanoDimensions();
ChatterboxNanoTableLimits smallNanoLimits();

struct NanoScript {
    // The token whose logit peaks at each step (0 the prefill's); a negative one: the stop token.
    std::function<int(int step)> tokenAt = [](int) { return -1; };
    int logitsWidth = 6563;
    bool dropDecodeLogits = false;
};

struct NanoRecord {
    std::mutex lock;
    std::vector<float> prefillEmbeds;
    std::int32_t inputLen = 0;
    std::vector<std::int32_t> fedTokens;  // read back from the fed embedding rows
    std::vector<std::int32_t> curLens;
    bool stateSeeded = false;
    std::vector<std::int32_t> flowTokens;
    std::int32_t tokenLen = 0, promptLen = 0;
    platform::MultiArray::Shape zShape, noiseShape, vocoderMelShape;
    std::size_t zFramesFilled = 0;  // frames of channel 0 holding noise
    int prefillCalls = 0;

    // Forgets the decode calls, so that the next synthesis counts its steps from 1 again.
    void forgetSteps() {
        const std::lock_guard guard(lock);
        fedTokens.clear();
        curLens.clear();
    }
};

struct NanoTestModels {
    explicit NanoTestModels(std::string prefix, int promptTokens = 150);
    // Bundles of both capacities and the five auxiliary files in repoDir.
    void writeRepository(const std::filesystem::path& repoDir) const;
    void writeBundles(const std::filesystem::path& repoDir) const;
    void writeAuxFiles(const std::filesystem::path& repoDir) const;

    std::string prefix;
    int promptTokens;
    int promptFeatRows;  // two per prompt token unless a test breaks it
    std::shared_ptr<NanoScript> script = std::make_shared<NanoScript>();
    std::shared_ptr<NanoRecord> record = std::make_shared<NanoRecord>();
};

// The prompt tokens of the voice the kit writes.
std::vector<std::int32_t> nanoTestPromptTokens(int count);
// A safetensors file of float ("F32") and integer ("I32") tensors.
struct NanoTensor {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::vector<double> values;
};
void writeNanoSafetensors(const std::filesystem::path& file, const std::vector<NanoTensor>& tensors);

}  // namespace sonavel::nano_testing
