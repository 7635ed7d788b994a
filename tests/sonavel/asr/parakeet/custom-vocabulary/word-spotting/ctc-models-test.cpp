/*
 * Covers getting the CTC mel and encoder models with their vocabulary onto disk and into memory.
 * The fixture serves a synthetic repository, and the tests count file requests to tell a download
 * from a cache hit. They check that a forced download replaces the folder whole or leaves it
 * alone, and that vocabulary terms get their CTC token ids. The remaining tests need no hub: they
 * read vocabulary files, look for or load model folders directly, and check variant names and
 * progress scaling.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-models.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "ctc-test-models.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-tokenizer.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/asr/parakeet/tdt/asr-models-error.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
constexpr auto variant = CtcModelVariant::ctc110m;

class CtcModelsTest : public testing::HubFixture {
protected:
    // The last part must be the variant's own folder name, because loading and downloading refuse
    // a folder called anything else.
    fs::path cache() const { return models / "parakeet-ctc-110m-coreml"; }
};

TEST_F(CtcModelsTest, LoadFetchesThePairAndReportsProgressInTwoHalves) {
    testing::writeSyntheticCtcFolder(repository(Repo::parakeetCtc110m));
    // Guards the list in case progress is reported from another thread.
    std::mutex lock;
    std::vector<double> fractions;
    auto loaded = CtcModels::load(
        cache(), variant,
        [&](const DownloadProgress& progress) {
            std::lock_guard guard(lock);
            fractions.push_back(progress.fractionCompleted);
        },
        context());
    EXPECT_EQ(loaded.directory, cache());
    EXPECT_EQ(loaded.variant, variant);
    // Ids 0 to 6 are tokens; the blank has no entry in the vocabulary file.
    EXPECT_EQ(loaded.vocabulary.size(), 7u);
    EXPECT_EQ(loaded.vocabulary.at(6), "\u2581t6");
    EXPECT_EQ(loaded.configuration.computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(loaded.configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(CtcModels::modelsExist(cache()));
    ASSERT_FALSE(fractions.empty());
    // Each of the two models gets half of the range, so a fraction of at least 0.5 shows that the
    // second half was reported.
    EXPECT_TRUE(std::any_of(fractions.begin(), fractions.end(), [](double f) { return f >= 0.5; }));
    for (double fraction : fractions) {
        EXPECT_GE(fraction, 0.0);
        EXPECT_LE(fraction, 1.0);
    }
    // Loaded again from the cache without a file request.
    hub->clearLog();
    CtcModels::downloadAndLoad(cache(), variant, {}, context());
    EXPECT_TRUE(fileRequests().empty());
}

TEST_F(CtcModelsTest, AFolderOfAnotherNameIsRefusedBeforeAnythingIsFetched) {
    testing::writeSyntheticCtcFolder(repository(Repo::parakeetCtc110m));
    try {
        CtcModels::load(models / "elsewhere", variant, {}, context());
        ADD_FAILURE();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::loadingFailed);
        EXPECT_EQ(error.description(), "Failed to load ASR models: CTC model folder " + (models / "elsewhere").string() +
                                           " is not named parakeet-ctc-110m-coreml");
    }
    // The repository is ready to serve, so a missing cache folder shows that the refusal came
    // before any fetch into it.
    EXPECT_FALSE(fs::exists(cache()));
    // Forcing the download does not get round the name check.
    EXPECT_THROW(CtcModels::download(models / "elsewhere", variant, true, {}, context()), AsrModelsError);
    EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(CtcModelsTest, DownloadSkipsACompleteFolderAndAForcedOneReplacesItWhole) {
    testing::writeSyntheticCtcFolder(repository(Repo::parakeetCtc110m));
    EXPECT_EQ(CtcModels::download(cache(), variant, false, {}, context()), cache());
    EXPECT_TRUE(CtcModels::modelsExist(cache()));
    // From here the folder is complete, so an unforced download must return without asking for a
    // file.
    hub->clearLog();
    CtcModels::download(cache(), variant, false, {}, context());
    EXPECT_TRUE(fileRequests().empty());

    // The served vocabulary now differs from the cached one, which makes it visible whether the
    // forced download really fetched it again.
    serve(Repo::parakeetCtc110m, "vocab.json", R"({"0": "new"})");
    CtcModels::download(cache(), variant, true, {}, context());
    EXPECT_EQ(testsupport::readFile(cache() / "vocab.json"), R"({"0": "new"})");

    // A forced download that cannot complete leaves the cache in use as it was.
    fs::remove_all(repository(Repo::parakeetCtc110m) / "AudioEncoder.mlmodelc");
    serve(Repo::parakeetCtc110m, "vocab.json", R"({"0": "newer"})");
    EXPECT_ANY_THROW(CtcModels::download(cache(), variant, true, {}, context()));
    EXPECT_EQ(testsupport::readFile(cache() / "vocab.json"), R"({"0": "new"})");
    EXPECT_TRUE(CtcModels::modelsExist(cache()));
}

TEST_F(CtcModelsTest, VocabularyFilesGetTheirTermsCtcTokens) {
    const fs::path data = folder / "data";
    // Points the default cache location into the test's folder, so the user's own data folder is
    // not touched.
    testsupport::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", data.string());
    testing::writeSyntheticCtcFolder(repository(Repo::parakeetCtc110m));
    // A tiny tokenizer that can be followed by hand: "Ab" is lowercased and gets the leading word
    // mark, the one merge joins mark and "a" into id 1, and "b" is id 4, giving [1, 4]. "A" gives
    // [1].
    serve(Repo::parakeetCtc110m, "tokenizer.json",
          R"({"model": {"type": "BPE", "vocab": {"\u2581a": 1, "\u2581": 2, "a": 3, "b": 4}, "merges": ["\u2581 a"]}})");
    testsupport::writeFile(folder / "terms.json",
                           R"({"minTermLength": 1, "terms": [{"text": "Ab", "tokenIds": [9], "weight": 2, "aliases": ["abb"]},
                                                             {"text": "A"}]})");
    auto loaded = CustomVocabularyContext::loadWithCtcTokens(folder / "terms.json", variant, context());
    EXPECT_EQ(loaded.models.directory, data / "Sonavel/Models/parakeet-ctc-110m-coreml");
    // The expected "Ab" keeps its weight and alias but has no plain token ids, although the file
    // gives [9]; the tokenizer's ids stand in the fifth place.
    std::vector<CustomVocabularyTerm> expected = {
        CustomVocabularyTerm("Ab", 2.0f, std::vector<std::string>{"abb"}, std::nullopt, std::vector<int>{1, 4}),
        CustomVocabularyTerm("A", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{1}),
    };
    EXPECT_EQ(loaded.vocab.terms, expected);
    EXPECT_EQ(loaded.vocab.minTermLength, 1);
    // Both the served and the cached tokenizer are removed, so it can neither be read from the
    // cache nor fetched again.
    fs::remove(repository(Repo::parakeetCtc110m) / "tokenizer.json");
    fs::remove(data / "Sonavel/Models/parakeet-ctc-110m-coreml/tokenizer.json");
    EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens(folder / "terms.json", variant, context()),
                 CtcTokenizer::Error);
}

TEST(CtcVocabularyTest, ReadsDecimalKeysAndRefusesTablesWithoutTokens) {
    testsupport::TemporaryFolder folder;
    // Rewrites the same file for each table and reads it back through the folder, as the loader
    // takes a folder and not a file.
    auto read = [&](std::string_view json) {
        testsupport::writeFile(folder / "vocab.json", json);
        return CtcModels::loadVocabulary(folder.path());
    };
    // Keys may carry a sign, so "-3" and "+4" become −3 and 4. Keys that are not numbers, are
    // empty or are too large for an id are left out without an error.
    EXPECT_EQ(read(R"({"0": "a", "x": "b", "": "c", "-3": "d", "+4": "e", "99999999999999999999": "f"})"),
              (TokenIdMap{{0, "a"}, {-3, "d"}, {4, "e"}}));
    // All five parse as JSON, but none pairs a numeric key with a text value, so each counts as a
    // table without tokens.
    for (const char* empty : {"[]", "{}", R"({"0": 1})", R"({"x": "a"})", R"("text")"}) {
        SCOPED_TRACE(empty);
        try {
            read(empty);
            ADD_FAILURE();
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.errorCase(), AsrModelsError::Case::loadingFailed);
            EXPECT_EQ(error.description(),
                      "Failed to load ASR models: CTC vocabulary at " + (folder / "vocab.json").string() + " holds no tokens");
        }
    }
    // JSON that is cut short surfaces as the parser's own error, not as a model error.
    EXPECT_THROW(read("{\"0\": "), platform::JsonError);
    fs::remove(folder / "vocab.json");
    try {
        CtcModels::loadVocabulary(folder.path());
        ADD_FAILURE();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.description(), "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string());
    }
}

TEST(CtcModelsPresenceTest, NamesAloneCountAndVocabularyIsNeeded) {
    testsupport::TemporaryFolder folder;
    EXPECT_FALSE(CtcModels::modelsExist(folder.path()));
    // One model is an empty folder and the other an empty file, and both count: the check asks
    // only whether the names exist.
    fs::create_directory(folder / "MelSpectrogram.mlmodelc");
    testsupport::writeFile(folder / "AudioEncoder.mlmodelc", "");
    EXPECT_FALSE(CtcModels::modelsExist(folder.path()));
    testsupport::writeFile(folder / "vocab.json", "");
    EXPECT_TRUE(CtcModels::modelsExist(folder.path()));
    fs::remove(folder / "AudioEncoder.mlmodelc");
    EXPECT_FALSE(CtcModels::modelsExist(folder.path()));
}

TEST(CtcModelsDirectLoadTest, AMissingBundleIsNamedBeforeTheNextIsLookedAt) {
    testsupport::TemporaryFolder folder;
    testing::writeSyntheticCtcFolder(folder.path());
    // The temporary folder does not have the variant's name, yet this load accepts it; the name
    // rule applies to `load` and `download`.
    auto loaded = CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc06b);
    EXPECT_EQ(loaded.directory, folder.path());
    EXPECT_EQ(loaded.variant, CtcModelVariant::ctc06b);
    // Both bundles are removed, so the error shows which is looked for first: the mel model.
    fs::remove_all(folder / "AudioEncoder.mlmodelc");
    fs::remove_all(folder / "MelSpectrogram.mlmodelc");
    try {
        CtcModels::loadDirect(folder.path(), variant);
        ADD_FAILURE();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.description(),
                  "ASR model 'MelSpectrogram' not found at: " + (folder / "MelSpectrogram.mlmodelc").string());
    }
}

TEST(CtcModelVariantTest, NamesFoldersAndDefaultLocation) {
    struct Case {
        CtcModelVariant variant;
        const char* raw;
        const char* display;
        const char* folder;
    };
    const Case cases[] = {{CtcModelVariant::ctc110m, "ctc110m", "Parakeet CTC 110M (hybrid)", "parakeet-ctc-110m-coreml"},
                          {CtcModelVariant::ctc06b, "ctc06b", "Parakeet CTC 0.6B (pure)", "parakeet-ctc-0.6b-coreml"}};
    platform::FolderEnvironment environment{
        [](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return "/data";
            return std::nullopt;
        },
        [] { return fs::path("/home/someone"); }};
    for (const Case& c : cases) {
        EXPECT_EQ(rawValue(c.variant), c.raw);
        EXPECT_EQ(ctcModelVariant(c.raw), c.variant);
        EXPECT_EQ(displayName(c.variant), c.display);
        EXPECT_EQ(CtcModels::defaultCacheDirectory(c.variant, environment), fs::path("/data/Sonavel/Models") / c.folder);
    }
    // Names are matched with their case.
    EXPECT_EQ(ctcModelVariant("CTC110M"), std::nullopt);
    EXPECT_EQ(CtcModels::melSpectrogramConfiguration().computeUnits, platform::ComputeUnits::cpuOnly);
}

TEST(CtcScaledProgressTest, StepsShareTheRangeAndOnlyTheLastKeepsUnnamedCompiling) {
    std::vector<DownloadProgress> seen;
    DownloadProgressHandler record = [&](const DownloadProgress& progress) { seen.push_back(progress); };
    // An empty handler stays empty instead of being wrapped, so it can still be tested for.
    EXPECT_FALSE(CtcModels::scaledProgressHandler({}, 0, 2));
    // Step i of n maps a fraction f to (i + f) / n: 0.6 in the first of two steps becomes 0.3, and
    // 0.5 in the second becomes 0.75.
    auto first = CtcModels::scaledProgressHandler(record, 0, 2);
    auto second = CtcModels::scaledProgressHandler(record, 1, 2);
    first({1.0, DownloadPhase::downloading(1, 1)});
    // Compiling without a model name is dropped in any step but the last, so the five calls leave
    // four records. The same report from the second step gets through.
    first({0.5, DownloadPhase::compiling("")});
    first({0.6, DownloadPhase::compiling("MelSpectrogram")});
    second({0.0, DownloadPhase::listing()});
    second({0.5, DownloadPhase::compiling("")});
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], (DownloadProgress{0.5, DownloadPhase::downloading(1, 1)}));
    EXPECT_EQ(seen[1], (DownloadProgress{0.3, DownloadPhase::compiling("MelSpectrogram")}));
    EXPECT_EQ(seen[2], (DownloadProgress{0.5, DownloadPhase::listing()}));
    EXPECT_EQ(seen[3], (DownloadProgress{0.75, DownloadPhase::compiling("")}));
}

}  // namespace
}  // namespace sonavel
