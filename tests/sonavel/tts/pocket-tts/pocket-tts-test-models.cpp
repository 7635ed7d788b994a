/*
 * Builds tiny models from plain functions, with the inputs and outputs the speech code expects,
 * whose results can be worked out by hand. Conditioner and flow step write rows into the caches
 * they are given and return new ones, and the flow step's hidden vector sums the cached keys, so a
 * lost or misplaced row changes what follows. That vector plus noise becomes a latent, and the
 * Mimi model turns the latent into samples with a running count. A loader writes such a model to a
 * bundle and loads it like a real one.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-test-models.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"

namespace sonavel::testing {
namespace {

using platform::BuiltInModel;
using platform::FeatureDescription;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;
using Shape = MultiArray::Shape;

FeatureDescription fixed(Shape shape, MultiArrayDataType type = MultiArrayDataType::float32) {
    return {.multiArrayConstraint = MultiArrayConstraint::fixed(std::move(shape), type)};
}

// Values are given in row-major order and must fill the shape.
std::shared_ptr<MultiArray> denseArray(Shape shape, const std::vector<float>& values) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float32, true, platform::MultiArrayLayout::dense);
    platform::writeFloats(*array, values);
    return array;
}

// Floats per position in one half of a cache, keys or values: 2 heads of 4 give 8.
std::size_t width(const PocketTtsCacheGeometry& g) { return static_cast<std::size_t>(g.heads * g.headDim); }
// The leading 2 separates keys from values, so in the flat array all keys come before all values.
Shape combinedShape(const PocketTtsCacheGeometry& g) {
    return {2, 1, static_cast<std::size_t>(g.positions), static_cast<std::size_t>(g.heads), static_cast<std::size_t>(g.headDim)};
}
Shape halfShape(const PocketTtsCacheGeometry& g) {
    return {1, static_cast<std::size_t>(g.positions), static_cast<std::size_t>(g.heads), static_cast<std::size_t>(g.headDim)};
}

// The value names stay empty when keys and values share one array, so use them only for split
// caches.
struct CacheNames {
    std::string keyInput, valueInput, positionInput, keyOutput, valueOutput, positionOutput;
};
CacheNames cacheNames(std::int64_t layer, bool split) {
    if (split)
        return {fmt::format("k_cache{}", layer),     fmt::format("v_cache{}", layer),     fmt::format("position{}", layer),
                fmt::format("new_k_cache{}", layer), fmt::format("new_v_cache{}", layer), fmt::format("new_position{}", layer)};
    // Output names do not simply carry the layer number: layer 0 has new_cache_1 and var_7, layer
    // 1 has new_cache_3 and var_12. Code under test has to find them from the model.
    return {fmt::format("cache{}", layer), "", fmt::format("position{}", layer), fmt::format("new_cache_{}", 2 * layer + 1), "",
            fmt::format("var_{}", 7 + 5 * layer)};
}

void declareCaches(BuiltInModel::Function& function, const PocketTtsCacheGeometry& g, bool split) {
    for (std::int64_t layer = 0; layer < g.layers; ++layer) {
        const auto names = cacheNames(layer, split);
        function.inputs[names.keyInput] = fixed(split ? halfShape(g) : combinedShape(g));
        function.inputs[names.positionInput] = fixed({1});
        function.outputs[names.keyOutput] = fixed(split ? halfShape(g) : combinedShape(g));
        function.outputs[names.positionOutput] = fixed({1});
        // In the combined form the value names are empty, and declaring them would add a feature
        // without a name.
        if (split) {
            function.inputs[names.valueInput] = fixed(halfShape(g));
            function.outputs[names.valueOutput] = fixed(halfShape(g));
        }
    }
}

// The cache arrays of every layer with rows written at position onwards; rows[j] is one token.
BuiltInModel::Outputs writtenCaches(const platform::FeatureProvider& inputs, const PocketTtsCacheGeometry& g, bool split,
                                    const std::vector<std::vector<float>>& rows, std::int64_t position) {
    BuiltInModel::Outputs outputs;
    // Where the values begin in a combined array: 512 * 8 = 4096 for the small geometry.
    const std::size_t w = width(g), valueStart = static_cast<std::size_t>(g.positions) * w;
    for (std::int64_t layer = 0; layer < g.layers; ++layer) {
        const auto names = cacheNames(layer, split);
        // Works on a copy of the whole cache, so the caller's input stays as it was and rows
        // outside the written range carry over.
        auto keys = platform::readFloats(*inputs.requiredFeature(names.keyInput));
        std::vector<float> values = split ? platform::readFloats(*inputs.requiredFeature(names.valueInput)) : std::vector<float>{};
        for (std::size_t j = 0; j < rows.size(); ++j) {
            // With width 8, the second row written at position 4 starts at (4 + 1) * 8 = 40, and
            // its values in a combined array at 4136. The caller must keep position plus row count
            // within g.positions, since the index is not clamped.
            const std::size_t at = (static_cast<std::size_t>(position) + j) * w;
            for (std::size_t e = 0; e < w; ++e) {
                keys[at + e] = scriptedKey(rows[j], e, layer);
                (split ? values[at + e] : keys[valueStart + at + e]) = scriptedValue(rows[j], e, w, layer);
            }
        }
        outputs[names.keyOutput] = denseArray(split ? halfShape(g) : combinedShape(g), keys);
        if (split) outputs[names.valueOutput] = denseArray(halfShape(g), values);
        // Next free position, one past the last row written. With no rows it stays the same.
        outputs[names.positionOutput] = denseArray({1}, {static_cast<float>(position + static_cast<std::int64_t>(rows.size()))});
    }
    return outputs;
}

// Both fields are optional because models differ: a one-token conditioner has no valid_len, and a
// flow step has neither input.
PredictionLog::Record recordOf(const platform::FeatureProvider& inputs) {
    PredictionLog::Record record;
    record.inputs = inputs.featureNames();
    if (const auto length = inputs.featureValue("valid_len")) record.validLength = static_cast<float>(length->value(0));
    if (const auto conditioning = inputs.featureValue("conditioning")) record.conditioning = platform::readFloats(*conditioning);
    return record;
}

}  // namespace

// Positions and embedding width keep their defaults, on which the tests' 512 and 1024 rest. Only
// heads, head size and layers shrink, to 8 floats per half row, which keeps the caches small.
PocketTtsCacheGeometry smallPocketGeometry() {
    PocketTtsCacheGeometry geometry;
    geometry.heads = 2;
    geometry.headDim = 4;
    geometry.layers = 2;
    return geometry;
}

// Returns a copy made under the lock, so a test can look at it while a model on another thread
// goes on logging.
std::vector<PredictionLog::Record> PredictionLog::records() const {
    std::lock_guard guard(lock_);
    return records_;
}
void PredictionLog::add(Record record) {
    std::lock_guard guard(lock_);
    records_.push_back(std::move(record));
}
void PredictionLog::clear() {
    std::lock_guard guard(lock_);
    records_.clear();
}

// A token's first half row becomes its key and the next its value, so a row needs at least twice
// the width. The 1000 per layer exposes swapped layers: with width 8, value 2 of layer 1 is
// row[10] + 1000.
float scriptedKey(const std::vector<float>& row, std::size_t j, std::int64_t layer) {
    return row[j] + 1000.0f * static_cast<float>(layer);
}
float scriptedValue(const std::vector<float>& row, std::size_t j, std::size_t width, std::int64_t layer) {
    return row[width + j] + 1000.0f * static_cast<float>(layer);
}

// One function serves both conditioner forms: batched takes a fixed block of rows and a valid_len,
// the other a single row. It returns updated caches and positions and nothing else.
BuiltInModel scriptedConditioner(const PocketTtsCacheGeometry& geometry, bool split, bool batched, std::shared_ptr<PredictionLog> log) {
    BuiltInModel model;
    BuiltInModel::Function function;
    const auto rows = static_cast<std::size_t>(batched ? PocketTtsConstants::condPrefillMaxTokens : 1);
    const auto embedding = static_cast<std::size_t>(geometry.embeddingDim);
    function.inputs["conditioning"] = fixed({1, rows, embedding});
    if (batched) function.inputs["valid_len"] = fixed({1});
    declareCaches(function, geometry, split);
    function.run = [geometry, split, batched, embedding, log](const platform::FeatureProvider& inputs, platform::ModelState*) {
        if (log) log->add(recordOf(inputs));
        const auto conditioning = platform::readFloats(*inputs.requiredFeature("conditioning"));
        // Rows from valid_len on are padding and never get to the cache: with 44, rows 0 to 43 are
        // written.
        const auto count = batched ? static_cast<std::size_t>(inputs.requiredFeature("valid_len")->value(0)) : 1;
        std::vector<std::vector<float>> tokens;
        for (std::size_t j = 0; j < count; ++j)
            tokens.emplace_back(conditioning.begin() + static_cast<std::ptrdiff_t>(j * embedding),
                                conditioning.begin() + static_cast<std::ptrdiff_t>((j + 1) * embedding));
        // Layer 0's position stands for all layers, so the caller must keep them equal.
        const auto position = static_cast<std::int64_t>(inputs.requiredFeature("position0")->value(0));
        return writtenCaches(inputs, geometry, split, tokens, position);
    };
    model.functions["main"] = std::move(function);
    return model;
}

// Writes one row into the caches from the latent it is fed, then derives hidden vector and logit
// from the updated cache and the position. The split form has other output names and no bos_emb
// input.
BuiltInModel scriptedFlowStep(const PocketTtsCacheGeometry& geometry, bool split, std::function<float(std::int64_t)> eos,
                              std::shared_ptr<PredictionLog> log) {
    BuiltInModel model;
    BuiltInModel::Function function;
    const auto latent = static_cast<std::size_t>(PocketTtsConstants::latentDim);
    const auto hiddenWidth = static_cast<std::size_t>(PocketTtsConstants::transformerDim);
    function.inputs["sequence"] = fixed({1, 1, latent});
    if (!split) function.inputs["bos_emb"] = fixed({latent});
    declareCaches(function, geometry, split);
    const std::string hiddenName = split ? "transformer_out" : "var_100", eosName = split ? "is_eos" : "var_101";
    function.outputs[hiddenName] = fixed({1, 1, hiddenWidth});
    function.outputs[eosName] = fixed({1, 1, 1});
    function.run = [=](const platform::FeatureProvider& inputs, platform::ModelState*) {
        if (log) log->add(recordOf(inputs));
        const auto sequence = platform::readFloats(*inputs.requiredFeature("sequence"));
        const auto bosArray = inputs.featureValue("bos_emb");
        // Without a bos_emb input the substitute is zero, so a split caller has to put the start
        // values into the sequence itself.
        const auto bos = bosArray ? platform::readFloats(*bosArray) : std::vector<float>(latent, 0.0f);
        const std::size_t w = width(geometry);
        std::vector<float> row(2 * w);
        for (std::size_t e = 0; e < 2 * w; ++e) {
            const float value = sequence[e % latent];
            // NaN marks an element to be replaced by the start embedding, as before the first
            // frame, when there is no earlier latent.
            row[e] = std::isnan(value) ? bos[e % latent] : value;
        }
        const auto position = static_cast<std::int64_t>(inputs.requiredFeature("position0")->value(0));
        auto outputs = writtenCaches(inputs, geometry, split, {row}, position);
        // Reads the output cache, not the input, so the row just written counts too. In a combined
        // array the keys come first, so the same index works for both forms.
        const auto keys = platform::readFloats(*outputs.at(cacheNames(0, split).keyOutput));
        std::vector<float> hidden(hiddenWidth, 0.0f);
        // The sum runs over every filled position up to and including this one. With width 8 at
        // position 3, hidden[9] adds keys 1, 9, 17 and 25. A wrong voice or text row therefore
        // shows in every later frame.
        for (std::size_t k = 0; k < hiddenWidth; ++k)
            for (std::int64_t q = 0; q <= position; ++q) hidden[k] += keys[static_cast<std::size_t>(q) * w + k % w];
        // Makes a wrong position visible even where the rows happen to add up the same.
        hidden[0] += static_cast<float>(position);
        outputs[hiddenName] = denseArray({1, 1, hiddenWidth}, hidden);
        // The script gets the position this step wrote to, before it is advanced.
        outputs[eosName] = denseArray({1, 1, 1}, {eos(position)});
        return outputs;
    };
    model.functions["main"] = std::move(function);
    return model;
}

// The latent is noise plus the first elements of the hidden vector, so both the seed and the cache
// contents reach the audio unchanged.
BuiltInModel scriptedFlowDecoder(std::string outputName) {
    BuiltInModel model;
    BuiltInModel::Function function;
    const auto latent = static_cast<std::size_t>(PocketTtsConstants::latentDim);
    function.inputs["transformer_out"] = fixed({1, static_cast<std::size_t>(PocketTtsConstants::transformerDim)});
    function.inputs["latent_init"] = fixed({1, latent});
    function.outputs[outputName] = fixed({1, latent});
    function.run = [=](const platform::FeatureProvider& inputs, platform::ModelState*) {
        auto noise = platform::readFloats(*inputs.requiredFeature("latent_init"));
        const auto hidden = platform::readFloats(*inputs.requiredFeature("transformer_out"), latent);
        for (std::size_t k = 0; k < latent; ++k) noise[k] += hidden[k];
        return BuiltInModel::Outputs{{outputName, denseArray({1, latent}, noise)}};
    };
    model.functions["main"] = std::move(function);
    return model;
}

// Adds the number of frames decoded so far to the samples, so a state that is reset or not handed
// on shows in the audio. The flag behind dropConvState is read at each prediction, which lets a
// test switch it between frames; a null pointer keeps the output.
BuiltInModel countingMimiDecoder(std::shared_ptr<bool> dropConvState, MultiArrayDataType audioType) {
    BuiltInModel model;
    BuiltInModel::Function function;
    const auto latent = static_cast<std::size_t>(PocketTtsConstants::latentDim);
    const auto frame = static_cast<std::size_t>(PocketTtsConstants::samplesPerFrame);
    function.inputs["latent"] = fixed({1, latent});
    function.inputs["attn0_offset"] = fixed({1});
    function.inputs["conv0_prev"] = fixed({1, 2, 3});
    function.outputs["audio_out"] = fixed({1, 1, frame}, audioType);
    function.outputs["var_3"] = fixed({1});
    function.outputs["conv0_prev"] = fixed({1, 2, 3});
    function.run = [=](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto values = platform::readFloats(*inputs.requiredFeature("latent"));
        const float counter = static_cast<float>(inputs.requiredFeature("attn0_offset")->value(0));
        std::vector<float> audio(frame);
        // At offset 2, sample 33 is latent[1] + 2, and the next offset returned is 3.
        for (std::size_t i = 0; i < frame; ++i) audio[i] = values[i % latent] + counter;
        BuiltInModel::Outputs outputs{{"audio_out", denseArray({1, 1, frame}, audio)}, {"var_3", denseArray({1}, {counter + 1})}};
        // The output stays declared but is left out of the result, which lets a test see how the
        // caller copes with a missing state.
        if (!dropConvState || !*dropConvState) {
            auto conv = platform::readFloats(*inputs.requiredFeature("conv0_prev"));
            for (auto& value : conv) value += 1;
            outputs["conv0_prev"] = denseArray({1, 2, 3}, conv);
        }
        return outputs;
    };
    model.functions["main"] = std::move(function);
    return model;
}

// Names must be unique within a folder, because the bundle path is built from them.
platform::Model loadedModel(const std::filesystem::path& folder, const std::string& name, BuiltInModel model,
                            const platform::ModelConfiguration& configuration) {
    // The folder's name is part of the key, so tests that use the same model name in different
    // folders do not collide in the registry.
    const std::string registered = "pocket-test-" + name + "-" + folder.filename().string();
    platform::registerBuiltInModel(registered, std::move(model));
    const auto bundle = folder / (name + ".mlmodelc");
    platform::writeBuiltInModelBundle(bundle, registered);
    auto loaded = platform::Model::load(bundle, configuration);
    // The name has done its work once the model is loaded; dropping it keeps the registry from
    // growing over the tests.
    platform::unregisterBuiltInModel(registered);
    return loaded;
}

}  // namespace sonavel::testing

namespace sonavel::testing {

// Gives each frame a row made from the first sample of its block of 1920, so a shifted or
// reordered clip changes the rows. 240000 / 1920 = 125, so frames must not exceed 125.
platform::BuiltInModel scriptedMimiEncoder(std::size_t frames, std::size_t width, float offset, platform::MultiArrayDataType type) {
    platform::BuiltInModel model;
    platform::BuiltInModel::Function function;
    function.inputs["audio"] = {.multiArrayConstraint = platform::MultiArrayConstraint::fixed({1, 1, 240000})};
    function.outputs["conditioning"] = {.multiArrayConstraint = platform::MultiArrayConstraint::fixed({1, frames, width}, type)};
    function.run = [=](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto audio = platform::readFloats(*inputs.requiredFeature("audio"));
        auto conditioning = platform::MultiArray::make({1, frames, width}, platform::MultiArrayDataType::float32);
        std::vector<float> values(frames * width);
        // With audio[1920] = 0.5 and offset 1, element 3 of frame 1 is 0.5 + 1 + 0.03 = 1.53.
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t d = 0; d < width; ++d) values[f * width + d] = audio[f * 1920] + offset + 0.01f * static_cast<float>(d);
        platform::writeFloats(*conditioning, values);
        return platform::BuiltInModel::Outputs{{"conditioning", conditioning}};
    };
    model.functions["main"] = std::move(function);
    return model;
}

}  // namespace sonavel::testing
