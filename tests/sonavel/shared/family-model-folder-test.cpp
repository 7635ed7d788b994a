/*
 * Exercises reading a model family from a folder: parsing vocab.json, loading a named model, and
 * deciding whether the required files are there. The vocabulary test writes small JSON texts into
 * temporary folders. The model tests register a built-in model under a fixed name and write
 * packages or bundles that refer to that name, so it has to be registered before loading and
 * unregistered afterwards.
 */
#include "sonavel/shared/family-model-folder.hpp"

#include <map>

#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// An array gives each piece its position as id. An object is read from id to piece, with an
// optional sign on the key: "+4" becomes 4, "-2" stays negative, and "x" is skipped without
// failing the rest. The reverse form, piece to number, is refused because its values are not
// strings.
TEST(FamilyModelFolderTest, VocabularyIsAnArrayOfPiecesOrAnObjectKeyedByDecimalIds) {
    struct Case {
        const char* name;
        const char* json;
        std::map<std::int64_t, std::string> pieces;  // empty with refused
        bool refused = false;
    };
    const std::vector<Case> cases = {
        {"array: ids are positions", R"(["<blank>", "<s>", "</s>", "\u2581ok"])",
         {{0, "<blank>"}, {1, "<s>"}, {2, "</s>"}, {3, "\u2581ok"}}},
        {"object: keys that are no integer are skipped", R"({"3": "a", "x": "b", "+4": "c"})", {{3, "a"}, {4, "c"}}},
        {"object: signed keys", R"({"0": "a", "+1": "b", "-2": "c"})", {{0, "a"}, {1, "b"}, {-2, "c"}}},
        {"empty array", "[]", {}},
        {"piece to number", R"({"a": 0, "b": 1})", {}, true},
        {"array holding a number", R"(["a", 1])", {}, true},
        {"top-level string", R"("a")", {}, true},
        {"malformed JSON", R"(["a", )", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder folder;
        testsupport::writeFile(folder / "vocab.json", c.json);
        if (c.refused) {
            try {
                FamilyModelFolder::loadVocabulary(folder.path());
                ADD_FAILURE() << "accepted";
            } catch (const ASRError& error) {
                // Malformed JSON and JSON of the wrong shape give the same message, so callers
                // cannot tell them apart by it.
                EXPECT_EQ(error.description(), "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
            }
            continue;
        }
        const auto vocabulary = FamilyModelFolder::loadVocabulary(folder.path());
        // Copied into an ordered map so that the comparison does not depend on the order of the
        // returned container.
        const std::map<std::int64_t, std::string> sorted(vocabulary.begin(), vocabulary.end());
        EXPECT_EQ(sorted, c.pieces);
    }
    testsupport::TemporaryFolder empty;
    // A missing file surfaces as a file read error, not as the parse error above.
    EXPECT_THROW(FamilyModelFolder::loadVocabulary(empty.path()), platform::FileReadError);
}

class FamilyModelFolderModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::BuiltInModel model;
        // The model returns no outputs, because these tests load it and do not run a prediction.
        model.functions["main"].run = [](const platform::FeatureProvider&, platform::ModelState*) {
            return platform::BuiltInModel::Outputs{};
        };
        platform::registerBuiltInModel("test-family-folder-model", std::move(model));
    }
    void TearDown() override { platform::unregisterBuiltInModel("test-family-folder-model"); }
    testsupport::TemporaryFolder folder;
};

TEST_F(FamilyModelFolderModelTest, ABundleIsLoadedBeforeAPackageWhichIsCompiledOnEveryLoad) {
    platform::ModelConfiguration configuration;
    configuration.computeUnits = platform::ComputeUnits::cpuAndNeuralEngine;
    platform::writeBuiltInModelPackage(folder / "Encoder.mlpackage", "test-family-folder-model");
    // The second pass shows that loading from a package works again without a compiled bundle
    // having been left beside it.
    for (int load = 0; load < 2; ++load) {
        const auto model = FamilyModelFolder::loadModel("Family", "Encoder", folder.path(), configuration);
        EXPECT_EQ(model.configuration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
        EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc"));  // not kept in the model folder
    }
    // Both forms now exist side by side, and the bundle path reported by the loaded model proves
    // which one was chosen.
    platform::writeBuiltInModelBundle(folder / "Encoder.mlmodelc", "test-family-folder-model");
    EXPECT_EQ(FamilyModelFolder::loadModel("Family", "Encoder", folder.path(), configuration).bundle(),
              folder / "Encoder.mlmodelc");
    try {
        FamilyModelFolder::loadModel("Family", "Decoder", folder.path(), configuration);
        ADD_FAILURE() << "loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: Family model not found: Decoder");
    }
}

// Walks one folder through its states: vocabulary missing, complete, partly downloaded, and an
// empty bundle directory.
TEST_F(FamilyModelFolderModelTest, FilesArePresentOnlyWhenEveryBundleIsCompleteAndEveryFileExists) {
    const std::set<std::string> required = {"Encoder.mlmodelc", "vocab.json"};
    platform::writeBuiltInModelBundle(folder / "Encoder.mlmodelc", "test-family-folder-model");
    EXPECT_FALSE(FamilyModelFolder::modelsExist(folder.path(), required));  // no vocabulary
    testsupport::writeFile(folder / "vocab.json", "[]");
    EXPECT_TRUE(FamilyModelFolder::modelsExist(folder.path(), required));
    fs::create_directories(folder / "Encoder.mlmodelc" / "weights");
    // A leftover .partial file makes a bundle count as incomplete, although the same bundle passed
    // just before.
    testsupport::writeFile(folder / "Encoder.mlmodelc" / "weights" / "weight.bin.partial", "half");
    EXPECT_FALSE(FamilyModelFolder::modelsExist(folder.path(), required));
    fs::remove_all(folder / "Encoder.mlmodelc");
    fs::create_directories(folder / "Encoder.mlmodelc");  // no completeness marker
    EXPECT_FALSE(FamilyModelFolder::modelsExist(folder.path(), required));
}

}  // namespace
}  // namespace sonavel
