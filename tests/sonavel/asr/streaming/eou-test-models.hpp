#pragma once
// Scripted models of the end-of-utterance recogniser, registered with the built-in
// backend and written as a model folder.
//
// The encoder counts windows in its channel-length cache (which comes back as input + 1,
// as every cache does, so a cache that is not handed over shows) and gives validOutputLen
// + 1 frames: frame f of window w stands for stream frame w × validOutputLen + f, and its
// channels carry that frame's scripted tokens (-1 for none). The extra frame is never to be
// decoded. The prediction network passes the token it is fed through channel 0 of the last
// step of "decoder", and counts its steps in the LSTM state. The joint (and the fused
// model) answer the frame's next scripted token after the last fed one, else the blank.
// A script's consecutive tokens are distinct, so the last fed token tells the position.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/multi-array.hpp"

namespace sonavel::eoutests {

inline constexpr std::int64_t eou = 1024;
inline constexpr std::int64_t blank = 1026;
inline constexpr std::size_t encoderWidth = 4;

// Ids 0 to 5: "▁hello", "▁world", "s", "▁again", "!", "▁ok"; 7 has no piece.
std::string vocabularyJson();

struct EouCalls {
    std::atomic<int> encoder{0}, decoder{0}, joint{0}, fused{0};
    std::vector<std::int32_t> encoderCacheLengths;  // "cache_last_channel_len" as each window came in
    std::vector<float> preCacheFirst;  // element 0 of "pre_cache" as each window came in
    bool encoderOmitsOutput = false;  // no "encoded_output"
    bool decoderOmitsHOut = false;
    // The encoder hands its input caches back as they came, without the copy that counts
    // windows in them: models that cost next to nothing, for benchmarks.
    bool handsCachesBack = false;
};

class EouTestModels {
public:
    // script: stream frame -> tokens (at most 3, 1024 meaning the end-of-utterance token).
    EouTestModels(const std::filesystem::path& folder, std::int64_t validOutputLen,
                  std::map<std::int64_t, std::vector<std::int64_t>> script, bool withFused = false);
    ~EouTestModels();
    EouTestModels(const EouTestModels&) = delete;
    EouTestModels& operator=(const EouTestModels&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    EouCalls& calls() { return *calls_; }

private:
    std::filesystem::path folder_;
    std::shared_ptr<EouCalls> calls_;
    std::vector<std::string> registered_;
};

// An encoder output [1, encoderWidth, frames] whose frame t carries script[t] (-1 padded),
// with non-dense strides.
std::shared_ptr<platform::MultiArray> scriptedEncoderOutput(const std::vector<std::vector<std::int64_t>>& frames);

}  // namespace sonavel::eoutests
