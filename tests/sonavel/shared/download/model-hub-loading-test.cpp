// Loading from the model cache with recovery: what is downloaded before a load, and after
// a failed one whether the cache is purged and fetched again or left alone.

#include "sonavel/shared/download/model-hub-loading.hpp"

#include <gtest/gtest.h>

#include "hub-fixture.hpp"
#include "platform/concurrency/cancellation.hpp"
#include "platform/errors/domain-error.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/model-error.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::patterned;
using testsupport::readFile;

const std::string vadBundle(ModelNames::VAD::sileroVadFile);
// One set of bytes plays three parts: what the hub serves, what the backend accepts and what the
// loading body compares with. The damage written later has the same 3000 bytes in length, so a
// size check alone cannot tell it from this.
const std::string weights = patterned(3000);

// Stands for a loaded model. The tests here stop at loading, so prediction returns an empty
// feature set and the description keeps its defaults.
class Identity final : public platform::ModelFunction {
public:
    const platform::ModelDescription& description() const override { return description_; }
    platform::DictionaryFeatureProvider predict(const platform::FeatureProvider&, platform::ModelState*,
                                                const platform::PredictionOptions&) const override {
        return platform::DictionaryFeatureProvider({});
    }

private:
    platform::ModelDescription description_;
};

// Runs bundles that hold "weights.bin", and refuses to load one whose weights are not
// the published ones: a damage that only a new download cures.
class WeightsBackend final : public platform::ModelBackend {
public:
    // Has three outcomes the tests depend on: null for a bundle it does not handle, an exception
    // for one whose weights are damaged, and a function otherwise.
    std::unique_ptr<platform::ModelFunction> load(const fs::path& bundle, const platform::ModelConfiguration&) const override {
        // Must come before the read. With no weights the answer is "not mine" rather than
        // "damaged", and the last test relies on that difference to get unsupportedBundle and no
        // purge.
        if (!fs::exists(bundle / "weights.bin")) return nullptr;
        // A plain runtime_error says nothing about its cause, so the loader has to find out for
        // itself whether the cache is to blame.
        if (readFile(bundle / "weights.bin") != weights) throw std::runtime_error("corrupt weights in " + bundle.string());
        return std::make_unique<Identity>();
    }
};

class ModelLoadingTest : public testing::HubFixture {
protected:
    static void SetUpTestSuite() {
        // The backend list is global to the process. The function-local static adds the backend
        // once even if the suite is set up again, and the comma expression gives that static a
        // value to hold.
        static const bool added = (platform::addModelBackend(std::make_shared<WeightsBackend>()), true);
        (void)added;
    }

    // Publishes a bundle of exactly two files. The counts expected below follow from it: two file
    // requests for a full fetch, and "all 2 required" in the log for an intact cache.
    void serveBundle(Repo repo, const std::string& name) const {
        serve(repo, name + "/coremldata.bin", "marker");
        serve(repo, name + "/weights.bin", weights);
    }
    fs::path cached(Repo repo) const { return models / folderName(repo); }
    fs::path cached(Repo repo, const std::string& name) const { return cached(repo) / name; }

    // Loads the vad repository with a body that reads its weights, counting the runs.
    void loadVad(int& runs, std::function<void()> fail = {}) {
        ModelHub::loadWithRecovery(Repo::vad, models, {vadBundle}, std::nullopt, {}, {}, [&] {
            // Counted before anything can throw, so a failed run counts too: 1 after a failure
            // means no retry, 2 means the cache was fetched again and the body repeated.
            ++runs;
            if (fail) fail();
            if (readFile(cached(Repo::vad, vadBundle) / "weights.bin") != weights) throw std::runtime_error("bad weights");
        }, context());
    }
};

TEST_F(ModelLoadingTest, ACompleteCacheLoadsWithoutARequest) {
    serveBundle(Repo::vad, vadBundle);
    int runs = 0;
    loadVad(runs);  // downloads first
    // Drops the requests of the first load, so the empty list checked below speaks for the second
    // load alone.
    hub->clearLog();
    loadVad(runs);
    // One run for each call, not a retry: the counter is not reset between the two.
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(wasLogged("Found " + folderName(Repo::vad) + " locally, no download needed"));

    // A pinned revision needs its marker; nothing required needs nothing.
    const std::string segmentation(ModelNames::Diarizer::segmentationFile);
    const std::string embedding(ModelNames::Diarizer::embeddingFile);
    serveBundle(Repo::diarizer, segmentation);
    serveBundle(Repo::diarizer, embedding);
    // With an empty list of required names the body runs at once, although neither bundle is in
    // the cache yet, and its result 7 is handed back to the caller.
    EXPECT_EQ(ModelHub::loadWithRecovery(Repo::diarizer, models, {}, std::nullopt, {}, {}, [] { return 7; }, context()), 7);
    EXPECT_TRUE(hub->requests().empty());
    // Now both bundles are named and missing, so they are downloaded first. That download is what
    // writes the marker, the revision followed by a newline.
    ModelHub::loadWithRecovery(Repo::diarizer, models, {segmentation, embedding}, std::nullopt, {}, {}, [] {}, context());
    EXPECT_EQ(readFile(cached(Repo::diarizer, ".sonavel-revision")), revision(Repo::diarizer) + "\n");
}

