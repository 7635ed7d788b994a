/*
 * Drives Updater and UpdatePoller through the real update engine, against a feed served over https
 * on the loopback. Poller, updater and engine share one main queue, so the tests start a check,
 * run the queue until the awaited state appears and then look at step, status and settings. The
 * first test goes all the way through the swap at quit to the next launch. The other two stop at
 * the offer: one compares versions, the other follows the automatic check of a first start.
 */
#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "quillbay/shell/app-delegate.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "quillbay/updates/model/updater.hpp"
#include "loopback-updates.hpp"
#include "support/hub-server.hpp"
#include "support/project-version.hpp"
#include "support/support.hpp"
#include "support/update-fixtures.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using updates::UpdateInstallStep;
using updates::UpdateStatus;

// One check the user asks for, through the real engine against a feed served on the
// loopback: the offer, the download, the restart, the swap at quit and the relaunch, and
// the what's-new line of the next launch.
TEST(UpdaterThroughTheEngine, AUserCheckInstallsTheOfferedVersionAtTheRestart) {
    testsupport::TemporaryFolder folder;
    const fs::path served = folder / "hub" / "org" / "updates";
    const fs::path installFolder = folder / "apps" / "quillbay";
    fs::create_directories(served);
    fs::create_directories(folder / "keys");
    const auto key = updatetest::SigningKey::make(folder / "keys", "ours");
    const auto loopback = testsupport::makeLoopbackCertificate(folder / "keys");
    testsupport::HubServer hub(folder / "hub", loopback);
    updatetest::writeInstalledCopy(installFolder, "1.0");
    // The version to be offered is built as a tree of its own and packed into the served folder,
    // while the installed copy stays at 1.0.
    updatetest::writeInstalledCopy(folder / "tree", "2.0");
    updatetest::tarTree(folder / "tree", served / "quillbay-2.0.tar.gz");
    const std::string base = hub.hubURL() + "/cdn/org/updates/main/";
    // Length and signature are taken from the finished archive, so the feed has to be written
    // after it.
    testsupport::writeFile(served / "feed.json",
                           R"({"items": [{"version": "2.0", "url": ")" + base + R"(quillbay-2.0.tar.gz", "length": )" +
                               std::to_string(fs::file_size(served / "quillbay-2.0.tar.gz")) + R"(, "signature": ")" +
                               key.signBase64(served / "quillbay-2.0.tar.gz") +
                               R"(", "notes": "Faster start.", "published": "2025-01-31T23:30:00Z"}]})");

    platform::MainQueue queue;
    // Kept in a file because the poller at the end of the test opens the same file, as the next
    // launch would.
    const auto defaults = platform::UserDefaults::atFile(folder / "defaults.json");
    UpdatePoller poller({.defaults = defaults, .currentVersion = "1.0", .feedConfigured = true, .osVersion = {12, 0, 0}, .mainQueue = &queue});
    // The engine's effects are only recorded here, so the test process neither quits nor starts
    // another program.
    int quits = 0;
    std::vector<fs::path> relaunches;
    Updater updater(
        poller,
        [&](updates::UpdateDriver& driver) {
            return UpdateFramework::ofEngine(
                {.feedURL = base + "feed.json",
                 .publicKey = key.publicKeyBase64,
                 .installFolder = installFolder,
                 .currentVersion = "1.0",
                 .systemVersion = {12, 0, 0},
                 .settings = platform::UserDefaults::volatileDomain(),
                 .http = {.proxies = platform::ProxyTable{}, .caFile = loopback.certificate.string()},
                 .timeout = 30,
                 .mainQueue = &queue},
                {.requestQuit = [&] { ++quits; }, .relaunch = [&](const fs::path& installed) { relaunches.push_back(installed); }},
                driver);
        },
        queue);
    std::vector<UpdateInstallStep::Kind> steps;
    // Every change of the step from the idle one it starts in.
    updater.subscribe([&] {
        // A notification that leaves the kind unchanged, such as further progress within a
        // download, adds no entry. Before the first entry the comparison is with idle.
        if (updater.step().kind != (steps.empty() ? UpdateInstallStep::Kind::idle : steps.back())) steps.push_back(updater.step().kind);
    });
    // The shell's own gate, told that no recording is running and that the copy can be written, so
    // it lets the offer through.
    updater.start([&](const updates::UpdateItem&) { return shell::AppDelegate::installGate(updater, false, true); });

    poller.checkNow();
    // A terminal step also ends the wait, so a failure shows its text at once and not after 60
    // seconds.
    ASSERT_TRUE(queue.runUntil([&] { return updater.step().kind == UpdateInstallStep::Kind::readyToRelaunch || updater.step().isTerminal(); }, 60))
        << updater.step().userFacingText();
    ASSERT_EQ(updater.step(), UpdateInstallStep::readyToRelaunch()) << updater.step().userFacingText();
    EXPECT_EQ(poller.status().kind, UpdateStatus::Kind::available);
    EXPECT_EQ(poller.offeredVersion(), "2.0");
    EXPECT_EQ(poller.offeredNotes(), "Faster start.");
    // The version is recorded before anything is swapped; the next launch compares this record
    // with the version it runs.
    EXPECT_EQ(defaults->string(UpdatePoller::installedVersionKey), "2.0");
    EXPECT_EQ(steps.front(), UpdateInstallStep::Kind::downloading);
    EXPECT_NE(std::find(steps.begin(), steps.end(), UpdateInstallStep::Kind::verifying), steps.end());

    // Asking for the restart brings one quit request and the staging step, but the files are left
    // alone while the program still runs: the marker says 1.0 and no relaunch has been asked for.
    updater.relaunchNow();
    queue.runFor(0.05);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(updater.step(), UpdateInstallStep::staging());
    EXPECT_TRUE(relaunches.empty());
    EXPECT_EQ(testsupport::readFile(installFolder / "quillbay-install.json"), "{\"version\": \"1.0\"}\n");

    // The swap belongs to this call. When it returns, the marker says 2.0 and the relaunch has
    // been requested with the canonical path of the install folder.
    updater.applicationWillTerminate();
    EXPECT_EQ(relaunches, std::vector<fs::path>{fs::canonical(installFolder)});
    EXPECT_EQ(testsupport::readFile(installFolder / "quillbay-install.json"), "{\"version\": \"2.0\"}\n");

    // Plays the next launch: the running version now equals the recorded one, so the notes are
    // shown.
    UpdatePoller next({.defaults = platform::UserDefaults::atFile(folder / "defaults.json"), .currentVersion = "2.0", .feedConfigured = true});
    ASSERT_TRUE(next.whatsNew());
    EXPECT_EQ(next.whatsNew()->version, "2.0");
    EXPECT_EQ(next.whatsNew()->notes, "Faster start.");
}

