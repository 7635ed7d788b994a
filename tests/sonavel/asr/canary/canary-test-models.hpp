#pragma once
// A scripted Canary model set for the built-in backend. Audio carries a token script: in
// frames of 1600 samples, a frame whose samples average to id / 10000 scripts token id
// (a silent frame scripts nothing). The preprocessor gives those frame averages, the
// encoder puts them on channel 0 of a channel-major output, and the decoder, from the
// frames its encoder mask lets through, answers at the last filled position the script's
// next token (or the end token once the script is spent), as long as the tokens fed back
// so far are the script's; otherwise token 1. The projection is one-hot on the hidden
// state's first value.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <atomic>
#include <optional>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/asr/canary/canary-models.hpp"

namespace sonavel::testing {

inline constexpr int canaryFrameSamples = 1600;
inline constexpr float canaryLevelScale = 10000.0f;

struct CanaryScriptOptions {
    std::optional<int> sequenceLength = 128;  // declared on "input_ids"; none: nothing declared
    bool float16Logits = false;
    bool float16Encoder = false;
    int encoderRank = 3;  // other than 3: the encoder answers with this many axes
    int encoderFrames = 188;  // frames of the encoder output
    bool withEncoderLength = true;
    std::shared_ptr<std::atomic<int>> decoderRuns = std::make_shared<std::atomic<int>>(0);
};

// Registers the four models under fresh names and writes their bundles and a vocabulary of
// "▁w<id>" pieces (plus the given extra pieces) into folder as the precision's set.
void writeScriptedCanaryFolder(const std::filesystem::path& folder, CanaryPrecision precision,
                               const CanaryScriptOptions& options = {},
                               const std::vector<std::pair<int, std::string>>& extraPieces = {});
// vocab.json alone: "▁w<id>" for every id, with the extra pieces in place of theirs.
void writeCanaryVocabulary(const std::filesystem::path& folder, const std::vector<std::pair<int, std::string>>& extraPieces = {});
CanaryModels scriptedCanaryModels(const std::filesystem::path& folder, const CanaryScriptOptions& options = {});

// One frame per entry; none is a silent frame.
std::vector<float> canaryScriptedAudio(const std::vector<std::optional<int>>& frames);
// "w<a> w<b> ...", the text of a script.
std::string canaryScriptText(const std::vector<int>& ids);

}  // namespace sonavel::testing
