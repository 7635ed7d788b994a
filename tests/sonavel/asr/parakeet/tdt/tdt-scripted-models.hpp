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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/model.hpp"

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

}  // namespace sonavel::testing
