/*
 * Exercises speaker embedding end to end with two synthetic models in place of the real
 * preprocessor and network. Samples go to the preprocessor model, the embedder subtracts the mean
 * of each bin over the frames in place, the network model returns the leading feature values, and
 * the embedder normalises them to unit length. The expected numbers come from the same arithmetic
 * run in numpy. A shared Pair lets a test change what the models return and see which arrays they
 * were handed. Models must be registered by name before a bundle that refers to them is run. The
 * second fixture puts idle bundles on a test hub to check download, reuse and forced replacement.
 */
#include "sonavel/speaker/campplus-embedder.hpp"

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "../shared/download/hub-fixture.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

// What the synthetic pair does, and what the network saw. The embedder runs one call at a
// time, so the models never touch it at once.
struct Pair {
    // Keep this at 160 or less: frame t reads samples 160 t to 160 t + bins - 1, so a larger value
    // could read past the end of the waveform in the last frame.
    std::size_t bins = 80;
    MultiArrayDataType featureType = MultiArrayDataType::float32;
    // Takes precedence over featureType, because preprocess tests it first.
    bool rankTwo = false;
    bool withFeatures = true;
    bool withEmbedding = true;
    // An upper bound: the network returns fewer values when the features hold fewer.
    std::size_t embeddingSize = 192;
    // The two addresses are kept to be compared, not read through. Equal addresses show that the
    // embedder passed the array on without a copy.
    const void* featuresGiven = nullptr;  // storage of the preprocessor's output
    const void* featuresSeen = nullptr;  // storage of the network's input
};

// features[t][d] = (x[160 t + d] / 32768) * (d + 1) + 0.01 t for the scaled waveform x, in
// an array laid out bins-major so that frames are not contiguous.
std::shared_ptr<MultiArray> preprocess(const std::vector<float>& waveform, Pair& pair) {
    // Integer division drops an incomplete last frame: 16000 samples give 100 frames, 1600 give 10
    // and 100 give none.
    const std::size_t frames = waveform.size() / 160;
    // This array and the one on the next line are returned without values, since the embedder is
    // expected to refuse them by rank or type before using their contents.
    if (pair.rankTwo) return MultiArray::make({frames, pair.bins}, MultiArrayDataType::float32);
    if (pair.featureType != MultiArrayDataType::float32) return MultiArray::make({1, frames, pair.bins}, pair.featureType);
    // At least one frame is allocated, so the storage is not empty even when the view over it has
    // no frames.
    auto storage = MultiArray::make({1, pair.bins, std::max<std::size_t>(frames, 1)}, MultiArrayDataType::float32);
    const auto& strides = storage->strides();
    // The view swaps the last two axes of the storage. With packed strides and 100 frames,
    // neighbouring frames are 1 apart and neighbouring bins 100 apart, so frame 2, bin 3 lies at
    // offset 302. Code that walked the buffer as if it were row-major would mix up bins and
    // frames. The empty callback captures the storage, which keeps the borrowed memory alive as
    // long as the view holds the callback.
    auto features = MultiArray::borrowing(storage->dataPointer(), storage->storageByteCount(), {1, frames, pair.bins},
                                          MultiArrayDataType::float32, {strides[0], 1, strides[1]},
                                          [storage] {});
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t d = 0; d < pair.bins; ++d) {
            // The index is the logical row-major position, not an offset into memory; the strides
            // take care of the rest.
            features->setValue(t * pair.bins + d,
                               (waveform[160 * t + d] / 32768.0f) * float(d + 1) + 0.01f * float(t));
        }
    }
    return features;
}