// The running build's own version decides: a feed offering it, or an older one, is up to
// date; only a newer one is offered.
TEST(UpdaterThroughTheEngine, TheRunningVersionIsTheProjectsAndAFeedOfferingItIsUpToDate) {
    const std::string running = testsupport::projectVersion();
    // The rows below are built from this version, so they mean something only if the program
    // reports the same one.
    ASSERT_EQ(UpdatePoller::currentVersion(), running);
    struct Case {
        std::string offered;
        UpdateStatus::Kind expected;
    };
    // Missing parts count as zero. If 1.4 were running, an offered 1.4.0 would be no newer, while
    // 1.4.1 would be.
    const std::vector<Case> cases = {
        {running, UpdateStatus::Kind::upToDate},
        {running + ".0", UpdateStatus::Kind::upToDate},
        {"0.0.1", UpdateStatus::Kind::upToDate},
        {running + ".1", UpdateStatus::Kind::available},
    };
    const LoopbackUpdates updates(running);
    // The hub and key serve all rows and the feed is rewritten for each. Queue, poller and updater
    // are new each time, so no status carries over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        updates.offer(c.offered);
        platform::MainQueue queue;
        UpdatePoller poller({.defaults = platform::UserDefaults::volatileDomain(),
                             .currentVersion = UpdatePoller::currentVersion(),
                             .feedConfigured = true,
                             .osVersion = {12, 0, 0},
                             .mainQueue = &queue});
        Updater updater(
            poller,
            [&](updates::UpdateDriver& driver) {
                return UpdateFramework::ofEngine(updates.config(poller.environment().currentVersion, queue), {}, driver);
            },
            queue);
        // The gate refuses, so a newer version stays an offer. It must not go further, because the
        // served archive holds only placeholder text.
        updater.start([](const updates::UpdateItem&) { return false; });
        poller.checkNow();
        ASSERT_TRUE(queue.runUntil([&] { return poller.status().kind == c.expected; }, 30))
            << static_cast<int>(poller.status().kind);
        EXPECT_EQ(poller.offeredVersion().has_value(), c.expected == UpdateStatus::Kind::available);
    }
}

// A first start of a build with a feed: the engine asks for the choice (nothing answered it
// before), the answer is yes, and the engine checks on its own.
TEST(UpdaterThroughTheEngine, AFirstStartWithAFeedTurnsAutomaticChecksOnAndChecks) {
    const LoopbackUpdates updates("1.0");
    updates.offer("2.0");
    platform::MainQueue queue;
    // Held outside the engine so that the test can read the choice before and after the start.
    const auto engineSettings = platform::UserDefaults::volatileDomain();
    UpdatePoller poller({.defaults = platform::UserDefaults::volatileDomain(),
                         .currentVersion = "1.0",
                         .feedConfigured = true,
                         .osVersion = {12, 0, 0},
                         .mainQueue = &queue});
    Updater updater(
        poller,
        [&](updates::UpdateDriver& driver) {
            auto config = updates.config("1.0", queue, engineSettings);
            // Short enough for the engine's own check to come due well within the wait below.
            config.checkInterval = 0.2;
            return UpdateFramework::ofEngine(std::move(config), {}, driver);
        },
        queue);
    // No value at all is not the same as false: it means the choice has not been made, which is
    // what lets the engine ask.
    EXPECT_FALSE(engineSettings->object("automaticallyChecksForUpdates").has_value());
    updater.start([](const updates::UpdateItem&) { return false; });
    EXPECT_TRUE(updater.automaticallyChecks());
    EXPECT_EQ(engineSettings->boolean("automaticallyChecksForUpdates"), true);
    // Nobody asked for this check.
    EXPECT_TRUE(queue.runUntil([&] { return poller.offeredVersion().has_value(); }, 30));
    EXPECT_EQ(poller.offeredVersion(), "2.0");
}

}  // namespace
}  // namespace quillbay
