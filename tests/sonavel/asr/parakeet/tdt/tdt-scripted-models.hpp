#pragma once
// Scripted token-and-duration models for the recogniser's tests. Each encoder frame's
// hidden vector carries a script: up to two tokens (id, probability, duration class), the
// duration class of the blank the frame answers otherwise, and top-K candidates. The
// prediction network's "decoder" output carries the token it was fed in every element,
// and its state advances by one per run ("h_out" = "h_in" + 1), so that the carry of
// state and the in-place backings show. The joint reads the frame's script from
// "encoder_step" and the last fed token from "decoder_step": it emits the frame's first
// token, then its second once the first was fed, and a blank once the frame's last token
// was fed (or when the frame scripts none).

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/asr/parakeet/tdt/asr-models.hpp"

namespace sonavel::testing {

struct ScriptedToken {
    int id = 0;
    float probability = 0.9f;
    int durationClass = 1;
};

struct ScriptedFrame {
    std::vector<ScriptedToken> tokens;  // at most two
    int blankDurationClass = 0;
    std::vector<std::pair<int, float>> topK;  // candidate ids and logits, in order
};

// Values a frame's script takes at the start of the hidden vector.
std::size_t scriptedFrameWidth(const ScriptedFrame& frame);
void writeScriptedFrame(std::span<float> hidden, const ScriptedFrame& frame);
ScriptedFrame readScriptedFrame(std::span<const float> hidden);

enum class EncoderLayout {
    hiddenFirst,  // [1, H, T]
    timeFirst,    // [1, T, H]
};
// An encoder output holding the frames' scripts. nonContiguous: every value sits in a
// storage twice as wide as the shape needs, so strides are not the dense ones.
std::shared_ptr<platform::MultiArray> scriptedEncoderOutput(const std::vector<ScriptedFrame>& frames, int hiddenSize,
                                                            EncoderLayout layout = EncoderLayout::hiddenFirst,
                                                            bool nonContiguous = false);

struct ScriptedPredictionOptions {
    int layers = 2;
    bool projectionTimeFirst = false;  // "decoder" as [1, 1, 640] instead of [1, 640, 1]
    std::shared_ptr<std::atomic<int>> runs{};  // counts runs when given
};
platform::BuiltInModel scriptedPredictionNetwork(ScriptedPredictionOptions options = {});

struct ScriptedJointOptions {
    int blankId = 8192;
    bool withTopK = true;  // outputs top-K when a frame scripts candidates
    std::shared_ptr<std::atomic<int>> runs{};  // counts runs when given
};
platform::BuiltInModel scriptedJoint(ScriptedJointOptions options = {});

// Registers models under fresh names, writes their bundles into a folder and loads them;
// unregisters them when it goes.
class ScriptedModelRegistry {
public:
    explicit ScriptedModelRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~ScriptedModelRegistry();
    ScriptedModelRegistry(const ScriptedModelRegistry&) = delete;
    ScriptedModelRegistry& operator=(const ScriptedModelRegistry&) = delete;

    // Registers the model and writes a bundle of the file name into the folder.
    std::filesystem::path add(platform::BuiltInModel model, const std::string& fileName);
    platform::Model load(platform::BuiltInModel model, const std::string& fileName,
                         const platform::ModelConfiguration& configuration = {});

private:
    std::filesystem::path folder_;
    std::vector<std::string> names_;
};

// Audio that carries a token script: every 1280-sample encoder frame holds one level,
// which names the frame's token and duration class (0: a blank frame, silent).
inline constexpr int scriptedSamplesPerFrame = 1280;
inline constexpr float scriptedProbability = 0.9f;
float scriptedLevel(std::optional<ScriptedToken> token);
std::optional<ScriptedToken> tokenOfLevel(float level);
// One frame per entry; none: a blank frame.
std::vector<float> scriptedAudio(const std::vector<std::optional<ScriptedToken>>& frames);

// The scripted model set: a preprocessor whose "mel" is the audio's level every 160
// samples up to "audio_length" ("mel_length" = audio_length / 160 + 1), an encoder that
// subsamples the mel by 8 into scripted frames ("encoder_length" = mel_length / 8 rounded
// up), and the prediction network and joint above. The fused version's preprocessor
// encodes as well.
struct ScriptedSetOptions {
    AsrModelVersion version = AsrModelVersion::v3;
    bool melLengthOutput = true;  // the preprocessor gives "mel_length"
    bool ladder = false;  // the encoder has functions enc_4000ms and enc_8000ms
    bool fixedWindow = false;  // the preprocessor takes exactly [1, 240000] samples, as a compiled model does
    // When given, the encoder also takes "audio_length" and encodes nothing but blanks
    // unless it holds for the lengths it sees and the mel.
    std::function<bool(std::int64_t audioLength, std::int64_t melLength, const std::vector<float>& mel)> encoderAccepts{};
    // Frames the encoder leaves blank at both ends of the length it is given, as a
    // model that hears too little context there might.
    int blankedEdgeFrames = 0;
    // Counts each encoder function's runs by name ("main" for the full encoder).
    std::shared_ptr<std::map<std::string, std::atomic<int>>> encoderRuns{};
};
AsrModels scriptedModelSet(ScriptedModelRegistry& registry, const ScriptedSetOptions& options = {});
// Pieces "▁t<id>" for every id below the version's blank.
TokenVocabulary scriptedVocabulary(AsrModelVersion version);

}  // namespace sonavel::testing
