/*
 * Builds fake speech models whose answers are fixed in advance by a script that travels through
 * every stage as plain floats. A token becomes an audio level, the preprocessor samples that level
 * into mel values, the encoder turns it back into a token and packs it into a hidden vector, and
 * the joint unpacks the vector and weighs it against the token last fed to the prediction network.
 * Writer and reader must change together: writeScriptedFrame with readScriptedFrame, scriptedLevel
 * with tokenOfLevel. Models reach the platform through a registry, which registers a name first
 * and then writes a bundle that refers to it.
 */
#include "tdt-scripted-models.hpp"

#include <cmath>
#include <stdexcept>

#include "platform/ml/multi-array-values.hpp"

namespace sonavel::testing {
namespace {

using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

// [count, id0, prob0, class0, id1, prob1, class1, blank class, K, id, logit, ...]
constexpr std::size_t headerWidth = 9;

// Ids, classes and counts are stored as floats, so reading them back rounds to the nearest
// integer; truncating would turn 4.9999 into 4.
int rounded(float value) { return int(std::lround(value)); }

std::shared_ptr<MultiArray> scalar(MultiArrayDataType type, double value) {
    auto array = MultiArray::make({1, 1, 1}, type);
    array->setValue(0, value);
    return array;
}

// Shared by all registries in the process, so two registries alive at once still hand out
// different model names.
std::atomic<int> registrations{0};

}  // namespace

// Three candidates need 9 + 2 * 3 = 15 values; a hidden size below this makes writeScriptedFrame
// throw.
std::size_t scriptedFrameWidth(const ScriptedFrame& frame) { return headerWidth + 2 * frame.topK.size(); }

// The width check comes before the first write, so a rejected frame leaves the span as it was.
void writeScriptedFrame(std::span<float> hidden, const ScriptedFrame& frame) {
    if (frame.tokens.size() > 2 || hidden.size() < scriptedFrameWidth(frame)) throw std::invalid_argument("frame script too wide");
    // Clears the whole span, since callers reuse one buffer for many frames: an unused token slot
    // or the tail would otherwise keep values of the frame before.
    std::fill(hidden.begin(), hidden.end(), 0.0f);
    hidden[0] = float(frame.tokens.size());
    for (std::size_t i = 0; i < frame.tokens.size(); ++i) {
        // Token 0 fills slots 1 to 3 and token 1 slots 4 to 6; a third would run into slot 7, the
        // blank's class, hence the limit of two.
        hidden[1 + 3 * i] = float(frame.tokens[i].id);
        hidden[2 + 3 * i] = frame.tokens[i].probability;
        hidden[3 + 3 * i] = float(frame.tokens[i].durationClass);
    }
    hidden[7] = float(frame.blankDurationClass);
    hidden[8] = float(frame.topK.size());
    for (std::size_t i = 0; i < frame.topK.size(); ++i) {
        hidden[headerWidth + 2 * i] = float(frame.topK[i].first);
        hidden[headerWidth + 2 * i + 1] = frame.topK[i].second;
    }
}

// The inverse of writeScriptedFrame. The span must hold at least the nine header values, which are
// read without a length check; the returned frame owns its data, so the span may be a temporary.
ScriptedFrame readScriptedFrame(std::span<const float> hidden) {
    ScriptedFrame frame;
    // Clamped so that a vector not written by writeScriptedFrame cannot push the token loop past
    // slot 6.
    const int count = std::clamp(rounded(hidden[0]), 0, 2);
    for (int i = 0; i < count; ++i) {
        frame.tokens.push_back({rounded(hidden[1 + 3 * i]), hidden[2 + 3 * i], rounded(hidden[3 + 3 * i])});
    }
    frame.blankDurationClass = rounded(hidden[7]);
    const std::size_t k = std::size_t(std::max(0, rounded(hidden[8])));
    // Stops at the last whole pair that fits, whatever count slot 8 claims: 640 values leave room
    // for 315 pairs after the header.
    for (std::size_t i = 0; i < k && headerWidth + 2 * i + 1 < hidden.size(); ++i) {
        frame.topK.emplace_back(rounded(hidden[headerWidth + 2 * i]), hidden[headerWidth + 2 * i + 1]);
    }
    return frame;
}

std::shared_ptr<MultiArray> scriptedEncoderOutput(const std::vector<ScriptedFrame>& frames, int hiddenSize,
                                                  EncoderLayout layout, bool nonContiguous) {
    const std::size_t h = std::size_t(hiddenSize);
    const std::size_t t = frames.size();
    const MultiArray::Shape shape = layout == EncoderLayout::hiddenFirst ? MultiArray::Shape{1, h, t} : MultiArray::Shape{1, t, h};
    std::shared_ptr<MultiArray> array;
    if (nonContiguous) {
        // Every element two apart, so no stride is the dense one.
        auto storage = std::make_shared<std::vector<float>>(2 * h * t + 2, -7.0f);
        // For shape [1, 2, 3] these are {12, 6, 2}, and the last element lands at 6 + 4 = 10 of 14
        // stored floats. The gaps keep -7, so code that assumes dense strides picks up values no
        // script contains.
        const MultiArray::Strides strides{2 * shape[1] * shape[2], 2 * shape[2], 2};
        // The closure does nothing when called; it is there to hold a share of the vector, so that
        // the borrowed memory outlives this function.
        array = MultiArray::borrowing(storage->data(), storage->size() * sizeof(float), shape, MultiArrayDataType::float32,
                                      strides, [storage] {});
    } else {
        array = MultiArray::make(shape, MultiArrayDataType::float32);
    }
    std::vector<float> hidden(h);
    for (std::size_t frame = 0; frame < t; ++frame) {
        writeScriptedFrame(hidden, frames[frame]);
        for (std::size_t i = 0; i < h; ++i) {
            // Counts elements in the order of the shape, not of the storage, so the same index
            // serves both kinds of array. With T = 3, value 2 of frame 1 goes to 2 * 3 + 1 = 7
            // when hidden comes first; with H = 640 it goes to 640 + 2 = 642 when time does.
            const std::size_t index = layout == EncoderLayout::hiddenFirst ? i * t + frame : frame * h + i;
            array->setValue(index, hidden[i]);
        }
    }
    return array;
}

BuiltInModel scriptedPredictionNetwork(ScriptedPredictionOptions options) {
    const std::size_t layers = std::size_t(options.layers);
    const MultiArray::Shape stateShape{layers, 1, 640};
    const MultiArray::Shape projectionShape = options.projectionTimeFirst ? MultiArray::Shape{1, 1, 640} : MultiArray::Shape{1, 640, 1};
    BuiltInModel::Function function;
    function.inputs = {
        {"targets", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1}, MultiArrayDataType::int32)}},
        {"target_length", {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)}},
        {"h_in", {.multiArrayConstraint = MultiArrayConstraint::fixed(stateShape)}},
        {"c_in", {.multiArrayConstraint = MultiArrayConstraint::fixed(stateShape)}},
    };
    function.outputs = {
        {"decoder", {.multiArrayConstraint = MultiArrayConstraint::fixed(projectionShape)}},
        {"h_out", {.multiArrayConstraint = MultiArrayConstraint::fixed(stateShape)}},
        {"c_out", {.multiArrayConstraint = MultiArrayConstraint::fixed(stateShape)}},
    };
    // Captures copies of the shapes and a share of the counter, because the function runs long
    // after the options have gone.
    function.run = [stateShape, projectionShape, runs = options.runs](const FeatureProvider& inputs, platform::ModelState*) {
        if (runs) ++*runs;
        const int token = platform::readInt32s(*inputs.requiredFeature("targets"))[0];
        auto projection = MultiArray::make(projectionShape, MultiArrayDataType::float32);
        // Every element holds the token, so the joint can read it from the first one in either
        // projection layout.
        platform::writeFloats(*projection, std::vector<float>(640, float(token)));
        BuiltInModel::Outputs outputs{{"decoder", projection}};
        // Both states step in the same way: fed back from zeros, each element reads 3 after three
        // runs. A caller that drops or swaps in a stale state therefore shows up as a wrong count.
        for (const auto& [in, out] : {std::pair{"h_in", "h_out"}, std::pair{"c_in", "c_out"}}) {
            auto values = platform::readFloats(*inputs.requiredFeature(in));
            for (auto& value : values) value += 1;
            auto next = MultiArray::make(stateShape, MultiArrayDataType::float32);
            platform::writeFloats(*next, values);
            outputs[out] = next;
        }
        return outputs;
    };
    BuiltInModel model;
    model.functions["main"] = std::move(function);
    return model;
}

