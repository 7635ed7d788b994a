/*
 * Checks how Canary model sets are found, loaded and fetched for each precision. The first two
 * tests fill a temporary folder with scripted models and ask whether a set is complete, which
 * processors it loads on and what error an empty folder gives. The download tests share a fixture
 * with a test hub, where the text inside a served file tells a fetched copy from a scripted one.
 */
#include "sonavel/asr/canary/canary-models.hpp"

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "canary-test-models.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using P = CanaryPrecision;

TEST(CanaryModelsTest, AFolderIsCompleteForAPrecisionWhenItsFilesAreThere) {
    testsupport::TemporaryFolder folder;
    testing::writeScriptedCanaryFolder(folder.path(), P::fp16);
    EXPECT_TRUE(CanaryModels::modelsExist(folder.path(), P::fp16));
    // Preprocessor, Projection and vocab.json have the same names in every precision, so the
    // missing Int8 or Int4 encoder and decoder are what make these two sets incomplete.
    EXPECT_FALSE(CanaryModels::modelsExist(folder.path(), P::int8));
    EXPECT_FALSE(CanaryModels::modelsExist(folder.path(), P::int4));
    // The vocabulary counts towards completeness just as the model bundles do.
    fs::remove(folder / "vocab.json");
    EXPECT_FALSE(CanaryModels::modelsExist(folder.path(), P::fp16));
}

TEST(CanaryModelsTest, LoadsThePrecisionsModelsOnTheirProcessors) {
    testsupport::TemporaryFolder folder;
    testing::writeScriptedCanaryFolder(folder.path(), P::int8);
    // A package without its compiled bundle is compiled for the load.
    fs::remove_all(folder / "Projection.mlmodelc");
    // The package is written under this registered name. An empty main function is enough, because
    // the test loads the projection but makes no prediction with it.
    platform::registerBuiltInModel("canary-models-test-projection", platform::BuiltInModel{{{"main", {}}}});
    platform::writeBuiltInModelPackage(folder / "Projection.mlpackage", "canary-models-test-projection");
    const auto models = CanaryModels::load(folder.path(), P::int8);
    using U = platform::ComputeUnits;
    EXPECT_EQ(models.preprocessor.configuration().computeUnits, U::cpuOnly);
    EXPECT_EQ(models.encoder.configuration().computeUnits, U::cpuOnly);
    EXPECT_EQ(models.decoder.configuration().computeUnits, U::cpuOnly);
    EXPECT_EQ(models.projection.configuration().computeUnits, U::cpuAndNeuralEngine);
    EXPECT_EQ(models.encoder.bundle().filename(), "EncoderInt8.mlmodelc");
    EXPECT_FALSE(fs::exists(folder / "Projection.mlmodelc"));  // not kept
    EXPECT_EQ(*models.tokenizer->piece(42), "\u2581w42");
    // Other precisions may use the neural engine.
    testing::writeScriptedCanaryFolder(folder.path(), P::int4);
    // Writing the int4 set also put Projection.mlmodelc back, so this load finds a compiled bundle
    // for each of its models.
    EXPECT_EQ(CanaryModels::load(folder.path(), P::int4).decoder.configuration().computeUnits, U::cpuAndNeuralEngine);

    testsupport::TemporaryFolder empty;
    try {
        CanaryModels::load(empty.path(), P::fp16);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        // Every model is missing here, and the error names the preprocessor.
        EXPECT_EQ(error.description(), "ASR processing failed: Canary model not found: Preprocessor");
    }
}

