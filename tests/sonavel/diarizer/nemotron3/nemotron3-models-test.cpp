/*
 * Loads synthetic models and checks what goes into and comes out of a prediction, for both the
 * monolithic and the split graph. A run packs the filled cache rows, the filled FIFO rows and the
 * chunk's embeddings without gaps, so the tests can predict the value of each row they look at.
 * The local loading tests place files in a temporary folder step by step and watch the error
 * change. The hub tests load from a fake repository and check which files are fetched, and how a
 * marker file in the cache decides whether it is kept or replaced.
 */
#include "sonavel/diarizer/nemotron3/nemotron3-models.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "nemotron3-test-model.hpp"
#include "support/log-capture.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-error.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::silenceEmbeddingValues;
using testing::writeFloatFile;

std::vector<float> ramp(std::size_t count, float scale) {
    std::vector<float> values(count);
    // The cast to int comes before the subtraction, which would otherwise wrap around in unsigned
    // arithmetic. The period of 97 shares no factor with rows of 128 or 512, so neighbouring rows
    // differ and a row read from the wrong place is noticed.
    for (std::size_t i = 0; i < count; ++i) values[i] = scale * float(int(i % 97) - 48);
    return values;
}

class Nemotron3ModelsTest : public testing::Nemotron3ModelFixture {
protected:
    const Nemotron3Config fast = Nemotron3Config::fast();
};

TEST_F(Nemotron3ModelsTest, RunFeedsTheChunkAndStateAndReadsTheOutputsBack) {
    auto models = localModels(fast);  // float16 predictions through padded backings
    Nemotron3StreamingState state(fast);
    // The buffers below are filled over their whole capacity, but only three cache rows and two
    // FIFO rows are declared valid. Anything beyond the lengths must not reach the packed
    // sequence.
    state.spkcacheLength = 3;
    state.fifoLength = 2;
    state.spkcache = ramp(state.spkcache.size(), 0.01f);
    state.fifo = ramp(state.fifo.size(), -0.02f);
    const auto chunk = ramp(104 * 128, 0.05f);
    const auto output = models.run(chunk, 100, state, fast);

    // 100 mel frames at eight per encoder frame are 12.5, rounded up to 13.
    EXPECT_EQ(output.chunkLength, 13);
    EXPECT_EQ(output.predictions.size(), 317u * 8);
    // The finer predictions have eight steps for each packed row and eight speakers for each step.
    EXPECT_EQ(output.highResPredictions.size(), 317u * 8 * 8);
    EXPECT_EQ(output.chunkEmbeddings, testing::syntheticEmbeddings(fast, chunk));
    // Rows in packed order: three cache rows, two FIFO rows, the chunk's 13, then nothing.
    const auto expect = [&](int row, std::span<const float> embedding) {
        for (int s = 0; s < 8; ++s) {
            SCOPED_TRACE(::testing::Message() << "row " << row << " speaker " << s);
            const float p = testing::syntheticProbability(embedding, s);
            // The tolerance leaves room for the rounding of the float16 outputs.
            EXPECT_NEAR(output.predictions[std::size_t(row) * 8 + s], p, 1e-3);
            // Looks at the last of the row's eight steps, which the synthetic model scales by
            // 0.97. Mixing up the step and speaker axes would miss it.
            EXPECT_NEAR(output.highResPredictions[(std::size_t(row) * 8 + 7) * 8 + s], p * 0.97f, 1e-3);
        }
    };
    expect(0, std::span(state.spkcache).first(512));
    expect(2, std::span(state.spkcache).subspan(2 * 512, 512));
    // The first FIFO row follows directly on the three cache rows, and the chunk starts at row 5 =
    // 3 + 2. Its 13th and last row is therefore row 17.
    expect(3, std::span(state.fifo).first(512));
    expect(5, std::span(output.chunkEmbeddings).first(512));
    expect(17, std::span(output.chunkEmbeddings).subspan(12 * 512, 512));
    // Row 18 is the first one past the valid sequence.
    EXPECT_EQ(output.predictions[18 * 8], 0.0f);

    // Shorter chunks are zero-filled, longer ones cut; the length rounds up to encoder frames.
    auto longer = chunk;
    longer.resize(longer.size() + 500, 9.0f);
    // The 500 extra values would change the embeddings if they were read. The different length,
    // 104 instead of 100, has no effect on the embeddings either.
    EXPECT_EQ(models.run(longer, 104, state, fast).chunkEmbeddings, output.chunkEmbeddings);
    const auto shorter = models.run(std::span(chunk).first(8 * 128), 8, state, fast);
    EXPECT_EQ(shorter.chunkLength, 1);
    EXPECT_EQ(shorter.chunkEmbeddings[512 + 1], 0.001f);  // frame 1 of zeros: only the dimension term
    // A length of zero is accepted and gives no valid chunk rows.
    EXPECT_EQ(models.run(chunk, 0, state, fast).chunkLength, 0);
}

