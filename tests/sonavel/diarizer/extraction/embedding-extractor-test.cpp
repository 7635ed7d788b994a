/*
 * Runs the embedding extractor against a synthetic model that records its inputs and echoes part
 * of them in its output. A test builds the model, has the fixture register and load it, calls
 * getEmbeddings, then checks both the returned rows and the recorded calls. This shows how audio
 * and masks are padded, which speakers reach the model at all, and what happens when masks or
 * outputs have the wrong shape.
 */
#include "sonavel/diarizer/extraction/embedding-extractor.hpp"

#include <mutex>
#include <numeric>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;

// What the synthetic embedding model saw, call by call.
struct Seen {
    // Held while the model callback appends; the tests read the vectors without it, once
    // getEmbeddings has returned.
    std::mutex lock;
    std::vector<std::vector<float>> waveforms, masks;
};

// Row 0 of "embedding" is (the mask row's sum, the first waveform sample, 2, 3, ...): what
// went in can be read back from what came out.
platform::BuiltInModel embeddingModel(std::shared_ptr<Seen> seen, std::size_t outputSize = 256, bool withEmbedding = true) {
    platform::BuiltInModel model;
    // The lambda captures by value, so its copy of the shared pointer keeps the record alive for
    // as long as the model exists.
    model.functions["main"].run = [=](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto waveform = platform::readFloats(*inputs.requiredFeature("waveform"));
        const auto mask = platform::readFloats(*inputs.requiredFeature("mask"));
        {
            std::lock_guard guard(seen->lock);
            seen->waveforms.push_back(waveform);
            seen->masks.push_back(mask);
        }
        platform::BuiltInModel::Outputs outputs;
        // The inputs are recorded before this return, so a call without an output still counts as
        // a call.
        if (!withEmbedding) return outputs;
        std::vector<float> values(3 * outputSize, 0.0f);
        // The mask input holds three rows end to end, so its first third is row 0. Only row 0 of
        // the output is filled; the other two stay zero.
        const std::size_t frames = mask.size() / 3;
        values[0] = std::accumulate(mask.begin(), mask.begin() + std::ptrdiff_t(frames), 0.0f);
        values[1] = waveform[0];
        for (std::size_t j = 2; j < outputSize; ++j) values[j] = float(j);
        auto embedding = MultiArray::make({3, outputSize}, platform::MultiArrayDataType::float32);
        platform::writeFloats(*embedding, values);
        outputs["embedding"] = embedding;
        return outputs;
    };
    return model;
}

class EmbeddingExtractorTest : public ::testing::Test {
protected:
    // The model registry outlives the fixture, so the name is removed after each test to keep one
    // test's model from reaching the next.
    void TearDown() override { platform::unregisterBuiltInModel("test-embedding"); }
    // The bundle on disk refers to the model by its registered name, which ties the loaded model
    // to the callback. A test may call this repeatedly; each call registers the same name again.
    EmbeddingExtractor extractor(platform::BuiltInModel model) {
        platform::registerBuiltInModel("test-embedding", std::move(model));
        platform::writeBuiltInModelBundle(folder / "Embedding.mlmodelc", "test-embedding");
        return EmbeddingExtractor(platform::Model::load(folder / "Embedding.mlmodelc"));
    }
    testsupport::TemporaryFolder folder;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// Values run from 0.001 to about 1 and repeat every 1000 samples. None is zero, so real audio can
// be told from zero padding.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = float(i % 1000) / 1000.0f + 0.001f;
    return samples;
}

