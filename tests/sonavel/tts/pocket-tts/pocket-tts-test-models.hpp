#pragma once
// Scripted PocketTTS models for the tests, run by the built-in backend: a conditioner that
// writes each conditioning row into the cache at the position, a flow-LM step whose hidden
// state is a function of the cache rows and whose end-of-speech logit the test scripts, a
// flow decoder giving noise plus the first 32 hidden values, and a Mimi decoder whose audio
// counts frames in a state tensor. Output names are generated ones, as the standard models'.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ml/built-in-models.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"

namespace sonavel::testing {

// 512 positions, 2 heads of 4 values, 1024-wide conditioning rows, two layers.
PocketTtsCacheGeometry smallPocketGeometry();

// What each prediction of a scripted model received.
struct PredictionLog {
    struct Record {
        std::set<std::string> inputs;
        float validLength = 0;              // "valid_len", when given
        std::vector<float> conditioning;    // "conditioning", when given
    };
    std::vector<Record> records() const;
    void add(Record record);
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<Record> records_;
};

// Cache rows the scripted conditioner and step write for a token row in a layer: the keys
// are row[0 ..< w] + 1000 x layer, the values row[w ..< 2w] + 1000 x layer (w = heads x headDim).
float scriptedKey(const std::vector<float>& row, std::size_t j, std::int64_t layer);
float scriptedValue(const std::vector<float>& row, std::size_t j, std::size_t width, std::int64_t layer);

// Step ("conditioning" [1, 1, 1024]) or batched prefill ([1, 256, 1024] and "valid_len").
// Combined layout outputs new_cache_<2l+1> and var_<7+5l>; split: new_k_cache<l>,
// new_v_cache<l>, new_position<l>.
platform::BuiltInModel scriptedConditioner(const PocketTtsCacheGeometry& geometry, bool split, bool batched,
                                           std::shared_ptr<PredictionLog> log = nullptr);

// The flow-LM step: writes the sequence (NaN values as the BOS embedding, or 0 without one)
// as the keys at the position; its hidden state [1, 1, 1024] holds at k the sum over the
// written positions of layer 0's key k mod w, plus the position at 0; the logit is eos(position).
platform::BuiltInModel scriptedFlowStep(const PocketTtsCacheGeometry& geometry, bool split, std::function<float(std::int64_t)> eos,
                                        std::shared_ptr<PredictionLog> log = nullptr);

// "latent_final" [1, 32] = latent_init + the first 32 values of transformer_out.
platform::BuiltInModel scriptedFlowDecoder(std::string outputName = "latent_final");

// Inputs "latent", "attn0_offset" [1] and "conv0_prev" [1, 2, 3]; outputs "audio_out"
// [1, 1, 1920] = latent[i mod 32] + the counter, "var_3" = counter + 1, "conv0_prev" + 1.
// Without the second state output when dropConvState says so.
platform::BuiltInModel countingMimiDecoder(std::shared_ptr<bool> dropConvState = nullptr,
                                           platform::MultiArrayDataType audioType = platform::MultiArrayDataType::float32);

// Registers the model, writes its bundle into folder as <name>.mlmodelc and loads it.
platform::Model loadedModel(const std::filesystem::path& folder, const std::string& name, platform::BuiltInModel model,
                            const platform::ModelConfiguration& configuration = {});

}  // namespace sonavel::testing

namespace sonavel::testing {
// The Mimi encoder: "audio" [1, 1, 240000] in, "conditioning" [1, frames, width] out, each row
// f holding audio[f x 1920] + offset + 0.01 x column, in the given element type.
platform::BuiltInModel scriptedMimiEncoder(std::size_t frames, std::size_t width, float offset = 0,
                                           platform::MultiArrayDataType type = platform::MultiArrayDataType::float32);
}  // namespace sonavel::testing