TEST_F(Nemotron3ModelsTest, AMissingOutputIsAnInferenceFailure) {
    testing::SyntheticNemotron3Options options;
    // The error must name the output that is absent, so the model is built without exactly one.
    options.withEmbeddings = false;
    auto models = localModels(fast, options);
    try {
        models.run(std::vector<float>(104 * 128, 0.0f), 104, Nemotron3StreamingState(fast), fast);
        ADD_FAILURE() << "no error";
    } catch (const Nemotron3Error& error) {
        EXPECT_EQ(error.description(), "Nemotron 3 diarization inference failed: Missing chunk_pre_encode_embs output");
    }
}

TEST_F(Nemotron3ModelsTest, RejectedBackingsAreDroppedOnceForEveryCopy) {
    testing::SyntheticNemotron3Options options;
    options.declareOutputs = false;  // float16 backings for float32 outputs: refused
    auto models = localModels(fast, options);
    // The copy is made before the first run, so the refusal met by one value has to reach the
    // other through state they share.
    auto copy = models;
    const testsupport::LogCapture log;
    const std::vector<float> chunk = ramp(104 * 128, 0.05f);
    const auto first = models.run(chunk, 104, Nemotron3StreamingState(fast), fast);
    const auto second = copy.run(chunk, 104, Nemotron3StreamingState(fast), fast);
    // Both runs together may log the refusal once; a second message would mean that the copy tried
    // the backings again.
    EXPECT_EQ(log.count("Output backings rejected ("), 1u);
    EXPECT_EQ(first.predictions, second.predictions);
    // The state is empty, so row 0 is the chunk's first row. Without float16 backings the value
    // keeps float32 precision and needs no wide tolerance.
    EXPECT_FLOAT_EQ(first.predictions[0], testing::syntheticProbability(std::span(first.chunkEmbeddings).first(512), 0));
}

TEST_F(Nemotron3ModelsTest, TheSplitGraphProjectsTheChunkAndPacksTheSequence) {
    const auto config = *Nemotron3Config::preset("fast32-split");
    std::vector<float> projection(1024 * 512);
    // Small values from -0.005 to 0.005 in a pattern of period 11, so that rows and columns of the
    // matrix differ.
    for (std::size_t i = 0; i < projection.size(); ++i) projection[i] = 0.001f * float(int((i * 7) % 11) - 5);
    // The split graph needs its model, the silence embedding and the projection side by side in
    // the same folder.
    registerModel(testing::syntheticNemotron3SplitModel(config), folder / "split" / config.modelFileName);
    writeFloatFile(folder / "split" / "learnable_sil_emb.bin", silenceEmbeddingValues(512));
    writeFloatFile(folder / "split" / "pre_encode_proj_t.bin", projection);
    auto models = Nemotron3Models::load(config, folder / "split", platform::ComputeUnits::cpuOnly);
    ASSERT_TRUE(models.preEncodeProjection());

    const auto chunk = ramp(std::size_t(config.chunkMelFrames()) * 128, 0.01f);
    Nemotron3StreamingState state(config);
    state.spkcacheLength = 2;
    state.fifoLength = 1;
    state.spkcache = ramp(state.spkcache.size(), 0.003f);
    state.fifo = ramp(state.fifo.size(), 0.004f);
    const auto output = models.runSplit(chunk, 100, state, config);
    EXPECT_EQ(output.chunkLength, 13);
    // The embeddings cover the full 32 + 4 = 36 encoder frames, although only 13 of them are valid
    // for a length of 100.
    ASSERT_EQ(output.chunkEmbeddings.size(), 36u * 512);
    for (const auto& [row, column] : {std::pair{0, 0}, std::pair{5, 300}, std::pair{35, 511}}) {
        double expected = 0;
        // Eight mel frames of 128 values form one input row of 1024, and the projection is stored
        // with 1024 rows of 512 columns. The sum is taken in double so that the reference adds
        // hardly any rounding of its own.
        for (int k = 0; k < 1024; ++k) expected += double(chunk[std::size_t(row) * 1024 + k]) * projection[std::size_t(k) * 512 + column];
        EXPECT_NEAR(output.chunkEmbeddings[std::size_t(row) * 512 + column], expected, 1e-4);
    }
    // Two cache rows, one FIFO row and the 13 valid chunk rows; the masked rest is zero.
    EXPECT_FLOAT_EQ(output.predictions[0], testing::syntheticProbability(std::span(state.spkcache).first(512), 0));
    EXPECT_FLOAT_EQ(output.predictions[2 * 8 + 1], testing::syntheticProbability(std::span(state.fifo).first(512), 1));
    // Rows 0 and 1 are cache, row 2 is FIFO and rows 3 to 15 are the chunk, so row 15 holds chunk
    // row 12.
    EXPECT_FLOAT_EQ(output.predictions[15 * 8], testing::syntheticProbability(std::span(output.chunkEmbeddings).subspan(12 * 512, 512), 0));
    EXPECT_EQ(output.predictions[16 * 8], 0.0f);

    // A value built for a monolithic configuration has no split arrays.
    auto monolithic = localModels(fast);
    try {
        monolithic.runSplit(chunk, 100, Nemotron3StreamingState(fast), fast);
        ADD_FAILURE() << "no error";
    } catch (const Nemotron3Error& error) {
        EXPECT_EQ(error.description(), "Invalid Nemotron 3 diarization state: runSplit called on a non-split configuration");
    }
}

