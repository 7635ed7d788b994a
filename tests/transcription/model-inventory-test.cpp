/*
 * ModelInventory is run against a fake provisioning that keeps its "disk" in memory and records
 * each download. A hook inside the fake's download lets a test stop halfway, look at the inventory
 * from another thread and then let the download finish. Together the tests cover how disk checks,
 * progress, failures and retries change the state of each feature, what observers are told, and
 * what happens to work still running when the inventory is destroyed.
 */
#include "transcription/model-inventory.hpp"

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace transcription {
namespace {

using States = ModelInventory::States;

// Models on disk by feature; a download of a feature on the failing list throws, others
// put it on disk. `during` runs inside each download, before its outcome.
class FakeProvisioning : public ModelProvisioning {
public:
    bool isDownloaded(ModelFeature feature) const override {
        std::lock_guard guard(lock_);
        return onDisk_.contains(feature);
    }
    void download(ModelFeature feature, const Progress& progress) const override {
        std::function<void(ModelFeature, const Progress&)> during;
        {
            std::lock_guard guard(lock_);
            // Recorded before the hook runs, so a hook that calls downloads() finds its own
            // download already counted.
            downloads_.push_back(feature);
            during = during_;
        }
        // Runs on a copy with the lock released: hooks call putOnDisk() and downloads(), which
        // take the same non-recursive mutex and would deadlock if it were still held.
        if (during) during(feature, progress);
        std::lock_guard guard(lock_);
        // Checked after the hook, so a failing download can still report progress first. The throw
        // leaves onDisk_ as it was, and the message, such as "no network for live", is what the
        // inventory is expected to show as the reason.
        if (failing_.contains(feature)) throw std::runtime_error("no network for " + std::string(rawValue(feature)));
        onDisk_.insert(feature);
    }

    // No value means the feature can run. The answer doesn't depend on the files being there;
    // asking at the right moment is left to the inventory.
    std::optional<std::string> unrunnable(ModelFeature feature) const override {
        std::lock_guard guard(lock_);
        auto found = unrunnable_.find(feature);
        if (found == unrunnable_.end()) return std::nullopt;
        return found->second;
    }
    void makeUnrunnable(ModelFeature feature, std::string why) {
        std::lock_guard guard(lock_);
        unrunnable_[feature] = std::move(why);
    }

    void putOnDisk(ModelFeature feature) {
        std::lock_guard guard(lock_);
        onDisk_.insert(feature);
    }
    void fail(ModelFeature feature, bool failing = true) {
        std::lock_guard guard(lock_);
        if (failing) failing_.insert(feature); else failing_.erase(feature);
    }
    // Takes effect from the next download; one already past its copy keeps the old hook.
    void setDuring(std::function<void(ModelFeature, const Progress&)> during) {
        std::lock_guard guard(lock_);
        during_ = std::move(during);
    }
    std::vector<ModelFeature> downloads() const {
        std::lock_guard guard(lock_);
        return downloads_;
    }

private:
    // Guards all the fields below, since downloads run on other threads than the test. It is
    // mutable because const methods lock it too.
    mutable std::mutex lock_;
    // Mutable, like downloads_, because download() is const in the interface yet has to change
    // both.
    mutable std::set<ModelFeature> onDisk_;
    std::set<ModelFeature> failing_;
    mutable std::vector<ModelFeature> downloads_;
    std::function<void(ModelFeature, const Progress&)> during_;
    std::map<ModelFeature, std::string> unrunnable_;
};

TEST(ModelInventory, StartsFromTheInitialMapAndAwaitsTheRest) {
    auto provisioning = std::make_shared<FakeProvisioning>();
    ModelInventory empty(provisioning);
    for (ModelFeature feature : allModelFeatures) EXPECT_EQ(empty.state(feature), ModelState::awaiting());
    EXPECT_TRUE(empty.hasAwaiting());

    // The fake's disk is empty, yet these states stand: the constructor takes the map as given and
    // doesn't check it against the disk.
    ModelInventory posed(provisioning, {{ModelFeature::live, ModelState::downloading(0.3)},
                                        {ModelFeature::enhanced, ModelState::failed("x")},
                                        {ModelFeature::speakerLabels, ModelState::downloaded()},
                                        {ModelFeature::vocabulary, ModelState::downloaded()},
                                        {ModelFeature::speakerRecognition, ModelState::downloaded()}});
    EXPECT_EQ(posed.state(ModelFeature::live), ModelState::downloading(0.3));
    EXPECT_FALSE(posed.hasAwaiting());  // a failed feature does not count
    // Replaces the whole map, so features left out go back to awaiting instead of keeping their
    // old state.
    posed.setStates({});
    EXPECT_EQ(posed.state(ModelFeature::vocabulary), ModelState::awaiting());
    EXPECT_TRUE(posed.hasAwaiting());
}

TEST(ModelInventory, ObserversAreToldOnlyOfRealChanges) {
    auto provisioning = std::make_shared<FakeProvisioning>();
    ModelInventory inventory(provisioning);
    std::vector<States> told;
    inventory.setOnChange([&](const States& states) { told.push_back(states); });

    // Writing the same states back is no change and must stay silent.
    inventory.setStates(inventory.states());
    inventory.apply(ModelEvent::present(false), ModelFeature::live);  // awaiting stays awaiting
    EXPECT_TRUE(told.empty());
    inventory.apply(ModelEvent::present(true), ModelFeature::live);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].at(ModelFeature::live), ModelState::downloaded());
    // Observers get the full map even though a single feature changed.
    EXPECT_EQ(told[0].size(), allModelFeatures.size());
}

