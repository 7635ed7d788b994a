/*
 * Builds a pair of fake speech models whose answer can be predicted from the audio, and writes
 * them to disk as a folder that CtcModels can load. A token travels as the value (id + 1) / 10:
 * spell() fills a frame with it, the mel model reduces the frame back to it, and the encoder turns
 * it into a logit peak at that id. Both models copy the options they were built from, but the
 * counters in them are shared pointers, so a test can watch the runs through its own options. The
 * folder has to be written before it is loaded, which syntheticCtcModels() does in one call.
 */
#include "ctc-test-models.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace sonavel::testing {
namespace {

using platform::BuiltInModel;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

// One window is 240000 / 1600 = 150 frames, the frame count of the mel output whatever the audio
// says.
constexpr std::size_t windowSamples = 240000;
constexpr std::size_t windowFrames = windowSamples / samplesPerFrame;

std::shared_ptr<MultiArray> arrayOf(MultiArray::Shape shape, const std::vector<float>& values) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float32);
    platform::writeFloats(*array, values);
    return array;
}

BuiltInModel melModel(const SyntheticCtcOptions& options) {
    BuiltInModel::Function function;
    function.inputs = {
        {"audio", {.multiArrayConstraint = MultiArrayConstraint::fixed(
                       {1, windowSamples}, options.float16Audio ? MultiArrayDataType::float16 : MultiArrayDataType::float32)}},
        {"audio_length", {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)}},
    };
    // The options are captured by value because the model runs long after the caller's reference
    // may be gone; melRuns still points to the caller's counter.
    function.run = [options](const platform::FeatureProvider& inputs, platform::ModelState*) {
        ++*options.melRuns;
        const auto audio = platform::readFloats(*inputs.requiredFeature("audio"));
        std::vector<float> frames(windowFrames);
        for (std::size_t f = 0; f < windowFrames; ++f) {
            if (options.frameToken) {
                const int id = options.frameToken(std::span(audio).subspan(f * samplesPerFrame, samplesPerFrame));
                // The + 1 keeps token 0 (0.1) apart from silence (0.0); a negative id becomes
                // silence, which the encoder reads as the blank.
                frames[f] = id < 0 ? 0.0f : float(id + 1) / 10.0f;
                continue;
            }
            // Summing in double keeps the rounding error of 1600 additions far below the 0.05 that
            // would tip the encoder to a neighbouring id.
            double sum = 0;
            for (std::size_t i = 0; i < samplesPerFrame; ++i) sum += audio[f * samplesPerFrame + i];
            frames[f] = static_cast<float>(sum / samplesPerFrame);
        }
        BuiltInModel::Outputs outputs;
        // The run has been counted by now, so melRuns also covers runs that give no features.
        if (!options.withFeatures) return outputs;
        if (options.fourDimensionalMel) {
            outputs["melspectrogram_features"] = arrayOf({1, 1, windowFrames, 1}, frames);
            outputs["mel_length"] = arrayOf({1}, {3.0f});  // overridden by dimension 2
        } else {
            outputs["melspectrogram_features"] = arrayOf({1, 1, windowFrames}, frames);
        }
        return outputs;
    };
    BuiltInModel model;
    model.functions["main"] = std::move(function);
    return model;
}

BuiltInModel encoderModel(const SyntheticCtcOptions& options) {
    BuiltInModel::Function function;
    function.run = [options](const platform::FeatureProvider& inputs, platform::ModelState*) {
        *options.lastMelLength = platform::readInt32s(*inputs.requiredFeature("mel_length"))[0];
        // All dimensions but the frame count are 1, so the flat size is the number of frames for
        // the three- and the four-dimensional features alike.
        const auto frames = platform::readFloats(*inputs.requiredFeature("melspectrogram_features"));
        const std::size_t width = static_cast<std::size_t>(options.vocabularySize);
        const int blank = options.vocabularySize - 1;
        std::vector<float> logits(frames.size() * width, 0.0f);
        // Hides the memory layout from the loop below. With 8 ids and 150 frames, token 2 at frame
        // 5 lies at 2 * 150 + 5 = 305 when the vocabulary comes first, and at 5 * 8 + 2 = 42 when
        // time does.
        auto at = [&](std::size_t t, std::size_t v) -> float& {
            return options.rank4Output ? logits[v * frames.size() + t] : logits[t * width + v];
        };
        for (std::size_t t = 0; t < frames.size(); ++t) {
            // Undoes the mel value: 0.3 * 10 rounds to 3, giving id 2, and silence gives -1.
            // Truncating instead of rounding could turn 2.9999 into the wrong token.
            int id = static_cast<int>(std::lround(frames[t] * 10)) - 1;
            // Values too large for the vocabulary fall to the blank too: with 8 ids, 1.2 would be
            // id 11 and becomes 7.
            if (id < 0 || id >= blank) id = blank;
            at(t, static_cast<std::size_t>(id)) = 8.0f;
            // Added on top of the peak, so token 0 at frame 10 reaches 8.5. The largest bias, 0.05
            // * 149 = 7.45, stays under 8, so the best token of a frame does not change.
            if (options.positionBias) at(t, 0) += 0.05f * static_cast<float>(t);
        }
        BuiltInModel::Outputs outputs;
        if (!options.withCtcOutput) return outputs;
        const std::string name = options.rawOutput ? "ctc_head_raw_output" : "ctc_head_output";
        if (options.outputRank == 2) outputs[name] = arrayOf({frames.size(), width}, logits);
        else if (options.rank4Output) outputs[name] = arrayOf({1, width, 1, frames.size()}, logits);
        else outputs[name] = arrayOf({1, frames.size(), width}, logits);
        return outputs;
    };
    BuiltInModel model;
    model.functions["main"] = std::move(function);
    return model;
}

}  // namespace

void writeSyntheticCtcFolder(const std::filesystem::path& folder, const SyntheticCtcOptions& options) {
    // The number grows across all calls in the process, so a second folder's models get names of
    // their own and do not clash with the first's.
    static std::atomic<int> serial{0};
    const int number = ++serial;
    const std::string mel = fmt::format("synthetic-ctc-mel-{}", number);
    const std::string encoder = fmt::format("synthetic-ctc-encoder-{}", number);
    platform::registerBuiltInModel(mel, melModel(options));
    platform::registerBuiltInModel(encoder, encoderModel(options));
    platform::writeBuiltInModelBundle(folder / "MelSpectrogram.mlmodelc", mel);
    platform::writeBuiltInModelBundle(folder / "AudioEncoder.mlmodelc", encoder);
    // As in the hub's folders, the vocabulary names every id but the blank, which follows them.
    std::string vocabulary = "{";
    for (int id = 0; id + 1 < options.vocabularySize; ++id) {
        if (id > 0) vocabulary += ", ";
        vocabulary += fmt::format("\"{}\": \"\u2581t{}\"", id, id);
    }
    testsupport::writeFile(folder / "vocab.json", vocabulary + "}");
}

CtcModels syntheticCtcModels(const std::filesystem::path& folder, const SyntheticCtcOptions& options) {
    writeSyntheticCtcFolder(folder, options);
    return CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
}

// The ids {2, -1} give 3200 samples: 1600 of 0.3, then 1600 zeros.
std::vector<float> spell(const std::vector<int>& frameIds) {
    std::vector<float> audio;
    audio.reserve(frameIds.size() * samplesPerFrame);
    for (int id : frameIds) audio.insert(audio.end(), samplesPerFrame, id < 0 ? 0.0f : (id + 1) / 10.0f);
    return audio;
}

}  // namespace sonavel::testing
