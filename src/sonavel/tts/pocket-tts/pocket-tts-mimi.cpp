/*
 * Works out how a loaded decoder's state outputs connect to its state inputs, then uses that
 * wiring to decode one latent at a time. discover() produces the keys, loadMimiInitialState()
 * makes one tensor for each state input they list, and runMimiDecoder() feeds those tensors in and
 * puts the model's outputs in their place. Frames of a stream must therefore be decoded in order,
 * one at a time, with the same MimiState and the keys of the same decoder. Nothing here locks the
 * state.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-mimi.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/ml/model.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-layer-keys.hpp"

namespace sonavel {
namespace {

using MimiShape = std::vector<std::int64_t>;

// The feature must carry a multi-array constraint, since it is read unchecked; discover() tests
// for one before each call.
MimiShape shapeOf(const platform::FeatureDescription& feature) {
    MimiShape shape;
    for (const auto dimension : feature.multiArrayConstraint->shape) shape.push_back(static_cast<std::int64_t>(dimension));
    return shape;
}

}  // namespace

// The text is formatted before name and shape are moved into the error; the other way round it
// would print moved-from values.
PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(std::string name, MimiShape shape) {
    auto text = fmt::format("PocketTTS Mimi decoder: no output of shape [{}] for state input '{}'", fmt::join(shape, ", "), name);
    return {Case::unmatchedStateInput, std::move(name), std::move(shape), std::move(text)};
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {Case::missingAudioOutput, {}, {}, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

// The order carries meaning: discover() walks this list and gives each input the next free output
// of its shape, so moving a name can change the wiring. An input has to be listed here to get a
// place in stateMapping.
const std::vector<std::string>& PocketTtsMimiKeys::canonicalStateInputs() {
    static const std::vector<std::string> names = {
        "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",      "attn1_offset",     "conv0_prev",
        "conv0_first",      "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first", "res0_conv1_prev",  "res0_conv1_first",
        "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first", "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",
        "res2_conv0_prev",  "res2_conv0_first", "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
    return names;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::ModelDescription& description) {
    static const MimiShape audioShape = {1, 1, PocketTtsConstants::samplesPerFrame};
    PocketTtsMimiKeys keys;
    // The first output of the audio shape wins. A further one of that shape is treated as a state
    // output below.
    const auto audio = std::find_if(description.outputs.begin(), description.outputs.end(), [](const auto& output) {
        return output.second.multiArrayConstraint && shapeOf(output.second) == audioShape;
    });
    if (audio == description.outputs.end()) throw DiscoveryError::missingAudioOutput();
    keys.audioOutput = audio->first;

    // "latent" is left out because runMimiDecoder() supplies it anew for each frame, while the
    // inputs kept here are state.
    for (const auto& [name, feature] : description.inputs)
        if (name != "latent" && feature.multiArrayConstraint) keys.stateShapes.emplace(name, shapeOf(feature));

    std::map<std::string, std::string> byName;
    std::map<MimiShape, std::vector<std::string>> candidates;
    for (const auto& [name, feature] : description.outputs) {
        if (name == keys.audioOutput) continue;
        // An output named like a state input is set aside for that input and stays out of the
        // shape pool, so no other input can be given it.
        if (keys.stateShapes.contains(name)) {
            byName.emplace(name, name);
        } else if (feature.multiArrayConstraint) {
            candidates[shapeOf(feature)].push_back(name);
        }
    }
    // Numbers are compared as numbers: of two outputs ending in 9 and 10, the one ending in 9
    // comes first, where plain name order would put 10 ahead. Names without a usable number get
    // the largest value and so go last, and equal numbers fall back to name order.
    for (auto& [shape, names] : candidates) {
        std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            const auto na = PocketTtsLayerKeys::trailingNumber(a).value_or(std::numeric_limits<std::int64_t>::max());
            const auto nb = PocketTtsLayerKeys::trailingNumber(b).value_or(std::numeric_limits<std::int64_t>::max());
            return na != nb ? na < nb : a < b;
        });
    }
    for (const auto& input : canonicalStateInputs()) {
        const auto shape = keys.stateShapes.find(input);
        // A decoder need not have every canonical input; those it lacks are skipped without an
        // error.
        if (shape == keys.stateShapes.end()) continue;
        if (const auto match = byName.find(input); match != byName.end()) {
            keys.stateMapping.push_back({input, match->second});
            continue;
        }
        auto list = candidates.find(shape->second);
        if (list == candidates.end() || list->second.empty()) throw DiscoveryError::unmatchedStateInput(input, shape->second);
        // Taking the front and erasing it gives each output to one input only. If attn0_offset and
        // attn1_offset alone share a shape with outputs ending in 9 and 10, the first gets 9 and
        // the second gets 10.
        keys.stateMapping.push_back({input, list->second.front()});
        list->second.erase(list->second.begin());
    }
    return keys;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::Model& model) { return discover(model.modelDescription()); }

namespace PocketTtsSynthesizer {

MimiState loadMimiInitialState(const std::filesystem::path& packRoot, const PocketTtsMimiKeys& mimiKeys) {
    const auto folder = packRoot / "constants_bin" / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : mimiKeys.stateShapes) {
        platform::MultiArray::Shape dimensions;
        // A negative dimension is raised to 0 first, as casting it straight to size_t would wrap
        // to a huge size.
        for (const auto dimension : shape) dimensions.push_back(static_cast<std::size_t>(std::max<std::int64_t>(dimension, 0)));
        auto array = platform::MultiArray::make(dimensions, platform::MultiArrayDataType::float32, true,
                                                platform::MultiArrayLayout::dense);
        if (array->count() > 0) {
            const auto file = folder / (name + ".bin");
            std::error_code error;
            if (std::filesystem::exists(file, error)) {
                const auto bytes = platform::readFileContents(file);
                // The copy needs an exact match: a tensor of 8 elements takes a file of 32 bytes,
                // and any other size leaves the zeros in place.
                if (bytes.size() == array->count() * sizeof(float)) std::memcpy(array->dataPointer(), bytes.data(), bytes.size());
            }
        }
        state.tensors.insert_or_assign(name, std::move(array));
    }
    return state;
}

std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const platform::Model& model,
                                  const PocketTtsMimiKeys& mimiKeys) {
    constexpr auto latentDim = static_cast<std::size_t>(PocketTtsConstants::latentDim);
    auto latentArray = platform::MultiArray::make({1, latentDim}, platform::MultiArrayDataType::float32, false,
                                                  platform::MultiArrayLayout::dense);
    // Copies latentDim floats whatever the span's length, so the caller must pass at least that
    // many.
    std::memcpy(latentArray->dataPointer(), latent.data(), latentDim * sizeof(float));
    platform::DictionaryFeatureProvider::Features inputs{{"latent", std::move(latentArray)}};
    for (const auto& [input, output] : mimiKeys.stateMapping) {
        const auto tensor = state.tensors.find(input);
        if (tensor == state.tensors.end())
            throw PocketTTSError::processingFailed(fmt::format("Mimi state missing tensor '{}'", input));
        inputs.insert_or_assign(input, tensor->second);
    }
    const auto outputs = model.prediction(platform::DictionaryFeatureProvider(std::move(inputs)));
    const auto audio = outputs.featureValue(mimiKeys.audioOutput);
    if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    // The audio is fetched and read before any state is replaced, so a missing audio output leaves
    // the stream's state as it was.
    auto samples = platform::readFloats(*audio, static_cast<std::size_t>(PocketTtsConstants::samplesPerFrame));
    for (const auto& [input, output] : mimiKeys.stateMapping) {
        auto next = outputs.featureValue(output);
        if (!next) throw PocketTTSError::processingFailed(fmt::format("Missing Mimi state output: {} (for {})", output, input));
        // Stored under the input's name, not the output's, because the next call looks tensors up
        // by input.
        state.tensors.insert_or_assign(input, std::move(next));
    }
    return samples;
}

}  // namespace PocketTtsSynthesizer
}  // namespace sonavel