TEST_F(ModelLoadingTest, OfflineWithFilesMissingFailsBeforeTheBody) {
    ModelHub::setOfflineMode(true);
    int runs = 0;
    try {
        loadVad(runs);
        // Records a failure without throwing, so the handler below cannot mistake it for the
        // expected error.
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.description(), "Sonavel offline mode: required models missing for " + folderName(Repo::vad) + ": " + vadBundle);
    }
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(hub->requests().empty());
    // The log line gives the folder's full path and a quoted list, while the error above gives the
    // folder name and bare file names.
    EXPECT_TRUE(wasLogged("Offline mode: required models missing or incomplete at " + cached(Repo::vad).string() +
                          ": [\"" + vadBundle + "\"]"));
}

TEST_F(ModelLoadingTest, ADamagedCacheIsPurgedOnceAndFetchedAgain) {
    serveBundle(Repo::vad, vadBundle);
    int runs = 0;
    loadVad(runs);
    testsupport::writeFile(cached(Repo::vad, vadBundle) / "weights.bin", patterned(3000, 'q'));  // same size, other bytes
    hub->clearLog();
    // Starts the count afresh, so the 2 below is the run that met the damaged weights plus the run
    // after the new download.
    runs = 0;
    loadVad(runs);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(readFile(cached(Repo::vad, vadBundle) / "weights.bin"), weights);
    // The diagnosis names the one damaged file, yet both files of the bundle are requested below:
    // the marker was intact but went with the purge.
    EXPECT_TRUE(wasLogged("Load failure traced to 1 damaged " + folderName(Repo::vad) + " file(s): " + vadBundle + "/weights.bin"));
    const auto messages = logged();
    // Counted rather than just searched for, since a second purge would log the same line again.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Deleting cache and re-downloading…"), 1);
    EXPECT_EQ(fileRequests().size(), 2u);  // the bundle's two files, once
}

TEST_F(ModelLoadingTest, FailuresADownloadCannotCureLeaveTheCacheAlone) {
    serveBundle(Repo::vad, vadBundle);
    int runs = 0;
    loadVad(runs);
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string line;  // the decision's log line begins with it
        bool lists;        // whether the hub was asked to diagnose the cache
    };
    // The first three are decided from the type of the error, without asking the hub. The fourth
    // is a plain runtime_error, which could mean damage, so the hub is asked for its listing; the
    // 2 files match it and the cache stays.
    const Case cases[] = {
        {"cancellation", [] { throw platform::CancellationError(); }, "Load cancelled; preserving model cache.", false},
        {"transient network error", [] { throw platform::URLError(platform::URLError::Code::timedOut); },
         "Load failed with transient network error", false},
        {"a model this runtime cannot run", [] { throw platform::ModelError(platform::ModelError::Case::unsupportedBundle, "b"); },
         "Load failed for a reason outside the model cache", false},
        {"an intact cache", [] { throw std::runtime_error("no such operator"); }, "Load failed but all 2 required", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub->clearLog();
        runs = 0;
        // The failure must still reach the caller; keeping the cache does not mean swallowing the
        // error.
        EXPECT_ANY_THROW(loadVad(runs, c.fail));
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(fileRequests().empty());
        // Looks at all requests, listings included, whereas the check before it looks at file
        // transfers. An intact cache gives a listing and no transfer.
        EXPECT_EQ(hub->requests().empty(), !c.lists);
        EXPECT_EQ(readFile(cached(Repo::vad, vadBundle) / "weights.bin"), weights);
        const auto messages = logged();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(c.line); }));
    }
}