class CanaryDownloadTest : public testing::HubFixture {
protected:
    // The hub holds every precision's names, each file saying where it came from.
    void serveAll(std::string_view content) {
        // Names shared between precisions are served again on each pass, with the same content, so
        // the repeats change nothing.
        for (const auto precision : allCanaryPrecisions()) {
            for (const auto& name : ModelNames::Canary::requiredModels(precision)) {
                // The vocabulary is a plain file, while the other names are bundle folders, each
                // stood for by a single coremldata.bin inside it.
                serve(Repo::canary1bV2, name == "vocab.json" ? name : name + "/coremldata.bin", content);
            }
        }
    }
    // Gives the content of a bundle's coremldata.bin, which equals the text passed to serveAll if
    // the bundle came from the hub.
    static std::string marker(const fs::path& folder, const std::string& name) {
        return testsupport::readFile(folder / name / "coremldata.bin");
    }
    fs::path canary() const { return CanaryModels::folder(models); }
};

TEST_F(CanaryDownloadTest, OnlyMissingFilesAreFetched) {
    testing::writeScriptedCanaryFolder(canary(), P::fp16);
    // Nothing has been served yet, so this call can succeed only from the files already in the
    // folder.
    EXPECT_EQ(CanaryModels::download(P::fp16, false, {}, models, context()), canary());
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(wasLogged("Canary models already present at: " + canary().string()));

    serveAll("hub");
    CanaryModels::download(P::int8, false, {}, models, context());
    EXPECT_TRUE(CanaryModels::modelsExist(canary(), P::int8));
    EXPECT_TRUE(wasLogged("Downloading Canary models (int8) from HuggingFace..."));
    EXPECT_TRUE(wasLogged("Successfully downloaded Canary models"));
    EXPECT_EQ(marker(canary(), "EncoderInt8.mlmodelc"), "hub");
    EXPECT_NE(marker(canary(), "Encoder.mlmodelc"), "hub");  // the fp16 files stay as they were
}

TEST_F(CanaryDownloadTest, AForcedFetchReplacesThePrecisionsFilesOnlyOnceItSucceeded) {
    testing::writeScriptedCanaryFolder(canary(), P::fp16);
    testing::writeScriptedCanaryFolder(canary(), P::int8);
    const auto before = marker(canary(), "Encoder.mlmodelc");

    // The hub lacks the fp16 decoder: the fetch fails and the cache is untouched.
    serveAll("fresh");
    // Taking one needed bundle out of the served repository makes the fetch fail although the
    // other files are available.
    fs::remove_all(repository(Repo::canary1bV2) / "Decoder.mlmodelc");
    EXPECT_ANY_THROW(CanaryModels::download(P::fp16, true, {}, models, context()));
    EXPECT_EQ(marker(canary(), "Encoder.mlmodelc"), before);
    EXPECT_TRUE(CanaryModels::modelsExist(canary(), P::fp16));
    EXPECT_TRUE(CanaryModels::modelsExist(canary(), P::int8));
    // A staging folder left behind by the failed fetch would show up here as an entry that is
    // neither the Canary folder nor a lock file.
    for (const auto& entry : fs::directory_iterator(models)) {
        EXPECT_TRUE(entry.path() == canary() || entry.path().extension() == ".lock") << entry.path();  // no staging left
    }

    serve(Repo::canary1bV2, "Decoder.mlmodelc/coremldata.bin", "fresh");
    CanaryModels::download(P::fp16, true, {}, models, context());
    EXPECT_EQ(marker(canary(), "Encoder.mlmodelc"), "fresh");
    EXPECT_EQ(marker(canary(), "Decoder.mlmodelc"), "fresh");
    EXPECT_EQ(testsupport::readFile(canary() / "vocab.json"), "fresh");
    EXPECT_NE(marker(canary(), "EncoderInt8.mlmodelc"), "fresh");  // another precision's files stay
    // The shared vocab.json now holds the bare text "fresh", which is not JSON, so the
    // completeness check passes on the presence of files and not on their content.
    EXPECT_TRUE(CanaryModels::modelsExist(canary(), P::int8));

    // A forced fetch into a missing folder goes straight to the hub.
    fs::remove_all(canary());
    CanaryModels::download(P::int4, true, {}, models, context());
    EXPECT_TRUE(CanaryModels::modelsExist(canary(), P::int4));
}

}  // namespace
}  // namespace sonavel