// Registers the synthetic models around each test and builds embedders from bundles in a temporary
// folder.
class CampPlusTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::BuiltInModel preprocessor;
        // The lambda copies the shared pointer, not the Pair, so a change made through the
        // fixture's pointer takes effect on the next run, even after the models are loaded.
        preprocessor.functions["main"].run = [pair = pair](const platform::FeatureProvider& inputs, platform::ModelState*) {
            const auto waveform = inputs.requiredFeature("waveform");
            EXPECT_EQ(waveform->shape().size(), 2u);
            platform::BuiltInModel::Outputs outputs;
            if (!pair->withFeatures) return outputs;
            auto features = preprocess(platform::readFloats(*waveform), *pair);
            // Recorded before the array is handed over, for comparison with what the network
            // receives.
            pair->featuresGiven = features->dataPointer();
            outputs["features"] = features;
            return outputs;
        };
        platform::BuiltInModel network;
        // The first values of the features, in row-major order, as a float16 [1, n] embedding.
        network.functions["main"].run = [pair = pair](const platform::FeatureProvider& inputs, platform::ModelState*) {
            const auto feats = inputs.requiredFeature("feats");
            pair->featuresSeen = feats->dataPointer();
            platform::BuiltInModel::Outputs outputs;
            if (!pair->withEmbedding) return outputs;
            const auto values = platform::readFloats(*feats);
            // Ten frames of 80 bins hold 800 values, so 192 are returned; with no frames the size
            // is 0.
            const std::size_t size = std::min(pair->embeddingSize, values.size());
            auto embedding = MultiArray::make({1, size}, MultiArrayDataType::float16);
            platform::writeFloats(*embedding, std::span(values).first(size));
            outputs["embedding"] = embedding;
            return outputs;
        };
        platform::registerBuiltInModel("test-campplus-preprocessor", std::move(preprocessor));
        platform::registerBuiltInModel("test-campplus", std::move(network));
    }
    void TearDown() override {
        platform::unregisterBuiltInModel("test-campplus-preprocessor");
        platform::unregisterBuiltInModel("test-campplus");
    }
    // The bundles carry the names the models were registered under in SetUp, so both strings must
    // match there.
    void writeBundles(const fs::path& at) const {
        platform::writeBuiltInModelBundle(at / "CamPlusPreprocessor_v2.mlmodelc", "test-campplus-preprocessor");
        platform::writeBuiltInModelBundle(at / "CamPlusPlus_v2.mlmodelc", "test-campplus");
    }
    CampPlusEmbedder embedder() {
        writeBundles(folder.path());
        return CampPlusEmbedder(CampPlusModels::load(folder.path()));
    }

    // Tests must assign to the Pair it points to and not replace the pointer, or the registered
    // models would go on using the old one.
    std::shared_ptr<Pair> pair = std::make_shared<Pair>();
    testsupport::TemporaryFolder folder;
};

// A repeatable signal within -0.6 to 0.6. The remainder of i * i makes the phase jump about, so
// frames differ from one another and their mean is not trivial.
std::vector<float> utterance(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.6f * float(std::sin(0.013 * double(i * i % 7919)));
    return samples;
}

// The same steps in numpy: features, per-bin mean over frames (summed in float64),
// subtraction in float32, float16 embedding, normalisation.
std::vector<float> numpyEmbedding(const std::vector<float>& samples, std::size_t size) {
    std::ostringstream input;
    // Nine significant digits are enough for a float32 to survive the trip through text unchanged.
    input.precision(9);
    for (const float sample : samples) input << sample << "\n";
    const std::string oracle = R"(
import sys
import numpy as np
s = np.array(sys.stdin.read().split(), dtype=np.float32)
size = int(sys.argv[1])
x = s * np.float32(32768.0)
T = len(x) // 160
t = np.arange(T)[:, None]
d = np.arange(80)[None, :]
f = (x[160 * t + d] / np.float32(32768.0)) * (d + 1).astype(np.float32) + np.float32(0.01) * t.astype(np.float32)
f = f.astype(np.float32)
mean = (f.astype(np.float64).sum(axis=0) / T).astype(np.float32)
f = (f - mean).astype(np.float32)
e = f.reshape(-1)[:size].astype(np.float16).astype(np.float32)
e = e / max(np.sqrt(np.sum(e.astype(np.float64) ** 2)), 1e-9)
print(" ".join(repr(float(v)) for v in e))
)";
    const auto result =
        testsupport::runCommand({testsupport::systemPython(), "-c", oracle, std::to_string(size)}, input.str());
    // A failed script does not stop the function; the caller's size check then ends the test if
    // values are lacking.
    EXPECT_EQ(result.status, 0) << result.error;
    std::vector<float> values;
    std::istringstream output(result.output);
    for (double value; output >> value;) values.push_back(float(value));
    return values;
}