BuiltInModel scriptedJoint(ScriptedJointOptions options) {
    BuiltInModel::Function function;
    function.outputs = {
        {"token_id", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 1}, MultiArrayDataType::int32)}},
        {"token_prob", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 1})}},
        {"duration", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 1}, MultiArrayDataType::int32)}},
    };
    function.run = [options](const FeatureProvider& inputs, platform::ModelState*) {
        if (options.runs) ++*options.runs;
        const auto frame = readScriptedFrame(platform::readFloats(*inputs.requiredFeature("encoder_step")));
        const int fed = rounded(platform::readFloats(*inputs.requiredFeature("decoder_step"), 1)[0]);
        // The joint has no memory: its choice rests on the frame and the last fed token alone.
        // With tokens 5 and 7, feeding 5 gives 7, feeding 7 gives a blank, and anything else gives
        // 5. Two tokens of one frame need different ids, since with 5 and 5 the first test would
        // match each time and no blank would end the frame. Likewise a frame that scripts 5
        // answers blank if 5 was already the last token fed, even from an earlier frame.
        std::optional<ScriptedToken> emitted;
        if (!frame.tokens.empty()) {
            if (fed == frame.tokens[0].id) {
                if (frame.tokens.size() == 2) emitted = frame.tokens[1];
            } else if (frame.tokens.size() < 2 || fed != frame.tokens[1].id) {
                emitted = frame.tokens[0];
            }
        }
        // A blank takes its duration from the frame but a fixed probability, as scripts hold none
        // for it.
        BuiltInModel::Outputs outputs{
            {"token_id", scalar(MultiArrayDataType::int32, emitted ? emitted->id : options.blankId)},
            {"token_prob", scalar(MultiArrayDataType::float32, emitted ? emitted->probability : 0.95)},
            {"duration", scalar(MultiArrayDataType::int32, emitted ? emitted->durationClass : frame.blankDurationClass)},
        };
        if (options.withTopK && !frame.topK.empty()) {
            const std::size_t k = frame.topK.size();
            auto ids = MultiArray::make({1, 1, k}, MultiArrayDataType::int32);
            auto logits = MultiArray::make({1, 1, k}, MultiArrayDataType::float32);
            for (std::size_t i = 0; i < k; ++i) {
                ids->setValue(i, frame.topK[i].first);
                logits->setValue(i, frame.topK[i].second);
            }
            outputs["top_k_ids"] = ids;
            outputs["top_k_logits"] = logits;
        }
        return outputs;
    };
    BuiltInModel model;
    model.functions["main"] = std::move(function);
    return model;
}

