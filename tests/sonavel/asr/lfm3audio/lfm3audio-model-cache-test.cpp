// Of the family's load failures, only lack of disk space leaves the downloaded bundle
// alone without asking the hub about it.

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel {
namespace {

class LFM3AudioModelCacheTest : public testing::HubFixture {
protected:
    // Names ending in .mlmodelc are folders, so each is served through one file inside it, holding
    // a marker that differs from model to model. Plain files are served as 100 patterned bytes,
    // which the test later compares with the cached copy.
    void serveRecognitionBundle() const {
        for (const auto& file : ModelNames::LFM3Audio::recognitionModels()) {
            if (file.ends_with(".mlmodelc")) {
                serve(Repo::lfm3Audio, file + "/coremldata.bin", "marker " + file);
            } else {
                serve(Repo::lfm3Audio, file, testing::patterned(100));
            }
        }
    }

    // The counter goes up before the body runs, so a run that throws is counted too and a retry
    // would show as 2.
    void load(int& runs, const std::function<void()>& body) {
        const auto required = ModelNames::LFM3Audio::requiredModels("recognition");
        ModelHub::loadWithRecovery(Repo::lfm3Audio, models, {required.begin(), required.end()}, "recognition", {}, {},
                                   [&] {
                                       ++runs;
                                       body();
                                   },
                                   context());
    }

    std::filesystem::path config() const { return models / "lfm3-audio-2b" / "assets" / "config.json"; }
};

TEST_F(LFM3AudioModelCacheTest, LowDiskSpaceLeavesTheCacheAsItWasAndFetchesNothing) {
    serveRecognitionBundle();
    int runs = 0;
    // With an empty body this load succeeds and fills the cache that the later steps start from.
    load(runs, [] {});
    ASSERT_EQ(testsupport::readFile(config()), testing::patterned(100));
    const auto before = std::filesystem::last_write_time(config());

    // Both the request log and the counter start afresh, or the first download would be mistaken
    // for work done by the failing load.
    hub->clearLog();
    runs = 0;
    const auto lowDisk = LFM3AudioError::lowDiskSpace(12000000000, "compile failed");
    try {
        load(runs, [&] { throw lowDisk; });
        ADD_FAILURE() << "no error";
    } catch (const LFM3AudioError& error) {
        EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::lowDiskSpace);
    }
    // One run means no retry. The empty request log and the unchanged write time rule out a check
    // with the hub and a rewritten file.
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(std::filesystem::last_write_time(config()), before);
    EXPECT_TRUE(wasLogged("Load failed for a reason outside the model cache; preserving it. " + lowDisk.description()));

    // Any other case of the family's error is the cache's to explain: the hub is asked.
    hub->clearLog();
    runs = 0;
    EXPECT_THROW(load(runs, [] { throw LFM3AudioError::invalidModel("embedding shape"); }), LFM3AudioError);
    EXPECT_FALSE(hub->requests().empty());
    EXPECT_FALSE(wasLogged("Load failed for a reason outside the model cache; preserving it. Invalid LFM3-Audio model: embedding shape"));
}

}  // namespace
}  // namespace sonavel
