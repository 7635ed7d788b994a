/*
 * Checks what happens when loading auxiliary model files fails: a helper runs
 * ChatterboxAuxAssets::loadWithOneRepair on a scratch folder with callbacks that only count or
 * throw, and returns what it observed. The test then compares a failure that clears, one that
 * repeats, a cancellation and offline mode. Offline mode and the log sink are not passed per call,
 * so the helper sets both before the run and sets them again afterwards.
 */
#include "sonavel/tts/chatterbox/chatterbox-aux-assets.hpp"

#include <gtest/gtest.h>

#include "platform/concurrency/cancellation.hpp"
#include "platform/log/system-log.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// What one loadWithOneRepair did: loads, refetches, files left, warnings, and the error it threw.
struct RepairRun {
    int loads = 0;
    int refetches = 0;
    bool fileLeft = false;
    // Holds the messages of records at error level or above; anything logged below that does not
    // appear here.
    std::vector<std::string> warnings;
    std::string thrown;
};

RepairRun runRepair(bool offline, const std::function<void(int load)>& load) {
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "aux.bin", "x");
    const std::array<std::string_view, 1> files{"aux.bin"};
    auto sink = std::make_shared<platform::MemoryLogSink>();
    const auto previous = platform::replaceSystemLogSink(sink);
    HFClient::setOfflineMode(offline);
    RepairRun run;
    // The error is kept as text so that the settings below are still put back and the test can
    // compare the message.
    try {
        ChatterboxAuxAssets::loadWithOneRepair(
            folder.path(), files, AppLogger("ChatterboxModels"), [&] { load(++run.loads); }, [&] { ++run.refetches; });
    } catch (const std::exception& error) {
        run.thrown = error.what();
    }
    HFClient::setOfflineMode(false);
    platform::replaceSystemLogSink(previous);
    for (const auto& record : sink->records())
        if (record.type >= platform::SystemLogType::error) run.warnings.push_back(record.message);
    run.fileLeft = fs::exists(folder / "aux.bin");
    return run;
}

TEST(ChatterboxAuxAssetsRepair, OneRepairAtMostAndNoneWhenCancelledOrOffline) {
    // The counter is raised before the callback runs, so the first load is number 1.
    const auto failFirst = [](int load) {
        if (load == 1) throw std::runtime_error("bad tables");
    };
    const auto repaired = runRepair(false, failFirst);
    EXPECT_EQ(repaired.loads, 2);
    EXPECT_EQ(repaired.refetches, 1);
    // The refetch callback only counts and writes nothing, so a missing file shows that the repair
    // deleted it.
    EXPECT_FALSE(repaired.fileLeft);
    EXPECT_EQ(repaired.warnings, (std::vector<std::string>{"Aux assets failed to load (bad tables); re-fetching"}));
    EXPECT_EQ(repaired.thrown, "");

    const auto twice = runRepair(false, [](int load) { throw std::runtime_error(load == 1 ? "first" : "second"); });
    // The second failure reaches the caller, and no third load is tried.
    EXPECT_EQ(twice.loads, 2);
    EXPECT_EQ(twice.thrown, "second");

    // A cancellation is no sign of a bad file, so the file stays and nothing is logged as an
    // error.
    const auto cancelled = runRepair(false, [](int) { throw platform::CancellationError(); });
    EXPECT_EQ(cancelled.loads, 1);
    EXPECT_EQ(cancelled.refetches, 0);
    EXPECT_TRUE(cancelled.fileLeft);
    EXPECT_TRUE(cancelled.warnings.empty());
    EXPECT_FALSE(cancelled.thrown.empty());

    const auto offline = runRepair(true, failFirst);
    EXPECT_EQ(offline.loads, 1);
    EXPECT_EQ(offline.refetches, 0);
    EXPECT_TRUE(offline.fileLeft);
    EXPECT_EQ(offline.warnings, (std::vector<std::string>{"Offline mode: aux assets failed to load and re-fetch blocked. bad tables"}));
    EXPECT_EQ(offline.thrown, "bad tables");
}

}  // namespace
}  // namespace sonavel
