/*
 * Builds small scripted models whose answers a test can predict from its audio. A token id travels
 * as a sample level through the preprocessor and the encoder, the decoder turns the levels back
 * into a script and picks the next id, and the projection marks that id in the logits. The models
 * are registered under fresh names and written as bundles next to a vocabulary, which is then
 * loaded like a real set. Frame size and level scale are shared by the audio writer and the
 * models, so they must change together.
 */
#include "canary-test-models.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel::testing {
namespace {

using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

constexpr std::size_t windowSamples = 240000;
// 240000 samples in frames of 1600 give 150 mel frames.
constexpr std::size_t melFrames = windowSamples / canaryFrameSamples;
constexpr std::size_t hidden = 1024;
// The decoder script skips this many ids before it compares fed-back tokens, so it must equal the
// length of the prompt the caller feeds.
constexpr std::size_t promptLength = 10;

std::shared_ptr<MultiArray> scalar(double value) {
    auto array = MultiArray::make({1}, MultiArrayDataType::int32);
    array->setValue(0, value);
    return array;
}

// Averages each 1600-sample frame into one mel value, so a frame filled with 0.0042 comes out as
// 0.0042, which the decoder later reads as id 42.
BuiltInModel preprocessor() {
    BuiltInModel model;
    auto& main = model.functions["main"];
    main.inputs = {{"audio_signal", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, windowSamples})}},
                   {"audio_length", {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)}}};
    main.run = [](const FeatureProvider& inputs, platform::ModelState*) {
        const auto audio = platform::readFloats(*inputs.requiredFeature("audio_signal"));
        const auto length = std::int64_t(inputs.requiredFeature("audio_length")->value(0));
        auto processed = MultiArray::make({1, 1, melFrames}, MultiArrayDataType::float32);
        for (std::size_t f = 0; f < melFrames; ++f) {
            double sum = 0;
            for (std::size_t i = 0; i < std::size_t(canaryFrameSamples); ++i) sum += audio[f * canaryFrameSamples + i];
            processed->setValue(f, sum / canaryFrameSamples);
        }
        // The length is rounded up to whole frames: 1601 samples give (1601 + 1599) / 1600 = 2,
        // and 3200 samples also give 2.
        return BuiltInModel::Outputs{{"processed", processed},
                                     {"processed_length", scalar(double((length + canaryFrameSamples - 1) / canaryFrameSamples))}};
    };
    return model;
}

BuiltInModel encoder(const CanaryScriptOptions& options) {
    BuiltInModel model;
    auto& main = model.functions["main"];
    const std::size_t frames = std::size_t(options.encoderFrames);
    // Any rank other than 3 drops the batch axis, giving {1024, frames}.
    const MultiArray::Shape shape = options.encoderRank == 3 ? MultiArray::Shape{1, hidden, frames} : MultiArray::Shape{hidden, frames};
    // The option changes the declared type alone; the array built in the run function is float32
    // either way.
    main.outputs = {{"encoder", {.multiArrayConstraint = MultiArrayConstraint::fixed(
                                     shape, options.float16Encoder ? MultiArrayDataType::float16 : MultiArrayDataType::float32)}}};
    // The captures are copies because the function runs long after this call has returned and its
    // locals are gone.
    main.run = [options, shape, frames](const FeatureProvider& inputs, platform::ModelState*) {
        const auto features = platform::readFloats(*inputs.requiredFeature("features"));
        // Padded rows: the strides are not the dense ones.
        auto encoded = MultiArray::make(shape, MultiArrayDataType::float32);
        // In a channel-major layout the first indices are channel 0, so index t is frame t of that
        // channel. With 188 output frames and 150 features, the last 38 frames are left unwritten.
        for (std::size_t t = 0; t < std::min(frames, features.size()); ++t) encoded->setValue(t, features[t]);
        // The noise sits at frame 0 of each other channel. A caller that mixed up the axes could
        // bring 0.5 to where the decoder looks for a level, and it would read as id 5000.
        for (std::size_t d = 1; d < hidden; ++d) encoded->setValue(d * frames, 0.5);  // other channels carry noise
        BuiltInModel::Outputs outputs{{"encoder", encoded}};
        if (options.withEncoderLength) outputs["encoder_length"] = scalar(inputs.requiredFeature("features_length")->value(0));
        return outputs;
    };
    return model;
}