TEST(ModelInventory, RefreshReadsTheDiskButNeverInterruptsADownload) {
    auto provisioning = std::make_shared<FakeProvisioning>();
    provisioning->putOnDisk(ModelFeature::enhanced);
    // Claims a model that isn't on disk, so the refresh has something to correct.
    ModelInventory inventory(provisioning, {{ModelFeature::vocabulary, ModelState::downloaded()}});

    // The first promise tells the test that the hook was reached, the second holds the hook there
    // until the test has looked.
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    provisioning->setDuring([&](ModelFeature feature, const ModelProvisioning::Progress& progress) {
        provisioning->putOnDisk(feature);  // the refresh finds the files before the download ends
        progress(0.4);
        // Signalled last, so the files and the 0.4 are in place before the refresh runs. Signalled
        // earlier, the test could still read a progress of 0.
        started.set_value();
        released.wait();
    });
    std::jthread downloading([&] { inventory.download(ModelFeature::live); });
    started.get_future().wait();

    inventory.refresh();
    EXPECT_EQ(inventory.state(ModelFeature::live), ModelState::downloading(0.4));
    EXPECT_EQ(inventory.state(ModelFeature::enhanced), ModelState::downloaded());
    EXPECT_EQ(inventory.state(ModelFeature::vocabulary), ModelState::awaiting());
    EXPECT_EQ(inventory.state(ModelFeature::speakerLabels), ModelState::awaiting());

    // Returns without waiting for the first download; downloads() below would list live twice if
    // it had fetched again.
    inventory.download(ModelFeature::live);  // one download per feature at a time
    // The hook has to be released before the join, or both threads would wait on each other.
    release.set_value();
    downloading.join();
    EXPECT_EQ(provisioning->downloads(), std::vector<ModelFeature>{ModelFeature::live});
    EXPECT_EQ(inventory.state(ModelFeature::live), ModelState::downloaded());
}

TEST(ModelInventory, FailuresAreRecordedAndRetriedOnlyOneByOne) {
    auto provisioning = std::make_shared<FakeProvisioning>();
    provisioning->fail(ModelFeature::live);
    ModelInventory inventory(provisioning, {{ModelFeature::speakerLabels, ModelState::downloaded()}});

    // The failure of live, the first in line, doesn't end the walk: the other three are still
    // fetched. Speaker labels are skipped as already downloaded.
    inventory.downloadAll();
    EXPECT_EQ(provisioning->downloads(), (std::vector<ModelFeature>{ModelFeature::live, ModelFeature::enhanced,
                                                                    ModelFeature::vocabulary, ModelFeature::speakerRecognition}));
    EXPECT_EQ(inventory.state(ModelFeature::live), ModelState::failed("no network for live"));
    for (ModelFeature feature : {ModelFeature::enhanced, ModelFeature::vocabulary, ModelFeature::speakerRecognition}) {
        EXPECT_EQ(inventory.state(feature), ModelState::downloaded());
    }

    inventory.downloadAll();  // nothing awaits: the failure is not retried
    EXPECT_EQ(provisioning->downloads().size(), 4u);
    provisioning->fail(ModelFeature::live, false);
    // Asking for one feature by name does retry a failure, unlike the walk over all of them.
    inventory.download(ModelFeature::live);
    EXPECT_EQ(provisioning->downloads().size(), 5u);
    EXPECT_EQ(inventory.state(ModelFeature::live), ModelState::downloaded());
}

