#pragma once
// Scripted models of the unified recognisers, registered with the built-in backend and
// written as a model folder of the English family.
//
// The prediction network passes the token it is fed through channel 0 of "decoder" and
// counts its steps in "h_out". The joint answers, for an encoder frame whose channels
// list tokens (-1 for none), the next one after the last fed token, else the blank; its
// "token_prob" is 0.5 + token / 100. The streaming encoder gives, for local frame t of the
// window it is asked for, the script's tokens at stream frame startFrame + t where the
// window's audio has a tone in that frame, and token 99 (no piece) where the script and
// the audio disagree; the windows' start frames come from a plan the test gives. Tokens
// that follow each other in a script are distinct, so the last fed one tells the position.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sonavel/asr/parakeet/unified/unified-config.hpp"

namespace sonavel::unifiedtests {

inline constexpr std::int64_t blank = 1024;
inline constexpr std::int64_t mismatch = 99;

// Ids 0 to 5: "▁hello", "▁world", "s", "▁again", "!", "▁ok"; 10 to 12: "▁a", "b", "e"; 7 and
// 99 have no piece.
std::string vocabularyJson();

struct UnifiedModelState {
    std::map<std::int64_t, std::vector<std::int64_t>> script;  // stream frame -> tokens
    std::vector<std::int64_t> windowStartFrames;  // by encoder call
    std::atomic<int> encoderCalls{0}, decoderCalls{0}, jointCalls{0};
    bool jointNeverBlank = false;  // answers token 5 at every step
    int jointFailsAtCall = 0;  // the joint throws at this call (counted from 1); 0: never
    bool encoderOmitsLength = false;
    // Encoder calls after the first give every token (and read its tone) this many frames late.
    std::int64_t laterWindowShift = 0;
};

class UnifiedTestModels {
public:
    // Writes the streaming encoder for config's context, the offline encoder (both
    // precisions), the decoder, the joint and the vocabulary into folder.
    UnifiedTestModels(const std::filesystem::path& folder, const UnifiedConfig& config);
    ~UnifiedTestModels();
    UnifiedTestModels(const UnifiedTestModels&) = delete;
    UnifiedTestModels& operator=(const UnifiedTestModels&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    UnifiedModelState& state() { return *state_; }

private:
    std::filesystem::path folder_;
    std::shared_ptr<UnifiedModelState> state_;
    std::vector<std::string> registered_;
};

// The windows a stream of totalSamples samples is cut into by the geometry (regular
// windows as their audio arrives, then the final flush), as start frames.
std::vector<std::int64_t> plannedStartFrames(const UnifiedConfig& config, std::int64_t totalSamples);

// Audio of frameCount encoder frames: silence, with a tone in the middle of every frame
// the script names.
std::vector<float> scriptedAudio(const std::map<std::int64_t, std::vector<std::int64_t>>& script, std::int64_t frameCount);

}  // namespace sonavel::unifiedtests