// Recovers the script from the encoder frames on each run and keeps no state between runs, so its
// answer depends on the inputs alone. Without a sequence length it declares none of its inputs,
// not just input_ids.
BuiltInModel decoder(const CanaryScriptOptions& options) {
    BuiltInModel model;
    auto& main = model.functions["main"];
    if (options.sequenceLength) {
        const std::size_t L = std::size_t(*options.sequenceLength);
        main.inputs = {{"input_ids", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, L}, MultiArrayDataType::int32)}},
                       {"decoder_mask", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, L})}},
                       {"encoder_embeddings", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 188, hidden})}},
                       {"encoder_mask", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 188})}}};
    }
    // The run counter is captured as a shared pointer, so the caller's options object sees the
    // count rise.
    main.run = [runs = options.decoderRuns](const FeatureProvider& inputs, platform::ModelState*) {
        ++*runs;
        const auto ids = platform::readInt32s(*inputs.requiredFeature("input_ids"));
        const auto mask = platform::readFloats(*inputs.requiredFeature("decoder_mask"));
        const auto context = platform::readFloats(*inputs.requiredFeature("encoder_embeddings"));
        const auto encoderMask = platform::readFloats(*inputs.requiredFeature("encoder_mask"));
        std::vector<int> script;
        for (std::size_t t = 0; t < 188; ++t) {
            if (encoderMask[t] != 1.0f) continue;
            // Index t * 1024 is channel 0 of frame t in a frame-major array, so the caller must
            // have transposed the encoder's output. Rounding absorbs the float error of averaging
            // and scaling: 0.0042 * 10000 gives 42.
            const int id = int(std::lround(context[t * hidden] * canaryLevelScale));
            // Zero stands for silence, so id 0 cannot be scripted.
            if (id > 0) script.push_back(id);
        }
        std::size_t filled = 0;
        while (filled < mask.size() && mask[filled] == 1.0f) ++filled;
        // The mask must begin with ones over the whole prompt. With 12 leading ones, 2 tokens have
        // been fed back.
        const std::size_t spoken = filled - promptLength;
        // For the script {42, 7}, one fed-back token asks for 7, and two ask for the end token 3.
        int next = spoken < script.size() ? script[spoken] : 3;
        for (std::size_t i = 0; i < spoken; ++i) {
            // A wrong id, or a token fed after the script is spent, turns the answer into 1, so a
            // mistake in the caller's feedback shows in the text.
            if (i >= script.size() || ids[promptLength + i] != script[i]) next = 1;
        }
        auto states = MultiArray::make({1, ids.size(), hidden}, MultiArrayDataType::float32);
        // If the caller reads any position but the last filled one, it gets -7, for which the
        // projection sets no logit.
        for (std::size_t p = 0; p < ids.size(); ++p) states->setValue(p * hidden, -7.0);  // never a scripted token
        states->setValue((filled - 1) * hidden, next);
        return BuiltInModel::Outputs{{"decoder", states}};
    };
    return model;
}

BuiltInModel projection(const CanaryScriptOptions& options) {
    BuiltInModel model;
    auto& main = model.functions["main"];
    main.outputs = {{"logits", {.multiArrayConstraint = MultiArrayConstraint::fixed(
                                    {1, 16384}, options.float16Logits ? MultiArrayDataType::float16 : MultiArrayDataType::float32)}}};
    main.run = [](const FeatureProvider& inputs, platform::ModelState*) {
        const auto state = inputs.requiredFeature("hidden");
        auto logits = MultiArray::make({1, 16384}, MultiArrayDataType::float32);
        const long id = std::lround(state->value(0));
        if (id >= 0 && id < 16384) logits->setValue(std::size_t(id), 1.0);
        return BuiltInModel::Outputs{{"logits", logits}};
    };
    return model;
}

}  // namespace

void writeScriptedCanaryFolder(const std::filesystem::path& folder, CanaryPrecision precision, const CanaryScriptOptions& options,
                               const std::vector<std::pair<int, std::string>>& extraPieces) {
    // The counter gives each call its own model names, so a later call with other options does not
    // replace the models behind an earlier folder. It is atomic so that parallel calls get
    // different numbers.
    static std::atomic<int> serial{0};
    const int number = ++serial;
    std::string encoderName = "Encoder", decoderName = "Decoder";
    // The comma joins both appends into one statement, so the condition covers the decoder name
    // too. For fp16 the names stay without a suffix.
    if (precision == CanaryPrecision::int4) encoderName += "Int4", decoderName += "Int4";
    if (precision == CanaryPrecision::int8) encoderName += "Int8", decoderName += "Int8";
    const std::pair<std::string, BuiltInModel> models[] = {
        {"Preprocessor", preprocessor()}, {encoderName, encoder(options)}, {decoderName, decoder(options)}, {"Projection", projection(options)}};
    // An existing folder is accepted, so several precisions can be written side by side; the
    // shared models and the vocabulary are then written again.
    std::filesystem::create_directories(folder);
    for (const auto& [name, model] : models) {
        const auto registered = fmt::format("scripted-canary-{}-{}", name, number);
        platform::registerBuiltInModel(registered, model);
        platform::writeBuiltInModelBundle(folder / (name + ".mlmodelc"), registered);
    }
    writeCanaryVocabulary(folder, extraPieces);
}

void writeCanaryVocabulary(const std::filesystem::path& folder, const std::vector<std::pair<int, std::string>>& extraPieces) {
    std::map<int, std::string> pieces;
    for (int id = 0; id < 16384; ++id) pieces[id] = "\u2581w" + std::to_string(id);
    // Extra pieces come second so that they replace the default for their id; an id of 16384 or
    // more adds an entry.
    for (const auto& [id, piece] : extraPieces) pieces[id] = piece;
    std::string json = "{";
    // The size is still 1 for the first entry, which therefore gets no comma. Pieces go in
    // unescaped, so a quote or backslash must arrive already escaped.
    for (const auto& [id, piece] : pieces) json += fmt::format("{}\"{}\": \"{}\"", json.size() > 1 ? ", " : "", id, piece);
    testsupport::writeFile(folder / "vocab.json", json + "}");
}

CanaryModels scriptedCanaryModels(const std::filesystem::path& folder, const CanaryScriptOptions& options) {
    writeScriptedCanaryFolder(folder, CanaryPrecision::fp16, options);
    return CanaryModels::load(folder, CanaryPrecision::fp16);
}

std::vector<float> canaryScriptedAudio(const std::vector<std::optional<int>>& frames) {
    std::vector<float> audio;
    audio.reserve(frames.size() * canaryFrameSamples);
    // Id 42 becomes 1600 samples of 0.0042. An entry of 0 gives the same samples as an empty one.
    for (const auto& id : frames) audio.insert(audio.end(), canaryFrameSamples, id ? float(*id) / canaryLevelScale : 0.0f);
    return audio;
}

std::string canaryScriptText(const std::vector<int>& ids) {
    std::string text;
    for (const int id : ids) {
        text += text.empty() ? "w" : " w";
        text += std::to_string(id);
    }
    return text;
}

}  // namespace sonavel::testing