TEST_F(Nemotron3ModelsTest, LocalLoadsCheckTheModelAndItsAssets) {
    const auto load = [&](const Nemotron3Config& config) { return Nemotron3Models::load(config, folder.path(), platform::ComputeUnits::cpuOnly); };
    // Returns the bare message without the prefix of the error case. A load that succeeds gives
    // the text "no error", which then fails the comparison and shows up in its output.
    const auto loadFailure = [&](const Nemotron3Config& config) -> std::string {
        try {
            load(config);
        } catch (const Nemotron3Error& error) {
            EXPECT_EQ(error.errorCase(), Nemotron3Error::Case::modelLoadFailed);
            return error.text();
        }
        return "no error";
    };
    // The folder is still empty, so this also shows that the model is looked for before its
    // assets.
    EXPECT_EQ(loadFailure(fast), "Neither Nemotron3Diarizer_fast.mlmodelc nor its .mlpackage found at " + folder.path().string());

    // A package beside the missing bundle is compiled on every load, and never kept.
    registerModel(testing::syntheticNemotron3Model(fast), folder / "unused.mlmodelc");
    // The bundle lies under a file name the loader does not look for. The one for the fast preset
    // stays missing, and the package written next, which refers to the registered name, has to be
    // used instead.
    const std::string name = registerModel(testing::syntheticNemotron3Model(fast), folder / "other.mlmodelc");
    platform::writeBuiltInModelPackage(folder / "Nemotron3Diarizer_fast.mlpackage", name);
    // The message has moved on to the next asset, so the package was accepted.
    EXPECT_EQ(loadFailure(fast), "Missing learnable_sil_emb.bin in " + folder.path().string());
    // 2044 bytes are 511 floats of four bytes, one fewer than the embedding needs.
    testsupport::writeFile(folder / "learnable_sil_emb.bin", std::string(2044, '\0'));
    EXPECT_EQ(loadFailure(fast), "learnable_sil_emb.bin has 511 floats, expected 512");
    // 512 floats take 2048 bytes; the odd one left over does not make another float.
    testsupport::writeFile(folder / "learnable_sil_emb.bin", std::string(2049, '\0'));  // a stray byte is ignored
    const auto models = load(fast);
    EXPECT_EQ(models.silenceEmbedding().size(), 512u);
    EXPECT_FALSE(models.preEncodeProjection());
    EXPECT_FALSE(fs::exists(folder / "Nemotron3Diarizer_fast.mlmodelc"));
    EXPECT_GT(models.compilationDuration(), 0.0);

    // A split configuration needs the whole projection; a monolithic one never reads it.
    testsupport::writeFile(folder / "pre_encode_proj_t.bin", "short");
    // Only the flag is changed and the model file name stays, so the same package is found and the
    // projection is the one thing that can fail.
    auto split = fast;
    split.splitGraph = true;
    EXPECT_EQ(loadFailure(split), "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + folder.path().string());
    EXPECT_NO_THROW(load(fast));
}

class Nemotron3HubTest : public testing::HubFixture {
protected:
    void TearDown() override {
        // Registration goes through the platform and not through an object of the fixture, so each
        // name has to be taken back by hand. The base class cleans up after that.
        for (const auto& name : registered_) platform::unregisterBuiltInModel(name);
        HubFixture::TearDown();
    }
    void serveFast() {
        // The count of names registered so far keeps the names within a test distinct.
        const std::string name = "hub-nemotron3-" + std::to_string(registered_.size());
        platform::registerBuiltInModel(name, testing::syntheticNemotron3Model(fast));
        registered_.push_back(name);
        platform::writeBuiltInModelBundle(repository(repo) / bundlePath, name);
        writeFloatFile(repository(repo) / "learnable_sil_emb.bin", silenceEmbeddingValues(512));
    }
    // Each call goes through the whole hub path with the same cache folder, so a second load sees
    // what the first one left.
    Nemotron3Models load() { return Nemotron3Models::loadFromHuggingFace(fast, models, platform::ComputeUnits::cpuOnly, {}, context()); }
    fs::path cached() const { return models / "nemotron-3-diarization"; }
    std::vector<std::string> fetched() {
        std::vector<std::string> paths;
        // Cuts each path after "/resolve/main/", which is 14 characters long, and leaves the
        // file's path within the repository. It relies on every file request containing that part.
        for (const auto& request : fileRequests()) paths.push_back(request.path.substr(request.path.find("/resolve/main/") + 14));
        return paths;
    }

    const Repo repo = Repo::nemotron3Diarization;
    const Nemotron3Config fast = Nemotron3Config::fast();
    const std::string bundlePath = "monolithic/v2/Nemotron3Diarizer_fast.mlmodelc";
    std::vector<std::string> registered_;
};

TEST_F(Nemotron3HubTest, TheFirstLoadFetchesTheBundleAndAssetsAndMarksTheRelease) {
    serveFast();
    // A second preset is offered so that the test can tell a fetch of the needed bundle from a
    // fetch of the whole repository.
    serve(repo, "monolithic/v2/Nemotron3Diarizer_low.mlmodelc/coremldata.bin", "other preset");
    const auto models = load();
    EXPECT_EQ(models.silenceEmbedding(), silenceEmbeddingValues(512));
    EXPECT_EQ(testsupport::readFile(cached() / ".sonavel-nemotron3-weights"), "ga-2026-09-23\n");
    EXPECT_FALSE(fs::exists(cached() / "monolithic/v2/Nemotron3Diarizer_low.mlmodelc"));
    EXPECT_TRUE(wasLogged("Downloading " + bundlePath + " from Corvanta/nemotron-3-diarization-coreml..."));
    // Forgets the requests of the first load, so the empty list below speaks for the second alone:
    // a complete and current cache costs no file request.
    hub->clearLog();
    load();
    EXPECT_TRUE(fetched().empty());
}

TEST_F(Nemotron3HubTest, ACacheOfAnotherReleaseIsReplaced) {
    serveFast();
    load();
    // Just the marker is changed. The model files are still intact, so the release name alone must
    // trigger the replacement.
    testsupport::writeFile(cached() / ".sonavel-nemotron3-weights", "ga-2025-01-01\n");
    testsupport::writeFile(cached() / "stale.bin", "old weights");
    hub->clearLog();
    load();
    EXPECT_TRUE(wasLogged("Cached Nemotron 3 models are from ga-2025-01-01; replacing with ga-2026-09-23."));
    // The stale file belongs to no download, so its absence shows that the old cache was cleared
    // and not merely overwritten.
    EXPECT_FALSE(fs::exists(cached() / "stale.bin"));
    EXPECT_FALSE(fetched().empty());

    // Blanks after the release name still count as current.
    testsupport::writeFile(cached() / ".sonavel-nemotron3-weights", "ga-2026-09-23  \n\n");
    // This file would vanish if the cache were replaced, so its survival proves that the marker
    // was accepted.
    testsupport::writeFile(cached() / "kept.bin", "kept");
    load();
    EXPECT_TRUE(fs::exists(cached() / "kept.bin"));
}

TEST_F(Nemotron3HubTest, AnInterruptedFirstDownloadIsCompleted) {
    serveFast();
    load();
    // Without a marker the cache counts as unfinished, not as another release. What is already
    // there is kept, and the marker is written again once the load is complete.
    fs::remove(cached() / ".sonavel-nemotron3-weights");
    fs::remove(cached() / "learnable_sil_emb.bin");
    hub->clearLog();
    load();
    // Exactly one request: the bundle that survived is not fetched a second time.
    EXPECT_EQ(fetched(), std::vector<std::string>{"learnable_sil_emb.bin"});
    EXPECT_EQ(testsupport::readFile(cached() / ".sonavel-nemotron3-weights"), "ga-2026-09-23\n");
}

TEST_F(Nemotron3HubTest, ADamagedBundleIsFetchedAgain) {
    serveFast();
    load();
    const fs::path manifest = cached() / bundlePath / platform::builtInModelManifest;
    const std::string good = testsupport::readFile(manifest);
    // Half a manifest leaves the file in place and the release marker current, so neither a check
    // for presence nor one for the release would notice the damage.
    testsupport::writeFile(manifest, good.substr(0, good.size() / 2));
    const auto models = load();
    // Equal contents show that the file was fetched anew, and the load that found the damage still
    // returns a usable model.
    EXPECT_EQ(testsupport::readFile(manifest), good);
    EXPECT_EQ(models.silenceEmbedding().size(), 512u);
}

}  // namespace
}  // namespace sonavel