// Takes back the registered names; the bundles written into the folder stay on disk.
ScriptedModelRegistry::~ScriptedModelRegistry() {
    for (const auto& name : names_) platform::unregisterBuiltInModel(name);
}

// The bundle carries the generated name, not the model, so it can be loaded only while that name
// is registered.
std::filesystem::path ScriptedModelRegistry::add(BuiltInModel model, const std::string& fileName) {
    const std::string name = "scripted-tdt-" + std::to_string(++registrations);
    platform::registerBuiltInModel(name, std::move(model));
    // Noted before the bundle is written, so that the destructor still unregisters the model if
    // writing throws.
    names_.push_back(name);
    const auto bundle = folder_ / fileName;
    platform::writeBuiltInModelBundle(bundle, name);
    return bundle;
}

// Models loaded through one registry need different file names, as the name alone decides the path
// inside the folder.
platform::Model ScriptedModelRegistry::load(BuiltInModel model, const std::string& fileName,
                                            const platform::ModelConfiguration& configuration) {
    return platform::Model::load(add(std::move(model), fileName), configuration);
}

}  // namespace sonavel::testing

namespace sonavel::testing {
namespace {

// Token frames sit at levels from 0.5 to 0.82, loud and close together, so that energy
// analysis tells them from the silent blank frames; codes stay exact in single precision.
constexpr float levelScale = 131072.0f;  // 2^17
constexpr int levelBase = 65536;  // level 0.5
constexpr std::size_t melHop = 160;
// 160 * 8 = 1280, which must stay equal to scriptedSamplesPerFrame: only then does the first mel
// value of each group of eight fall on the first sample of its own scripted frame.
constexpr std::size_t subsampling = 8;

// [1, 1, frames] of the audio's level every 160 samples, zero from audio_length on.
std::vector<float> melOf(const std::vector<float>& audio, std::int64_t audioLength) {
    // 1280 samples give 9 values; the last one would sit at sample 1280, past the end, and stays
    // zero.
    std::vector<float> mel(audio.size() / melHop + 1, 0.0f);
    for (std::size_t m = 0; m < mel.size(); ++m) {
        const std::size_t sample = m * melHop;
        if (sample < audio.size() && std::int64_t(sample) < audioLength) mel[m] = audio[sample];
    }
    return mel;
}

// Reads one mel value per encoder frame, the first of its eight. A rejected input gives an output
// of the same shape with blanks throughout, so callers see a quiet model and not an error.
std::shared_ptr<platform::MultiArray> encodedFrames(const std::vector<float>& mel, std::int64_t melLength, int hiddenSize,
                                                    bool accepted, int blankedEdgeFrames = 0) {
    const std::size_t frames = (mel.size() + subsampling - 1) / subsampling;
    // The trailing blanked edge is counted from the valid length, not from the padded array. With
    // a mel length of 33 there are 5 valid frames, and an edge of 1 blanks frames 0 and 4.
    const auto validFrames = std::int64_t((melLength + subsampling - 1) / subsampling);
    std::vector<ScriptedFrame> script(frames);
    for (std::size_t f = 0; f < frames && accepted; ++f) {
        if (std::int64_t(f * subsampling) >= melLength) break;
        if (std::int64_t(f) < blankedEdgeFrames || std::int64_t(f) >= validFrames - blankedEdgeFrames) continue;
        if (const auto token = tokenOfLevel(mel[f * subsampling])) script[f].tokens.push_back(*token);
    }
    return scriptedEncoderOutput(script, hiddenSize);
}

std::shared_ptr<MultiArray> int32Scalar(std::int64_t value) {
    auto array = MultiArray::make({1}, MultiArrayDataType::int32);
    array->setValue(0, double(value));
    return array;
}

std::int64_t firstValue(const FeatureProvider& inputs, std::string_view name) {
    return std::int64_t(inputs.requiredFeature(name)->value(0));
}

}  // namespace

// Code 0 is left for "no token", hence the 1. Id 3 with class 2 gives 1 + 15 + 2 = 18 and the
// level 65554 / 131072. The class must lie in 0 to 4: class 5 would give 21, which reads back as
// id 4, class 0. The probability is not carried.
float scriptedLevel(std::optional<ScriptedToken> token) {
    if (!token) return 0.0f;
    return float(levelBase + 1 + token->id * 5 + token->durationClass) / levelScale;
}

// Silence gives -65536 and so no token. Code 18 gives 17 / 5 = 3 and 17 % 5 = 2, the id and class
// it was made from.
std::optional<ScriptedToken> tokenOfLevel(float level) {
    const int code = int(std::lround(level * levelScale)) - levelBase;
    if (code <= 0) return std::nullopt;
    return ScriptedToken{(code - 1) / 5, scriptedProbability, (code - 1) % 5};
}

std::vector<float> scriptedAudio(const std::vector<std::optional<ScriptedToken>>& frames) {
    std::vector<float> audio;
    audio.reserve(frames.size() * scriptedSamplesPerFrame);
    for (const auto& frame : frames) audio.insert(audio.end(), scriptedSamplesPerFrame, scriptedLevel(frame));
    return audio;
}

// Each piece opens with the word mark, so every scripted token counts as a word of its own. The
// blank has no entry.
TokenVocabulary scriptedVocabulary(AsrModelVersion version) {
    TokenVocabulary vocabulary;
    for (int id = 0; id < blankId(version); ++id) vocabulary[id] = "\u2581t" + std::to_string(id);
    return vocabulary;
}

AsrModels scriptedModelSet(ScriptedModelRegistry& registry, const ScriptedSetOptions& options) {
    const AsrModelVersion version = options.version;
    const int hidden = encoderHiddenSize(version);
    const bool fused = hasFusedEncoder(version);
    const auto audioLengthOf = [](const FeatureProvider& inputs) { return firstValue(inputs, "audio_length"); };

    BuiltInModel preprocessor;
    // Refers into preprocessor, so it must be filled in before the model is moved into the
    // registry below.
    auto& frontEnd = preprocessor.functions["main"];
    frontEnd.inputs = {
        {"audio_signal", {.multiArrayConstraint = options.fixedWindow ? MultiArrayConstraint::fixed({1, 240000})
                                                                      : MultiArrayConstraint::ranged({{1, 1}, {1, std::nullopt}})}},
        {"audio_length", {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)}},
    };
    // Capturing by value copies the options themselves although the parameter is a reference, so
    // the model does not depend on the caller's object.
    frontEnd.run = [=](const FeatureProvider& inputs, platform::ModelState*) {
        const auto audio = platform::readFloats(*inputs.requiredFeature("audio_signal"));
        const std::int64_t audioLength = audioLengthOf(inputs);
        const auto mel = melOf(audio, audioLength);
        const std::int64_t melLength = audioLength / std::int64_t(melHop) + 1;
        BuiltInModel::Outputs outputs;
        // The fused path ends here: it gives no mel, and encoderAccepts and encoderRuns play no
        // part in it.
        if (fused) {
            outputs["encoder"] = encodedFrames(mel, melLength, hidden, true, options.blankedEdgeFrames);
            outputs["encoder_length"] = int32Scalar((melLength + 7) / 8);
            return outputs;
        }
        auto melArray = MultiArray::make({1, 1, mel.size()}, MultiArrayDataType::float32);
        platform::writeFloats(*melArray, mel);
        outputs["mel"] = melArray;
        if (options.melLengthOutput) outputs["mel_length"] = int32Scalar(melLength);
        return outputs;
    };

