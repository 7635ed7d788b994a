#pragma once
// A synthetic diarization model run by the built-in backend, whose outputs follow from its
// inputs by a fixed rule that the tests can compute themselves:
// - the embedding of encoder frame w, dimension d, is the mean over the frame's
//   subsamplingFactor mel frames of band d % melFeatures, plus 0.001 × d;
// - the packed sequence is the live cache rows, the live FIFO rows, then the chunk's
//   valid embedding rows (rows past them are zero);
// - speaker s of a packed row e has probability sigmoid(0.8 × e[s] + 0.1 × s − 0.3);
// - the 10 ms rows repeat each row upsampleFactor times, scaled by 0.9 + 0.01 × sub-row.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-config.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-models.hpp"
#include "support/support.hpp"

namespace sonavel::testing {

struct SyntheticNemotron3Options {
    platform::MultiArrayDataType predictionType = platform::MultiArrayDataType::float16;
    bool withEmbeddings = true;  // whether chunk_pre_encode_embs is produced
    bool declareOutputs = true;  // whether the outputs are declared (undeclared: backings are float16)
    // Counts the model's calls; the call whose number (from 1) equals failAt throws.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    int failAt = 0;
};

platform::BuiltInModel syntheticNemotron3Model(const Nemotron3Config& config, SyntheticNemotron3Options options = {});
// The split graph's model: inputs "packed", "attn_bias", "output_mask"; rows whose mask is
// 0 give probability 0, the others the rule above on the packed row.
platform::BuiltInModel syntheticNemotron3SplitModel(const Nemotron3Config& config);

// The rule's embedding frames of a chunk window and its probabilities of one embedding.
std::vector<float> syntheticEmbeddings(const Nemotron3Config& config, std::span<const float> chunk);
float syntheticProbability(std::span<const float> embedding, int speaker);

// Writes <folder>/<name> as raw float32 of the values.
void writeFloatFile(const std::filesystem::path& file, const std::vector<float>& values);
std::vector<float> silenceEmbeddingValues(int dims);

// Registers synthetic models under fresh names and loads them from a temporary folder,
// as a family loads its downloaded bundle; unregisters them after the test.
class Nemotron3ModelFixture : public ::testing::Test {
protected:
    void TearDown() override;
    // Registers the model and writes its bundle as <folder>/<file>; gives the model's name.
    std::string registerModel(platform::BuiltInModel model, const std::filesystem::path& bundle);
    // The bundle and the silence embedding in the folder, loaded with Nemotron3Models::load.
    Nemotron3Models localModels(const Nemotron3Config& config, SyntheticNemotron3Options options = {});

    testsupport::TemporaryFolder folder;

private:
    std::vector<std::string> registered_;
};

}  // namespace sonavel::testing
