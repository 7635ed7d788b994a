/*
 * Turns a script of tokens per stream frame into matching audio and into encoder, decoder and
 * joint models that play the script back. The encoder looks for a tone in the mel it receives,
 * compares it with the script and lists the frame's tokens in its channels. The decoder passes the
 * last token on, and the joint combines the two to pick the next token. The closures share one
 * state object, which also counts the calls. A test has to set the script and the window start
 * frames before it runs a recogniser, because encoder call n reads entry n of the plan.
 */
#include "unified-test-models.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/scripted-steps.hpp"
#include "support/support.hpp"

namespace sonavel::unifiedtests {

using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;
using testsupport::plusOne;

namespace {

// Also the limit on tokens per script frame: the encoder writes one token per channel, so a fifth
// would be dropped.
constexpr std::size_t encoderWidth = 4;

std::shared_ptr<MultiArray> scalar(double value, MultiArrayDataType type) {
    auto array = MultiArray::make({1}, type);
    array->setValue(0, value);
    return array;
}

// Whether the middle mel frame of encoder frame t stands out against its first one (which
// a tone in the middle of the frame does not reach) in some bin. A constant bin, whose
// normalised values may all carry the same rounding error, never does.
bool toneAt(const std::vector<float>& mel, std::size_t bins, std::size_t frames, std::size_t t) {
    // A negative laterWindowShift makes the encoder ask for frames past the end of the window;
    // without this check the read below would leave the array.
    if (8 * t + 4 >= frames) return false;
    for (std::size_t bin = 0; bin < bins; ++bin) {
        // Mel values lie bin by bin: with 16 frames, bin 2 and t = 1 compare element 44 (mel frame
        // 12) with element 40 (mel frame 8).
        if (mel[bin * frames + 8 * t + 4] - mel[bin * frames + 8 * t] > 0.5f) return true;
    }
    return false;
}

}  // namespace

std::string vocabularyJson() {
    return R"({"0": "▁hello", "1": "▁world", "2": "s", "3": "▁again", "4": "!", "5": "▁ok", "10": "▁a", "11": "b", "12": "e",
              "1024": "<blank>"})";
}

// Takes 1280-sample frames, a chunk of 4, right context of 2 and a window of 10 frames: 18560
// samples (14.5 frames) give regular windows ending at frames 6, 10 and 14, so starts 0, 0 and 4,
// and a flush that starts at 4.5, rounded up to 5.
std::vector<std::int64_t> plannedStartFrames(const UnifiedConfig& config, std::int64_t totalSamples) {
    const auto fs = config.frameSamples;
    const auto window = config.windowSamples();
    std::vector<std::int64_t> starts;
    auto startOf = [&](std::int64_t end) {
        auto start = std::max<std::int64_t>(end - window, 0);
        // Rounding up keeps the span from start to end within the window; rounding down could
        // exceed it by part of a frame.
        return (start + fs - 1) / fs;
    };
    for (auto end = (config.chunkFrames + config.rightFrames) * fs; end <= totalSamples; end += config.chunkFrames * fs) {
        starts.push_back(startOf(end));
    }
    // The flush is planned even when a regular window already ends on the last sample, so a start
    // can occur twice in a row. Zero samples give no flush.
    if (totalSamples > 0) starts.push_back(startOf(totalSamples));
    return starts;
}

std::vector<float> scriptedAudio(const std::map<std::int64_t, std::vector<std::int64_t>>& script, std::int64_t frameCount) {
    std::vector<float> audio(static_cast<std::size_t>(frameCount * 1280), 0.0f);
    for (const auto& [frame, tokens] : script) {
        if (tokens.empty() || frame >= frameCount) continue;
        // The tone covers the middle half of the 1280 samples. At 8 mel frames per encoder frame,
        // mel frame 4 falls on sample 640, the tone's centre, and mel frame 0 lies 320 samples
        // before its start, which is the contrast toneAt measures.
        for (std::size_t i = 320; i < 960; ++i) {
            audio[static_cast<std::size_t>(frame) * 1280 + i] = 0.3f * std::sin(0.4f * static_cast<float>(i));
        }
    }
    return audio;
}