// One second of samples gives 100 frames. The 192 values compared are frames 0 and 1 in full and
// the first 32 bins of frame 2, so an error in the order of the strides shows up as well as one in
// the mean.
TEST_F(CampPlusTest, TheUtteranceMeanIsSubtractedThroughTheFeatureStridesAsNumpyDoes) {
    auto camPlus = embedder();
    const auto samples = utterance(16000);
    const auto embedding = camPlus.embed(samples);
    const auto expected = numpyEmbedding(samples, 192);
    ASSERT_EQ(embedding.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(embedding[i], expected[i], 2e-6) << i;
    // The network ran on the preprocessor's own array, changed in place.
    EXPECT_EQ(pair->featuresSeen, pair->featuresGiven);
    // cosine does not divide by the lengths of its arguments, so a result of 1 here also shows
    // that the embedding has unit length.
    EXPECT_NEAR(CampPlusEmbedder::cosine(embedding, embedding), 1.0f, 1e-6f);
    // Without this check, two null addresses would pass the comparison above.
    EXPECT_FALSE(pair->featuresGiven == nullptr);
}

TEST_F(CampPlusTest, AFileIsConvertedToSixteenKilohertzMonoFirst) {
    auto camPlus = embedder();
    const auto samples = utterance(8000);
    const fs::path wav = folder / "clip.wav";
    testsupport::writeFile(wav, AudioWAV::data(samples, 16000, false));
    std::vector<float> quantised(samples.size());
    // Repeats the 16-bit round trip of the file, which scales by 32767 when writing and by 32768
    // when reading: 0.6 becomes 19660 and comes back as about 0.59998.
    for (std::size_t i = 0; i < samples.size(); ++i) quantised[i] = float(std::lround(samples[i] * 32767.0)) / 32768.0f;
    const auto fromFile = camPlus.embed(wav);
    const auto fromSamples = camPlus.embed(quantised);
    ASSERT_EQ(fromFile.size(), 192u);
    for (std::size_t i = 0; i < fromFile.size(); ++i) EXPECT_NEAR(fromFile[i], fromSamples[i], 1e-3) << i;
}

TEST_F(CampPlusTest, UnusableOutputsFailWithTheirMessages) {
    auto camPlus = embedder();
    struct Case {
        std::string name;
        std::function<void(Pair&)> setUp;
        std::string description;
    };
    // The sizes in the messages follow from the 1600 samples used below: 10 frames of 80 bins.
    const std::vector<Case> cases = {
        {"no features", [](Pair& p) { p.withFeatures = false; },
         "ASR processing failed: CAM++ preprocessor produced no `features`"},
        {"float16 features", [](Pair& p) { p.featureType = MultiArrayDataType::float16; },
         "ASR processing failed: CAM++ preprocessor features: expected float32 [1, T, 80], got float16 [1, 10, 80]"},
        {"rank two", [](Pair& p) { p.rankTwo = true; },
         "ASR processing failed: CAM++ preprocessor features: expected float32 [1, T, 80], got float32 [10, 80]"},
        {"no embedding", [](Pair& p) { p.withEmbedding = false; },
         "ASR processing failed: CAM++ produced no `embedding`"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        {
            *pair = Pair{};
            // The Pair has just been reset, so the switch set by the previous case is off again
            // and one fault is tested at a time.
            test.setUp(*pair);
        }
        try {
            camPlus.embed(utterance(1600));
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), test.description);
        }
    }
}

// The refusal message names 80 bins, yet 40 are accepted: 10 frames of 40 bins give 400 values,
// still enough for an embedding of 192.
TEST_F(CampPlusTest, OnlyTypeAndRankOfTheFeaturesAreChecked) {
    auto camPlus = embedder();
    pair->bins = 40;
    const auto narrow = camPlus.embed(utterance(1600));
    EXPECT_EQ(narrow.size(), 192u);
    float sum = 0;
    for (const float value : narrow) sum += value * value;
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
    // No frame: the features pass unchanged and the empty embedding stays empty.
    EXPECT_TRUE(camPlus.embed(utterance(100)).empty());
}

TEST_F(CampPlusTest, ModelsLoadFromBundlesOrPackagesWithTheirComputeUnits) {
    writeBundles(folder.path());
    const auto models = CampPlusModels::load(folder.path());
    EXPECT_EQ(models.preprocessor.configuration().computeUnits, platform::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.model.configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);

    const fs::path packages = folder / "packages";
    platform::writeBuiltInModelPackage(packages / "CamPlusPreprocessor_v2.mlpackage", "test-campplus-preprocessor");
    platform::writeBuiltInModelPackage(packages / "CamPlusPlus_v2.mlpackage", "test-campplus");
    // Packages do not count as present models, although load accepts them and compiles them
    // itself.
    EXPECT_FALSE(CampPlusModels::modelsExist(packages));
    CampPlusEmbedder compiled(CampPlusModels::load(packages));
    EXPECT_EQ(compiled.embed(utterance(1600)).size(), 192u);
    EXPECT_FALSE(fs::exists(packages / "CamPlusPlus_v2.mlmodelc"));  // the compiled copy is not kept

    // With the network present and the preprocessor absent, the error has to name the one that is
    // missing.
    const fs::path partial = folder / "partial";
    platform::writeBuiltInModelBundle(partial / "CamPlusPlus_v2.mlmodelc", "test-campplus");
    try {
        CampPlusModels::load(partial);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: CAM++ model not found: CamPlusPreprocessor_v2");
    }
}