// Coming back to the settings checks the disk again: a failure that left nothing there still
// says why, and files that arrived since count as downloaded.
TEST(ModelInventory, ARefreshKeepsAFailedDownloadsReasonUntilTheModelsAreThere) {
    auto provisioning = std::make_shared<FakeProvisioning>();
    provisioning->fail(ModelFeature::live);
    ModelInventory inventory(provisioning);
    inventory.download(ModelFeature::live);
    // reduceModelState() turns a failure into awaiting when told that nothing is present, so the
    // refresh can't just pass that event on: the reason would be lost.
    inventory.refresh();
    EXPECT_EQ(inventory.state(ModelFeature::live), ModelState::failed("no network for live"));
    EXPECT_EQ(inventory.state(ModelFeature::enhanced), ModelState::awaiting());
    // The files arrive without the inventory downloading them, and the next refresh lets them
    // replace the failure.
    provisioning->putOnDisk(ModelFeature::live);
    inventory.refresh();
    EXPECT_EQ(inventory.state(ModelFeature::live), ModelState::downloaded());
}

// Files on disk that no backend here runs: failed with the reason, from a refresh and at
// the end of a download, and Retry checks again without fetching anything.
TEST(ModelInventory, FilesNoBackendRunsReadAsFailedAndRetryNeverFetchesThemAgain) {
    auto provisioning = std::make_shared<FakeProvisioning>();
    provisioning->putOnDisk(ModelFeature::live);
    provisioning->makeUnrunnable(ModelFeature::live, "cannot run live");
    // Marked before its files exist. The refresh must still report awaiting, since a reason not to
    // run would otherwise hide that the download can be started.
    provisioning->makeUnrunnable(ModelFeature::enhanced, "cannot run enhanced");
    ModelInventory inventory(provisioning);

    inventory.refresh();
    EXPECT_EQ(inventory.state(ModelFeature::live), ModelState::failed("cannot run live"));
    EXPECT_EQ(inventory.state(ModelFeature::enhanced), ModelState::awaiting());  // not on disk: not asked

    // The files are there, so the retry repeats the check and the list of downloads stays empty.
    inventory.download(ModelFeature::live);  // Retry
    EXPECT_TRUE(provisioning->downloads().empty());
    EXPECT_EQ(inventory.state(ModelFeature::live), ModelState::failed("cannot run live"));

    inventory.download(ModelFeature::enhanced);  // fetched, then the same check
    EXPECT_EQ(provisioning->downloads(), std::vector<ModelFeature>{ModelFeature::enhanced});
    EXPECT_EQ(inventory.state(ModelFeature::enhanced), ModelState::failed("cannot run enhanced"));

    // A refresh while such a feature downloads leaves it downloading.
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    provisioning->makeUnrunnable(ModelFeature::vocabulary, "cannot run vocabulary");
    // The files are on disk and known not to run while the download is held, so a refresh that
    // ignored the download would report the failure too early.
    provisioning->setDuring([&](ModelFeature feature, const ModelProvisioning::Progress&) {
        provisioning->putOnDisk(feature);
        started.set_value();
        released.wait();
    });
    std::jthread downloading([&] { inventory.download(ModelFeature::vocabulary); });
    started.get_future().wait();
    inventory.refresh();
    // Still 0 because this hook reports no progress. The verdict comes after the download ends.
    EXPECT_EQ(inventory.state(ModelFeature::vocabulary), ModelState::downloading(0));
    release.set_value();
    downloading.join();
    EXPECT_EQ(inventory.state(ModelFeature::vocabulary), ModelState::failed("cannot run vocabulary"));
}