UnifiedTestModels::UnifiedTestModels(const std::filesystem::path& folder, const UnifiedConfig& config)
    : folder_(folder), state_(std::make_shared<UnifiedModelState>()) {
    // Model names are registered by string, so the counter gives each instance its own prefix and
    // two live instances do not collide.
    static std::atomic<int> instances{0};
    const auto prefix = fmt::format("unified-test-{}-", instances++);
    std::filesystem::create_directories(folder_);
    testsupport::writeFile(folder_ / "vocab.json", vocabularyJson());
    // The closures capture this shared pointer and not the object, so the state lives as long as a
    // model function that uses it.
    auto state = state_;
    auto add = [&](const std::string& bundle, const std::string& name, BuiltInModel::Run run) {
        BuiltInModel model;
        model.functions["main"] = {.run = std::move(run)};
        platform::registerBuiltInModel(prefix + name, std::move(model));
        platform::writeBuiltInModelBundle(folder_ / bundle, prefix + name);
        registered_.push_back(prefix + name);
    };

    const auto& family = config.family;
    auto encoder = [state, bins = static_cast<std::size_t>(config.melFeatures)](const FeatureProvider& inputs,
                                                                                 platform::ModelState*) {
        // Counted from 0 to index windowStartFrames, unlike the joint's count from 1. The four
        // encoder bundles share the counter.
        const auto call = state->encoderCalls++;
        const auto& melArray = *inputs.requiredFeature("mel");
        const auto frames = melArray.shape()[2];
        const auto mel = platform::readFloats(melArray);
        const auto validMel = platform::readInt32s(*inputs.requiredFeature("mel_length"))[0];
        const auto encoderFrames = frames / 8;
        // Calls beyond the plan start at stream frame 0, so a single whole-file encoder call needs
        // no plan.
        const auto startFrame = static_cast<std::size_t>(call) < state->windowStartFrames.size()
                                    ? state->windowStartFrames[static_cast<std::size_t>(call)]
                                    : 0;
        auto encoded = MultiArray::make({1, encoderWidth, encoderFrames}, MultiArrayDataType::float32);
        const auto shift = call > 0 ? state->laterWindowShift : 0;
        for (std::size_t t = 0; t < encoderFrames; ++t) {
            std::vector<std::int64_t> tokens;
            const auto heard = static_cast<std::int64_t>(t) - shift;  // the local frame whose audio t reports
            // With startFrame 5, t = 3 and a shift of 1, local frame 2 is heard: the script is
            // read at frame 7 and the tone in local frame 2. Frames with a negative heard get
            // neither and stay empty.
            auto found = state->script.find(startFrame + heard);
            if (heard >= 0 && found != state->script.end()) tokens = found->second;
            const bool tone = heard >= 0 && toneAt(mel, bins, frames, static_cast<std::size_t>(heard));
            // True when exactly one of tone and script is present, so a window cut at the wrong
            // place shows up as token 99 in the transcript.
            if (tone != !tokens.empty()) tokens = {mismatch};
            for (std::size_t i = 0; i < encoderWidth; ++i) {
                // Channels come first in the layout, so a frame's tokens lie encoderFrames
                // elements apart.
                encoded->setValue(i * encoderFrames + t, i < tokens.size() ? static_cast<double>(tokens[i]) : -1.0);
            }
        }
        BuiltInModel::Outputs outputs{{"encoder", encoded}};
        if (!state->encoderOmitsLength) outputs["encoder_length"] = scalar(validMel / 8, MultiArrayDataType::int32);
        return outputs;
    };
    add(family.streamingEncoderFile(UnifiedEncoderPrecision::int8, config.contextSuffix()), "streaming-int8", encoder);
    add(family.streamingEncoderFile(UnifiedEncoderPrecision::fp16, config.contextSuffix()), "streaming-fp16", encoder);
    add(family.offlineEncoderFile(UnifiedEncoderPrecision::int8), "offline-int8", encoder);
    add(family.offlineEncoderFile(UnifiedEncoderPrecision::fp16), "offline-fp16", encoder);
    add(family.decoderFile(), "decoder", [state](const FeatureProvider& inputs, platform::ModelState*) {
        ++state->decoderCalls;
        auto decoder = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
        decoder->setValue(0, platform::readInt32s(*inputs.requiredFeature("targets"))[0]);
        auto c = MultiArray::make(inputs.requiredFeature("c_in")->shape(), MultiArrayDataType::float32);
        platform::copyElements(*inputs.requiredFeature("c_in"), *c);
        return BuiltInModel::Outputs{{"decoder", decoder}, {"h_out", plusOne(*inputs.requiredFeature("h_in"))}, {"c_out", c}};
    });
    add(family.jointDecisionFile(), "joint", [state](const FeatureProvider& inputs, platform::ModelState*) {
        // The incremented value is compared, so the first call is 1 and the default of 0 for
        // jointFailsAtCall never matches.
        const auto call = ++state->jointCalls;
        if (call == state->jointFailsAtCall) throw std::runtime_error("scripted joint failure");
        // Channel 0 of the decoder step holds the fed token as a float, which is exact for ids
        // this small.
        const auto lastFed = static_cast<std::int32_t>(platform::readFloats(*inputs.requiredFeature("decoder_step"))[0]);
        const auto token = state->jointNeverBlank ? 5 : testsupport::nextScriptedToken(*inputs.requiredFeature("encoder_step"), lastFed, blank);
        return BuiltInModel::Outputs{{"token_id", scalar(token, MultiArrayDataType::int32)},
                                     {"token_prob", scalar(0.5 + token / 100.0, MultiArrayDataType::float32)}};
    });
}

UnifiedTestModels::~UnifiedTestModels() {
    for (const auto& name : registered_) platform::unregisterBuiltInModel(name);
}

}  // namespace sonavel::unifiedtests
