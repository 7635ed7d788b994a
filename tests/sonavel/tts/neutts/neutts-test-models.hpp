#pragma once
// A scripted NeuTTS repository for the tests: a byte-level tokenizer.json whose special
// tokens are added tokens (speech tokens 504 ... 567, so 568 logits a step), a reference
// file per speaker, and three registered models. The prefill answers the script's logits
// for step 0 and a key/value cache whose element i of layer l is l + (i % 64) / 4; the
// decode model checks that its state holds that cache at its first call and answers the
// script's logits for each later step; the codec renders 480 samples of code / 1000 per
// code. All of them record what they were given.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/multi-array.hpp"
#include "sonavel/tts/neutts/neutts-prompt.hpp"
#include "sonavel/tts/neutts/neutts-synthesizer.hpp"

namespace sonavel::neutts_testing {

inline constexpr std::int32_t promptStartId = 500, promptEndId = 501, generationStartId = 502, endId = 503;
inline constexpr std::int32_t speechZeroId = 504;
inline constexpr int vocabularySize = 568;

// Small model sizes: 2 layers of 1 head x 2048 positions x 2 values.
NeuTtsDimensions smallDimensions();

struct NeuTtsScript {
    // The logits of a step: 0 is the prefill's, step s the decode call s gives; token is the
    // id fed at that step (-1 for the prefill).
    std::function<std::vector<float>(int step, int token)> logits;
    platform::MultiArrayDataType logitsType = platform::MultiArrayDataType::float32;
    platform::MultiArrayDataType audioType = platform::MultiArrayDataType::float32;
    platform::MultiArrayDataType cacheType = platform::MultiArrayDataType::float32;
    std::size_t cacheValues = 0;  // of "kv_k" and "kv_v"; 0: the full layers x elements
    bool omitValues = false;      // the prefill gives no "kv_v"
};

struct NeuTtsRecord {
    std::mutex lock;
    std::vector<std::vector<std::int32_t>> prefillIds;  // "input_ids" of each prefill
    std::vector<std::int32_t> prefillLengths;
    std::vector<std::vector<float>> servedLogits;       // every logits array answered, in order
    std::vector<std::int32_t> fedTokens;                // "input_ids" of each decode call
    std::vector<std::int32_t> positions;                // "cur_len" of each decode call
    std::optional<bool> stateSeeded;                    // the first decode call's check
    std::vector<std::vector<std::int32_t>> codecCodes;
};

// tokenizer.json and every speaker's reference, the repository less its bundles.
void writeNeuTtsAssets(const std::filesystem::path& repoDir, const NeuTtsPrompt::SpeakerReference& reference);

struct NeuTtsTestModels {
    explicit NeuTtsTestModels(std::string prefix);
    // Bundles, tokenizer.json and every speaker's reference in repoDir.
    void writeRepository(const std::filesystem::path& repoDir) const;
    // A loaded model set over repoDir as written.
    NeuTtsModels load(const std::filesystem::path& repoDir) const;

    std::string prefix;
    NeuTtsPrompt::SpeakerReference reference{{1, 2, 3}, "ab"};
    std::shared_ptr<NeuTtsScript> script = std::make_shared<NeuTtsScript>();
    std::shared_ptr<NeuTtsRecord> record = std::make_shared<NeuTtsRecord>();
};

}  // namespace sonavel::neutts_testing
