/*
 * Takes one small package through compiling, installing, loading and discarding, and checks along
 * the way which entries are left where. The fixture points TMPDIR into the test's own folder, so
 * the output of compileModel lands in a place the tests can list, and registers an identity model
 * under the name the package holds. Installing moves a compiled bundle from there to its place
 * beside the package, and runs shows that a loaded one really predicts.
 */
#include "platform/ml/model-compiler.hpp"

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Gives the names directly inside folder, without descending, so a whole bundle counts as one
// name; the set makes comparisons independent of the order the directory is read in.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class ModelCompilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        BuiltInModel model;
        model.functions["main"] = {.run = [](const FeatureProvider& inputs, ModelState*) {
            return BuiltInModel::Outputs{{"y", inputs.requiredFeature("x")}};
        }};
        registerBuiltInModel("compiled-identity", std::move(model));
        fs::create_directories(temporary);
        writeBuiltInModelPackage(package, "compiled-identity");
    }
    void TearDown() override { unregisterBuiltInModel("compiled-identity"); }

    // Compares the pointers, not the elements: the identity model hands back the array it was
    // given, so y must be the very x.
    static void runs(const Model& model) {
        auto x = MultiArray::make({1}, MultiArrayDataType::float32);
        EXPECT_EQ(model.prediction(DictionaryFeatureProvider({{"x", x}})).featureValue("y"), x);
    }

    // The order of these members matters: the paths are built from folder, and TMPDIR takes its
    // value from temporary, so both must be initialised first.
    testsupport::TemporaryFolder folder;
    const fs::path temporary = folder / "tmp";
    testsupport::ScopedEnvironmentVariable tmpdir{"TMPDIR", temporary.string()};
    const fs::path package = folder / "models" / "Encoder.mlpackage";
    const fs::path installed = folder / "models" / "Encoder.mlmodelc";
};

TEST_F(ModelCompilerTest, ACompiledPackageIsInstalledBesideItInOneStep) {
    EXPECT_THROW(Model::load(package), ModelError);  // a package is no bundle
    const fs::path compiled = compileModel(package);
    EXPECT_EQ(compiled.filename(), "Encoder.mlmodelc");
    // The bundle sits one level down, in a folder of its own under TMPDIR, and that folder is open
    // to its owner alone.
    EXPECT_EQ(compiled.parent_path().parent_path(), temporary);
    EXPECT_EQ(fs::status(compiled.parent_path()).permissions(), fs::perms::owner_all);
    runs(Model::load(compiled));

    installCompiledModel(compiled, installed);
    EXPECT_TRUE(entries(temporary).empty());
    EXPECT_EQ(entries(folder / "models"), (std::set<std::string>{"Encoder.mlmodelc", "Encoder.mlpackage"}));
    runs(Model::load(installed));

    // Another loader compiled meanwhile: the bundle already there stays.
    testsupport::writeFile(installed / "first", "");
    // A fresh bundle has no file called first, so its presence tells the bundle that was there
    // from a new one.
    installCompiledModel(compileModel(package), installed);
    EXPECT_TRUE(fs::exists(installed / "first"));
    EXPECT_TRUE(entries(temporary).empty());

    // A leftover without its completeness marker is replaced.
    fs::remove(installed / Model::completenessMarker);
    installCompiledModel(compileModel(package), installed);
    EXPECT_FALSE(fs::exists(installed / "first"));
    runs(Model::load(installed));

    // A failed install leaves the compiled bundle where it was, usable.
    const fs::path again = compileModel(package);
    // The folder gone does not exist, so the bundle has nowhere to be moved to.
    EXPECT_THROW(installCompiledModel(again, folder / "gone" / "Encoder.mlmodelc"), fs::filesystem_error);
    runs(Model::load(again));
    discardCompiledModel(again);
    EXPECT_TRUE(entries(temporary).empty());
    EXPECT_EQ(entries(folder / "models"), (std::set<std::string>{"Encoder.mlmodelc", "Encoder.mlpackage"}));
}

TEST_F(ModelCompilerTest, LoadersCompilingOnePackageAtOnceLeaveOneCompleteBundle) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(installed);
        std::vector<std::jthread> loaders;
        std::atomic<int> loaded = 0;
        for (int i = 0; i < 3; ++i) {
            loaders.emplace_back([&] {
                installCompiledModel(compileModel(package), installed);
                runs(Model::load(installed));
                ++loaded;
            });
        }
        // Destroying a jthread joins it, so the counter is final and no loader still touches the
        // folders when they are listed.
        loaders.clear();
        EXPECT_EQ(loaded, 3);
        EXPECT_EQ(entries(folder / "models"), (std::set<std::string>{"Encoder.mlmodelc", "Encoder.mlpackage"}));
        EXPECT_TRUE(entries(temporary).empty());
    }
}

TEST_F(ModelCompilerTest, LoadingAPackageCompilesItAndKeepsNothing) {
    runs(loadModelPackage(package, {.computeUnits = ComputeUnits::cpuOnly}));
    EXPECT_TRUE(entries(temporary).empty());
    EXPECT_EQ(entries(folder / "models"), (std::set<std::string>{"Encoder.mlpackage"}));

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        ModelError::Case expected;
    };
    const Case cases[] = {
        {"no package", [](const fs::path&) {}, ModelError::Case::bundleNotFound},
        {"another runtime's package",
         [](const fs::path& at) { testsupport::writeFile(at / "Manifest.json", "{}"); },
         ModelError::Case::unsupportedBundle},
        {"a damaged manifest",
         [](const fs::path& at) { testsupport::writeFile(at / builtInModelManifest, "{\"mod"); },
         ModelError::Case::damagedBundle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path other = folder / "other" / "Other.mlpackage";
        // Clears what the case before left; the first case then finds no package at all, which is
        // what it needs.
        fs::remove_all(other.parent_path());
        if (c.expected != ModelError::Case::bundleNotFound) fs::create_directories(other);
        c.prepare(other);
        try {
            loadModelPackage(other);
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
            // The error names the package the caller passed, not a temporary path.
            EXPECT_EQ(error.subject(), other.string());
        }
        EXPECT_TRUE(entries(temporary).empty());
    }
}

}  // namespace
}  // namespace platform