    // Builds one encoder function; without melFrames it takes a mel of any length. The name is
    // only the key under which its runs are counted.
    const auto encoderFunction = [=](std::optional<std::size_t> melFrames, std::string name) {
        BuiltInModel::Function function;
        function.inputs["mel"] = {.multiArrayConstraint = melFrames ? MultiArrayConstraint::fixed({1, 1, *melFrames})
                                                                    : MultiArrayConstraint::ranged({{1, 1}, {1, 1}, {1, std::nullopt}})};
        if (options.melLengthOutput) {
            function.inputs["mel_length"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)};
        }
        if (options.encoderAccepts) {
            function.inputs["audio_length"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)};
        }
        function.run = [=](const FeatureProvider& inputs, platform::ModelState*) {
            if (options.encoderRuns) ++(*options.encoderRuns)[name];
            const auto mel = platform::readFloats(*inputs.requiredFeature("mel"));
            // Looked up as optional because the input is declared only with melLengthOutput;
            // without it the whole mel counts as valid, padding included.
            const auto melLengthValue = inputs.featureValue("mel_length");
            const std::int64_t melLength = melLengthValue ? std::int64_t(melLengthValue->value(0)) : std::int64_t(mel.size());
            // The order matters: "audio_length" is an input only when encoderAccepts is set, so it
            // must not be asked for otherwise.
            const bool accepted = !options.encoderAccepts || options.encoderAccepts(audioLengthOf(inputs), melLength, mel);
            return BuiltInModel::Outputs{{"encoder", encodedFrames(mel, melLength, hidden, accepted, options.blankedEdgeFrames)},
                                         {"encoder_length", int32Scalar((melLength + 7) / 8)}};
        };
        return function;
    };

    const std::string encoderFileName(encoderFile(version).value_or("Encoder.mlmodelc"));
    const auto preprocessorModel = registry.load(std::move(preprocessor), "Preprocessor.mlmodelc");
    std::optional<platform::Model> encoderModel;
    std::vector<EncoderLadderFunction> ladder;
    // A fused version leaves the encoder model empty and the ladder without entries, even when
    // options.ladder is set.
    if (!fused) {
        BuiltInModel encoder;
        encoder.functions["main"] = encoderFunction(std::nullopt, "main");
        if (options.ladder) {
            // 401 follows from the hop: 4 s at 16 kHz are 64000 samples, and 64000 / 160 + 1 =
            // 401. In the same way 8 s give 801. The sizes must match those in the ladder entries
            // below.
            encoder.functions["enc_4000ms"] = encoderFunction(401, "enc_4000ms");
            encoder.functions["enc_8000ms"] = encoderFunction(801, "enc_8000ms");
        }
        // Added once and loaded up to three times, so that the full encoder and both ladder
        // functions come from the same bundle.
        const auto bundle = registry.add(std::move(encoder), encoderFileName);
        encoderModel = platform::Model::load(bundle);
        if (options.ladder) {
            ladder.push_back({4.0, 401, platform::Model::load(bundle, {.functionName = "enc_4000ms"})});
            ladder.push_back({8.0, 801, platform::Model::load(bundle, {.functionName = "enc_8000ms"})});
        }
    }
    const auto decoder = registry.load(scriptedPredictionNetwork({.layers = decoderLayers(version)}), std::string(decoderFile(version)));
    // The blank id comes from the version, as the vocabulary's size does, so a blank cannot be
    // taken for one of its pieces.
    const auto joint = registry.load(scriptedJoint({.blankId = blankId(version)}), std::string(jointFile(version)));
    return AsrModels{encoderModel, preprocessorModel, decoder, joint, std::nullopt, ladder, AsrModels::defaultConfiguration(),
                     scriptedVocabulary(version), version};
}

}  // namespace sonavel::testing