// A download started from the interface's thread returns at once and runs on; a second
// start while it runs does nothing but say so, and the walk over every awaiting feature
// runs on its own thread too.
TEST(ModelInventory, StartedDownloadsRunOnThreadsOfTheirOwn) {
    auto provisioning = std::make_shared<FakeProvisioning>();
    // The promises are shared and captured by value because the download's thread may outlast this
    // function if an assertion ends the test early; references to locals would then dangle.
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    provisioning->setDuring([entered, released](ModelFeature feature, const ModelProvisioning::Progress&) {
        // Other features pass straight through, so entered is set once; setting a promise twice
        // throws.
        if (feature != ModelFeature::speakerRecognition) return;
        entered->set_value();
        // Bounded: a test that stops early lets the thread end.
        released.wait_for(std::chrono::seconds(20));
    });
    // Held by pointer so that the test can destroy it while its downloads are still under way.
    auto inventory = std::make_unique<ModelInventory>(provisioning);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    inventory->startDownload(ModelFeature::speakerRecognition, [done] { done->set_value(); });
    // The state has changed by the time the call returns, whether or not the new thread has run
    // yet. That is how a second start can be turned away without a race.
    EXPECT_EQ(inventory->state(ModelFeature::speakerRecognition).kind, ModelState::Kind::downloading);
    ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // A plain local captured by reference is enough, because this callback is expected to run
    // before startDownload() returns.
    int told = 0;
    inventory->startDownload(ModelFeature::speakerRecognition, [&] { ++told; });
    EXPECT_EQ(told, 1) << "already downloading: told at once";
    release->set_value();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(inventory->state(ModelFeature::speakerRecognition), ModelState::downloaded());
    EXPECT_EQ(provisioning->downloads(), (std::vector<ModelFeature>{ModelFeature::speakerRecognition}));

    // Every other feature, while the inventory that started them is already gone.
    auto walked = std::make_shared<std::promise<void>>();
    std::future<void> walkedAll = walked->get_future();
    // The list already holds the speaker recognition download, so with five features the last of
    // the other four brings it to 5, which is others + 1.
    const std::size_t others = allModelFeatures.size() - 1;
    // A raw pointer, because the hook is stored inside the fake: capturing the shared pointer
    // would make the fake own itself, and it would not be freed.
    FakeProvisioning* fake = provisioning.get();
    provisioning->setDuring([fake, walked, others](ModelFeature, const ModelProvisioning::Progress&) {
        if (fake->downloads().size() == others + 1) walked->set_value();
    });
    inventory->startDownloadAll();
    // The walk was started just before and may have features left. It must finish them without the
    // inventory, or the wait below runs out.
    inventory.reset();
    ASSERT_EQ(walkedAll.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(ModelInventory, LateProgressChangesNothingAndOutlivesTheInventory) {
    auto provisioning = std::make_shared<FakeProvisioning>();
    // Outlives the inventory on purpose, as a backend might hold on to its progress callback after
    // the download has returned.
    ModelProvisioning::Progress kept;
    provisioning->setDuring([&](ModelFeature, const ModelProvisioning::Progress& progress) {
        progress(0.7);
        kept = progress;
    });
    {
        ModelInventory inventory(provisioning);
        std::vector<ModelState> seen;
        inventory.setOnChange([&](const States& states) { seen.push_back(states.at(ModelFeature::vocabulary)); });
        inventory.download(ModelFeature::vocabulary);
        // One entry for each change: the start at 0, the report from the hook, then the end.
        EXPECT_EQ(seen, (std::vector<ModelState>{ModelState::downloading(0), ModelState::downloading(0.7),
                                                 ModelState::downloaded()}));
        // Progress after the end leaves the state at downloaded, and since nothing changed the
        // observer isn't told: seen stays at 3.
        kept(0.5);
        EXPECT_EQ(inventory.state(ModelFeature::vocabulary), ModelState::downloaded());
        EXPECT_EQ(seen.size(), 3u);
        // Locals are destroyed in reverse order, so seen goes before the inventory. Clearing the
        // observer keeps it from being called with a dangling reference.
        inventory.setOnChange({});
    }
    kept(0.9);  // the inventory is gone: dropped
}

}  // namespace
}  // namespace transcription