TEST_F(ModelLoadingTest, ABuiltInBundleWithADamagedManifestIsRepairedOnce) {
    platform::BuiltInModel model;
    // Loading needs a registered function but never runs it, so empty outputs are enough.
    model.functions["main"] = {.run = [](const platform::FeatureProvider&, platform::ModelState*) {
        return platform::BuiltInModel::Outputs{};
    }};
    platform::registerBuiltInModel("hub-vad", std::move(model));
    // Written straight into the folder the hub serves from, so the bundle reaches the cache by an
    // ordinary download.
    platform::writeBuiltInModelBundle(repository(Repo::vad) / vadBundle, "hub-vad");
    const fs::path manifest = cached(Repo::vad, vadBundle) / platform::builtInModelManifest;
    const std::string published = readFile(repository(Repo::vad) / vadBundle / platform::builtInModelManifest);

    struct Case {
        const char* name;
        std::function<void()> load;
    };
    // Both entry points must repair the same damage in the same way. The second begins with the
    // cache the first one repaired.
    const Case loads[] = {
        {"loading with recovery",
         [&] {
             ModelHub::loadWithRecovery(Repo::vad, models, {vadBundle}, std::nullopt, {}, {},
                                        [&] { return platform::Model::load(cached(Repo::vad, vadBundle)); }, context());
         }},
        {"loading by name",
         [&] { ModelHub::loadModels(Repo::vad, {vadBundle}, models, platform::ComputeUnits::all, std::nullopt, {}, {}, context()); }},
    };
    for (const auto& c : loads) {
        SCOPED_TRACE(c.name);
        c.load();
        // The halved manifest still passes for a present file: the log line expected below comes
        // from a load that was tried and failed, not from the check before it.
        testsupport::writeFile(manifest, published.substr(0, published.size() / 2));  // same bundle, cut short
        hub->clearLog();
        c.load();
        EXPECT_EQ(readFile(manifest), published);
        const auto requests = fileRequests();
        // Counts requests for the manifest alone, so other files of the bundle may be fetched
        // again without upsetting the result.
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [](const auto& r) { return r.path.ends_with(platform::builtInModelManifest); }),
                  1);
        const auto messages = logged();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
            return m.starts_with("First load failed: The model bundle at ") && m.ends_with("is damaged: its manifest is not a model manifest.");
        }));
    }
    // The registry outlives the test, so the name is taken out again.
    platform::unregisterBuiltInModel("hub-vad");
}

TEST_F(ModelLoadingTest, LoadsBundlesByNameReportingEachBeforeItLoads) {
    serveBundle(Repo::vad, vadBundle);
    serveBundle(Repo::vad, "Second.mlmodelc");
    serveBundle(Repo::vad, "Third.mlmodelc");
    const std::vector<std::string> names{vadBundle, "Second.mlmodelc", "Third.mlmodelc"};
    // Fills the cache, so the reports collected from the next call contain no transfers.
    ModelHub::loadModels(Repo::vad, names, models, platform::ComputeUnits::cpuOnly, std::nullopt, {}, {}, context());

    std::vector<DownloadProgress> reports;
    const auto loaded = ModelHub::loadModels(Repo::vad, names, models, platform::ComputeUnits::cpuOnly, std::nullopt, {},
                                             [&](const DownloadProgress& p) { reports.push_back(p); }, context());
    EXPECT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded.at("Third.mlmodelc").configuration().computeUnits, platform::ComputeUnits::cpuOnly);
    EXPECT_TRUE(loaded.at("Third.mlmodelc").configuration().allowLowPrecisionAccumulationOnGPU);
    // One report ends the download half, one precedes each of the three bundles and one closes the
    // load. Loading fills the second half in equal steps: 0.5 + 0.5 * i / 3 gives 0.5, 0.667,
    // 0.833 and 1.0. The first is 0 of 0 files because nothing had to be fetched.
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0], (DownloadProgress{0.5, DownloadPhase::downloading(0, 0)}));
    EXPECT_EQ(reports[1], (DownloadProgress{0.5, DownloadPhase::compiling(vadBundle)}));
    EXPECT_NEAR(reports[2].fractionCompleted, 2.0 / 3, 1e-9);
    EXPECT_NEAR(reports[3].fractionCompleted, 5.0 / 6, 1e-9);
    EXPECT_EQ(reports[4], (DownloadProgress{1.0, DownloadPhase::compiling("")}));
}

TEST_F(ModelLoadingTest, LoadModelsPurgesADamagedBundleButNeverOneThisRuntimeCannotRun) {
    serveBundle(Repo::vad, vadBundle);
    const std::vector<std::string> names{vadBundle};
    const auto load = [&] { return ModelHub::loadModels(Repo::vad, names, models, platform::ComputeUnits::all, std::nullopt, {}, {}, context()); };
    load();
    testsupport::writeFile(cached(Repo::vad, vadBundle) / "weights.bin", patterned(3000, 'q'));
    hub->clearLog();
    EXPECT_EQ(load().size(), 1u);
    // Here the single bundle is deleted, whereas loading with recovery logs the deletion of the
    // cache.
    EXPECT_TRUE(wasLogged("Deleting " + vadBundle + " and re-downloading…"));
    EXPECT_EQ(readFile(cached(Repo::vad, vadBundle) / "weights.bin"), weights);

    // A complete bundle that no backend here runs.
    fs::remove(cached(Repo::vad, vadBundle) / "weights.bin");
    hub->clearLog();
    try {
        load();
        ADD_FAILURE() << "no error";
    } catch (const platform::ModelError& error) {
        EXPECT_EQ(error.errorCase(), platform::ModelError::Case::unsupportedBundle);
    }
    // The bundle still counts as present without its weights, so nothing is fetched before the
    // load, and the refusal that follows starts no download either.
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(fs::exists(cached(Repo::vad, vadBundle) / "coremldata.bin"));
}

}  // namespace
}  // namespace sonavel