// The result is the plain dot product over the shorter length: 1 * 4 + 2 * 5 + 3 * 6 = 32, with 7
// and 8 ignored. These small whole numbers are exact in float, so equality can be tested. An empty
// list leaves an empty sum, 0.
TEST(CampPlusCosineTest, UsesTheIndicesBothListsHave) {
    const std::vector<float> three = {1, 2, 3};
    const std::vector<float> five = {4, 5, 6, 7, 8};
    EXPECT_EQ(CampPlusEmbedder::cosine(three, five), 32.0f);
    EXPECT_EQ(CampPlusEmbedder::cosine(five, three), 32.0f);
    EXPECT_EQ(CampPlusEmbedder::cosine({}, five), 0.0f);
}

// The base fixture is set up first and torn down last, because the steps between use its hub
// folders.
class CampPlusDownloadTest : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        // Returning no outputs is enough here, since these tests load the models but do not embed
        // with them.
        platform::BuiltInModel idle;
        idle.functions["main"].run = [](const platform::FeatureProvider&, platform::ModelState*) {
            return platform::BuiltInModel::Outputs{};
        };
        platform::registerBuiltInModel("test-campplus-preprocessor", idle);
        platform::registerBuiltInModel("test-campplus", idle);
        platform::writeBuiltInModelBundle(repository(Repo::campPlus) / "CamPlusPreprocessor_v2.mlmodelc",
                                          "test-campplus-preprocessor");
        platform::writeBuiltInModelBundle(repository(Repo::campPlus) / "CamPlusPlus_v2.mlmodelc", "test-campplus");
    }
    void TearDown() override {
        platform::unregisterBuiltInModel("test-campplus-preprocessor");
        platform::unregisterBuiltInModel("test-campplus");
        HubFixture::TearDown();
    }
    fs::path download(bool force) { return CampPlusModels::download(force, {}, context(), environment); }

    // Declared before environment and campPlus, whose initialisers read it; members are
    // initialised in the order of declaration.
    const fs::path data = folder / "data";
    // Both lookups lead into the temporary folder, so the test stays out of the user's real data
    // directory. Variables other than XDG_DATA_HOME read as unset.
    const platform::FolderEnvironment environment{
        .variable = [data = data](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return data.string();
            return std::nullopt;
        },
        .home = [data = data] { return data; },
    };
    const fs::path campPlus = data / "Sonavel" / "Models" / "campplus";
};

TEST_F(CampPlusDownloadTest, PresentModelsAreUsedWithoutTheNetworkUnlessForced) {
    EXPECT_EQ(download(false), campPlus);
    EXPECT_TRUE(wasLogged("Downloading CAM++ models from HuggingFace..."));
    EXPECT_TRUE(CampPlusModels::modelsExist(campPlus));
    EXPECT_FALSE(fileRequests().empty());

    // Emptying the request log makes the check below count the second call alone.
    hub->clearLog();
    EXPECT_EQ(download(false), campPlus);
    EXPECT_TRUE(wasLogged("CAM++ models already present at: " + campPlus.string()));
    EXPECT_TRUE(hub->requests().empty());

    fs::remove_all(campPlus / "CamPlusPlus_v2.mlmodelc");  // one of two is not enough
    download(false);
    EXPECT_TRUE(CampPlusModels::modelsExist(campPlus));

    hub->clearLog();
    // A file that the hub does not have shows whether a forced download replaces the folder or
    // merely writes over it.
    testsupport::writeFile(campPlus / "stale.bin", "old");
    download(true);
    EXPECT_FALSE(fileRequests().empty());
    EXPECT_FALSE(fs::exists(campPlus / "stale.bin"));
    EXPECT_TRUE(CampPlusModels::modelsExist(campPlus));
    const auto models = CampPlusModels::downloadAndLoad({}, context(), environment);
    EXPECT_EQ(models.model.bundle(), campPlus / "CamPlusPlus_v2.mlmodelc");
}

// A forced download must not give up the old models before the new ones are complete. Both a hub
// without one of the models and offline mode make it throw, and the folder must remain usable
// after each.
TEST_F(CampPlusDownloadTest, AFailedForcedDownloadKeepsTheWorkingModels) {
    download(false);
    fs::remove_all(repository(Repo::campPlus) / "CamPlusPlus_v2.mlmodelc");  // the hub lost a model
    EXPECT_ANY_THROW(download(true));
    EXPECT_TRUE(CampPlusModels::modelsExist(campPlus));
    EXPECT_NO_THROW(CampPlusModels::load(campPlus));

    ModelHub::setOfflineMode(true);
    EXPECT_ANY_THROW(download(true));
    EXPECT_TRUE(CampPlusModels::modelsExist(campPlus));
}

}  // namespace
}  // namespace sonavel