TEST_F(EmbeddingExtractorTest, ShortClipsAndTheirMasksAreRepeatedToTenSeconds) {
    struct Case {
        std::size_t samples;
        std::size_t validFrames;  // mask frames that the real audio covers
    };
    // One second is a tenth of the ten-second window, and 589 / 10 = 58.9 gives 59 frames. Fifteen
    // seconds exceeds the window, so the frame count stays at 589.
    const std::vector<Case> cases = {{16'000, 59}, {160'000, 589}, {240'000, 589}, {0, 0}};
    const auto embedder = extractor(embeddingModel(seen));
    std::vector<float> mask(589);
    // Every third frame is active. As 59 is not a multiple of 3, repetition shifts the pattern:
    // frame 59 repeats frame 0 and is 1, where the original mask has 0.
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = float(i % 3 == 0);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto& test = cases[c];
        SCOPED_TRACE(test.samples);
        const auto audio = ramp(test.samples);
        // With a threshold of zero each case reaches the model exactly once, even the empty clip,
        // which keeps index c in step with the recorded calls.
        const auto embeddings = embedder.getEmbeddings(audio, {mask}, 0.0f);
        ASSERT_EQ(embeddings.size(), 1u);
        EXPECT_EQ(embeddings[0].size(), 256u);
        const auto& waveform = seen->waveforms[c];
        const auto& given = seen->masks[c];
        ASSERT_EQ(waveform.size(), 3u * 160'000);
        for (std::size_t i = 0; i < 480'000; i += 997) {
            SCOPED_TRACE(i);
            // Only clips under 160000 samples are repeated, and only within the first row. The
            // 240000-sample clip is not cut there: its samples run on into the second row, and
            // zeros follow.
            const float expected = test.samples == 0 ? 0.0f
                                   : i < 160'000 && test.samples < 160'000 ? audio[i % test.samples]
                                   : i < test.samples ? audio[i] : 0.0f;
            ASSERT_EQ(waveform[i], expected);
        }
        for (std::size_t f = 0; f < 3 * 589; ++f) {
            const float expected = f >= 589 || test.validFrames == 0 ? 0.0f : mask[f % test.validFrames];
            ASSERT_EQ(given[f], expected) << "frame " << f;
        }
        EXPECT_EQ(embeddings[0][0], std::accumulate(given.begin(), given.begin() + 589, 0.0f));
    }
}

TEST_F(EmbeddingExtractorTest, SpeakersBelowTheActivityThresholdGetZerosWithoutAModelCall) {
    const auto embedder = extractor(embeddingModel(seen));
    const auto audio = ramp(48'000);
    std::vector<float> ten(589, 0.0f), nine(589, 0.0f);
    std::fill_n(ten.begin(), 10, 1.0f);
    std::fill_n(nine.begin(), 9, 1.0f);
    // The masks sum to 10, 9 and 10 against a threshold of 10, so reaching it exactly is enough.
    // The skipped speaker keeps a row of zeros, so result positions still match mask positions,
    // and only two calls are recorded.
    const auto embeddings = embedder.getEmbeddings(audio, {ten, nine, ten}, 10.0f);
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_NE(embeddings[0], std::vector<float>(256, 0.0f));
    EXPECT_EQ(embeddings[1], std::vector<float>(256, 0.0f));
    EXPECT_EQ(embeddings[2], embeddings[0]);
    EXPECT_EQ(seen->masks.size(), 2u);
    EXPECT_TRUE(embedder.getEmbeddings(audio, {}, 10.0f).empty());
}

TEST_F(EmbeddingExtractorTest, MismatchedMasksAndShortOutputsAreRefused) {
    {
        const auto embedder = extractor(embeddingModel(seen));
        EXPECT_THROW(embedder.getEmbeddings(ramp(1000), {std::vector<float>(589, 1.0f), std::vector<float>(100, 1.0f)}, 0.0f),
                     std::invalid_argument);
        // Mask lengths are checked before the model runs. This block must come first, because the
        // later ones add to the same record.
        EXPECT_TRUE(seen->masks.empty());
    }
    {
        const auto embedder = extractor(embeddingModel(seen, 200));
        try {
            embedder.getEmbeddings(ramp(1000), {std::vector<float>(589, 1.0f)}, 0.0f);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), "ASR processing failed: the embedding output's rows hold 200 values, 256 needed");
        }
    }
    {
        // A missing output is not an error, unlike one that is too narrow: the speaker gets 256
        // zeros.
        const auto embedder = extractor(embeddingModel(seen, 256, false));
        const auto embeddings = embedder.getEmbeddings(ramp(1000), {std::vector<float>(589, 1.0f)}, 0.0f);
        EXPECT_EQ(embeddings, std::vector<std::vector<float>>(1, std::vector<float>(256, 0.0f)));
    }
}

}  // namespace
}  // namespace sonavel
