/*
 * Runs the update engine from the feed request to the exchange of the installed copy, against a
 * local HTTPS server and throwaway folders. A recording driver stands in for the user interface:
 * it answers the engine's questions and keeps the order of its calls, while quitting and
 * relaunching are only counted. Engine callbacks arrive through a main queue that the tests pump
 * themselves. The usual path is start, check, pump until a staged copy waits, answer, then
 * announce the application's end, which is when the exchange takes place. Most failure tests also
 * compare the installed copy with a snapshot taken before.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/text/base64.hpp"
#include "support/hub-server.hpp"
#include "support/support.hpp"
#include "support/update-fixtures.hpp"
#include "updates/engine/update-engine.hpp"
#include "updates/update-status.hpp"

namespace updates {
namespace {

namespace fs = std::filesystem;
using Code = UpdateEngineError::Code;

// A driver that writes down what it is told and answers as the test set it up to.
struct RecordingDriver : UpdateDriver {
    // Asked at the first start only; the answer is then kept in the settings, so a later engine
    // with the same settings leaves no "permission" in the log.
    bool permit = false;
    UpdateChoice foundChoice = UpdateChoice::install;
    std::function<void()> onData;  // after each received block

    std::vector<std::string> log;
    std::optional<UpdateItem> found;
    std::vector<UpdateEngineError> failures;
    // One entry per finished cycle, empty inside when it ended without an error. The size
    // therefore tells whether a cycle has ended, and the entry how.
    std::vector<std::optional<UpdateEngineError>> cycles;
    std::uint64_t expected = 0, received = 0;
    std::vector<double> extraction;
    std::function<void()> cancelDownload, retryQuit;
    // Set while a staged copy waits for its answer. runCycle takes a filled function as a reason
    // to stop.
    std::function<void(UpdateChoice)> readyReply;

    bool permitsAutomaticChecks() override {
        log.push_back("permission");
        return permit;
    }
    void userInitiatedCheckStarted(std::function<void()>) override { log.push_back("check started"); }
    void updateFound(const UpdateItem& item, std::function<void(UpdateChoice)> reply) override {
        log.push_back("found " + item.feed.version);
        found = item;
        // Answers from inside the callback, so the engine has to cope with a reply that comes
        // before updateFound returns.
        reply(foundChoice);
    }
    void updateNotFound(const UpdateEngineError& error) override { log.push_back("not found " + std::to_string(static_cast<int>(error.code()))); }
    void updaterFailed(const UpdateEngineError& error) override {
        log.push_back("failed");
        failures.push_back(error);
    }
    void downloadStarted(std::function<void()> cancel) override {
        log.push_back("download started");
        cancelDownload = std::move(cancel);
    }
    void downloadExpectedLength(std::uint64_t bytes) override { expected = bytes; }
    void downloadReceivedData(std::uint64_t bytes) override {
        received += bytes;
        // Called after the count is raised, so a hook sees the block included. It may cancel the
        // download from within this very call.
        if (onData) onData();
    }
    void extractionStarted() override { log.push_back("extraction started"); }
    void extractionProgress(double fraction) override { extraction.push_back(fraction); }
    void readyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override {
        log.push_back("ready");
        // Keeps the reply instead of calling it, which lets a test inspect the staged state before
        // it chooses install or dismiss.
        readyReply = std::move(reply);
    }
    void installing(bool applicationTerminated, std::function<void()> retry) override {
        log.push_back(applicationTerminated ? "installing after quit" : "installing");
        retryQuit = std::move(retry);
    }
    void dismissUpdateInstallation() override { log.push_back("dismissed"); }
    void updateCycleFinished(const UpdateEngineError* error) override {
        log.push_back(error ? "cycle ended " + std::to_string(static_cast<int>(error->code())) : "cycle ended");
        // Copies the error, so the record does not depend on the pointer once the callback is
        // over.
        cycles.push_back(error ? std::optional(*error) : std::nullopt);
    }
};

// Gives each test its own server, signing key, installed copy of version 1.0, settings and driver.
// Engines are made inside the tests and so go away before the queue and driver they use. Settings
// are shared by the engines of one test, which is how a second start can see what the first one
// stored.
class UpdateEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(served);
        fs::create_directories(folder / "keys");
        key = updatetest::SigningKey::make(folder / "keys", "ours");
        const auto loopback = testsupport::makeLoopbackCertificate(folder / "keys");
        certificate = loopback.certificate;
        // The server can only be made once its certificate exists, hence the optional that is
        // filled here. servedURL and item need it filled.
        hub.emplace(folder / "hub", loopback);
        updatetest::writeInstalledCopy(installFolder, "1.0");
        // Taken before any engine runs; later comparisons with it show that a failed or unfinished
        // update touched nothing.
        installedBefore = updatetest::snapshotTree(installFolder);
    }

    std::string servedURL(const std::string& name) const { return hub->hubURL() + "/cdn/org/updates/main/" + name; }

    // Publishes the copy of version as the archive name, and returns its path; padding adds
    // that many bytes that do not compress.
    fs::path publishCopy(const std::string& version, const std::string& name, std::size_t padding = 0) {
        // The archive's name is part of the folder's name, so two published archives do not mix
        // their trees.
        const fs::path tree = folder / ("tree-" + name);
        updatetest::writeInstalledCopy(tree, version);
        fs::create_directories(tree / "share" / "doc");
        testsupport::writeFile(tree / "share" / "doc" / "changes.txt", "What changed in " + version + ".\n");
        std::string noise(padding, '\0');
        // A fixed start value gives the same bytes in every run. It must not be zero, because the
        // shifts and exclusive ors below would then yield zeros forever, and those compress to
        // almost nothing.
        std::uint64_t state = 88172645463325252ull;
        for (char& byte : noise) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            byte = static_cast<char>(state);
        }
        if (padding > 0) testsupport::writeFile(tree / "share" / "padding.bin", noise);
        updatetest::tarTree(tree, served / name);
        return served / name;
    }

    std::string item(const std::string& version, const std::string& name, const std::string& extra = "") const {
        const fs::path archive = served / name;
        // Reads the archive as it is at this moment, so publish it first when its real length and
        // signature matter. Without a file the item gets length 100 and 64 filler bytes as
        // signature, enough for entries that are not meant to be downloaded.
        const std::string length = fs::exists(archive) ? std::to_string(fs::file_size(archive)) : "100";
        const std::string signature = fs::exists(archive) ? key.signBase64(archive) : platform::encodeBase64(std::string(64, 's'));
        // Since extra comes last, it can repeat a key such as "length" or "signature"; the tests
        // of misleading items rely on the later value replacing the earlier one.
        return R"({"version": ")" + version + R"(", "url": ")" + servedURL(name) + R"(", "length": )" + length +
               R"(, "signature": ")" + signature + R"(", "published": "2025-01-31T10:00:00Z")" + extra + "}";
    }

    void publishFeed(const std::vector<std::string>& items) {
        std::string feed = R"({"items": [)";
        for (std::size_t i = 0; i < items.size(); ++i) feed += (i ? ", " : "") + items[i];
        // Replaces the feed of an earlier call, so a test can publish again between two engines.
        testsupport::writeFile(served / "feed.json", feed + "]}");
    }

    std::unique_ptr<UpdateEngine> makeEngine(std::optional<std::string> feed = std::nullopt, double timeout = 30) {
        // The installed version is 1.0 on system 12.0.0, the two values feed items are measured
        // against. The server's own certificate is handed over as the CA file, so that HTTPS to
        // the loopback address can be verified.
        UpdateEngineConfig config{
            .feedURL = feed ? *feed : servedURL("feed.json"),
            .publicKey = key.publicKeyBase64,
            .installFolder = installFolder,
            .currentVersion = "1.0",
            .systemVersion = {12, 0, 0},
            .settings = settings,
            .http = {.proxies = platform::ProxyTable{}, .caFile = certificate.string()},
            .timeout = timeout,
            .mainQueue = &queue,
        };
        // Only records the requests. The test process neither quits nor starts a program here, and
        // a test calls applicationWillTerminate itself to play the quit.
        UpdateEngineEffects effects{
            .requestQuit = [this] { ++quits; },
            .relaunch = [this](const fs::path& installed) { relaunches.push_back(installed); },
        };
        return std::make_unique<UpdateEngine>(std::move(config), std::move(effects), driver);
    }

    // Runs the main queue until the cycle ends or a staged copy waits for its answer.
    void runCycle() {
        // A failed assertion leaves only this helper, not the calling test, so callers check
        // readyReply or failures again. The condition looks at what the driver has recorded:
        // without a fresh driver before a second cycle it would hold at once and nothing would be
        // pumped.
        ASSERT_TRUE(queue.runUntil([&] { return !driver.cycles.empty() || driver.readyReply; }, 30)) << fmt(driver.log);
    }

    static std::string fmt(const std::vector<std::string>& log) {
        std::string text;
        for (const auto& line : log) text += line + "; ";
        return text;
    }

    // What stands beside the installed copy.
    std::set<std::string> installsFolder() const {
        // Hidden names are listed too, so staging folders and kept previous copies show up in the
        // comparisons.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(installs)) names.insert(entry.path().filename().string());
        return names;
    }

    // Declared first because the paths below are built from it, and members are initialized in the
    // order of declaration.
    testsupport::TemporaryFolder folder;
    const fs::path served = folder / "hub" / "org" / "updates";
    const fs::path installs = folder / "apps";
    const fs::path installFolder = installs / "quillbay";
    fs::path certificate;
    std::optional<testsupport::HubServer> hub;
    updatetest::SigningKey key;
    std::map<std::string, std::string> installedBefore;
    std::shared_ptr<platform::UserDefaults> settings = platform::UserDefaults::volatileDomain();
    platform::MainQueue queue;
    RecordingDriver driver;
    int quits = 0;
    std::vector<fs::path> relaunches;
};


TEST_F(UpdateEngineTest, OffersTheNewerVersionAndSwapsItInWhenTheApplicationQuits) {
    const fs::path archive = publishCopy("2.0", "quillbay-2.0.tar.gz");
    // Only 2.0 qualifies: 0.9 is older than the installed 1.0, and 3.0 asks for system 99 while
    // the engine is told 12.0.0. The minimum of "12" is met exactly.
    publishFeed({item("0.9", "quillbay-0.9.tar.gz"), item("2.0", "quillbay-2.0.tar.gz", R"(, "minimumSystemVersion": "12")"),
                 item("3.0", "quillbay-3.0.tar.gz", R"(, "minimumSystemVersion": "99")")});
    // What a killed run left beside the installed copy goes at the start; another copy's does not.
    testsupport::writeFile(installs / ".quillbay.update-0123.tar.gz", "cut short");
    fs::create_directories(installs / ".quillbay.staging-0123" / "bin");
    testsupport::writeFile(installs / ".quillbay-beta.update-0123.tar.gz", "another copy's");
    auto engine = makeEngine();
    engine->start();
    // No queue has run yet, so the clearing happens within start itself. The beta copy's file
    // stays although its name begins with the same letters.
    EXPECT_EQ(installsFolder(), (std::set<std::string>{".quillbay-beta.update-0123.tar.gz", "quillbay"}));
    fs::remove(installs / ".quillbay-beta.update-0123.tar.gz");
    EXPECT_FALSE(engine->automaticallyChecksForUpdates());
    engine->checkForUpdates();
    EXPECT_TRUE(engine->sessionInProgress());
    engine->checkForUpdates();  // busy: asks nothing more
    runCycle();
    ASSERT_TRUE(driver.readyReply) << fmt(driver.log);
    ASSERT_TRUE(driver.found);
    EXPECT_EQ(driver.found->feed.version, "2.0");
    // 1738317600 is 2025-01-31T10:00:00Z in seconds since 1970, the date item writes.
    EXPECT_EQ(driver.found->published, std::chrono::system_clock::from_time_t(1738317600));
    EXPECT_EQ(driver.expected, fs::file_size(archive));
    EXPECT_EQ(driver.received, fs::file_size(archive));
    ASSERT_FALSE(driver.extraction.empty());
    EXPECT_DOUBLE_EQ(driver.extraction.back(), 1.0);

    // Choosing install only asks the application to quit. The files are exchanged later, in
    // applicationWillTerminate, so a quit the user calls off leaves the old copy running
    // undisturbed.
    driver.readyReply(UpdateChoice::install);
    EXPECT_EQ(quits, 1);
    // A quit that did not happen changes nothing; the driver can ask again.
    EXPECT_EQ(updatetest::snapshotTree(installFolder), installedBefore);
    driver.retryQuit();
    EXPECT_EQ(quits, 2);
    EXPECT_TRUE(engine->sessionInProgress());

    engine->applicationWillTerminate();
    ASSERT_EQ(relaunches.size(), 1u);
    EXPECT_EQ(relaunches[0], fs::canonical(installFolder));
    fs::create_directory(folder / "by-tar");
    ASSERT_EQ(testsupport::runCommand({"tar", "-xzf", archive.string(), "-C", (folder / "by-tar").string()}).status, 0);
    EXPECT_EQ(updatetest::snapshotTree(installFolder), updatetest::snapshotTree(folder / "by-tar"));
    // The replaced copy waits beside it until the new one has started once.
    EXPECT_EQ(installsFolder(), (std::set<std::string>{".quillbay.previous", "quillbay"}));
    EXPECT_EQ(updatetest::snapshotTree(previousCopyOf(fs::canonical(installFolder))), installedBefore);
    // The second check and the repeated quit request leave no lines of their own: one session
    // gives one run of these events.
    EXPECT_EQ(driver.log, (std::vector<std::string>{"permission", "check started", "found 2.0", "download started",
                                                    "extraction started", "ready", "installing", "cycle ended"}));
    EXPECT_FALSE(engine->sessionInProgress());
    engine.reset();
    // This engine lives for one statement only, so the previous copy must be removed before start
    // returns.
    makeEngine()->start();
    EXPECT_EQ(installsFolder(), std::set<std::string>{"quillbay"});
}

// The download is held in memory: nothing of it is ever a file beside the installed copy
// that another process could change between the signature check and the unpacking.
TEST_F(UpdateEngineTest, TheDownloadIsNeverAFileBesideTheInstalledCopy) {
    // 1 MiB that does not compress makes the download large enough to arrive as more than a
    // trifle, so a file used for it would have to be created.
    publishCopy("2.0", "quillbay-2.0.tar.gz", 1 << 20);
    publishFeed({item("2.0", "quillbay-2.0.tar.gz")});
    // Non-blocking, so that the reading loop below ends with -1 once the events are used up
    // instead of waiting for more.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Set before the engine starts so that nothing is missed. It reports names created in or moved
    // into this folder but not what happens in its subfolders, so files inside the staging folder
    // do not count.
    ASSERT_GE(::inotify_add_watch(watch, installs.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    auto engine = makeEngine();
    engine->start();
    engine->checkForUpdates();
    runCycle();
    ASSERT_TRUE(driver.readyReply) << fmt(driver.log);
    std::vector<std::string> created;
    // The buffer is read through inotify_event pointers and needs that type's alignment.
    alignas(inotify_event) char buffer[8192];
    for (ssize_t length; (length = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0) created.emplace_back(event->name);
            // Events vary in size: the fixed part is followed by len bytes of name, padded with
            // zeros. Stepping by the fixed part alone would land inside a name.
            at += sizeof(inotify_event) + event->len;
        }
    ::close(watch);
    ASSERT_EQ(created.size(), 1u) << ::testing::PrintToString(created);
    EXPECT_EQ(created[0].rfind(".quillbay.staging-", 0), 0u) << created[0];
}

// After the swap the relaunch starts the new copy; one that exits with a failure before it
// started (its updater would have removed the previous copy) is replaced by the previous
// copy, which is started instead. A copy that started and failed later stays.
TEST_F(UpdateEngineTest, TheRelaunchPutsThePreviousCopyBackWhenTheNewOneDoesNotStart) {
    struct Case {
        std::string name, newStart, expectedRunning, expectedInstalled;
    };
    // Each script is the new copy's program. The third removes the previous copy as a started
    // updater would: from bin it climbs two levels to the folder that holds both copies. Only
    // after that does it leave its mark and fail, and so it must stay.
    const std::vector<Case> cases = {
        {"exits 1 at start", "exit 1\n", "1.0", "1.0"},
        {"killed at start", "kill -9 $$\n", "1.0", "1.0"},
        {"started, then failed", "rm -rf \"$(dirname \"$0\")/../../.quillbay.previous\"\necho 2.0 >> \"$MARKS\"\nexit 3\n", "2.0",
         "2.0"},
    };
    // Every program that really starts adds its version to this file. The path travels in the
    // environment, which the started copies inherit.
    const fs::path marks = folder / "started";
    ::setenv("MARKS", marks.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round begins with a clean folder, as the round before may have left version 2.0
        // installed.
        fs::remove_all(installs);
        fs::remove(marks);
        updatetest::writeInstalledCopy(installFolder, "1.0");
        testsupport::writeFile(installFolder / "bin" / "quillbay", "#!/bin/sh\necho 1.0 >> \"$MARKS\"\n");
        const fs::path tree = folder / "tree-2.0";
        fs::remove_all(tree);
        updatetest::writeInstalledCopy(tree, "2.0");
        testsupport::writeFile(tree / "bin" / "quillbay", "#!/bin/sh\n" + c.newStart);
        updatetest::tarTree(tree, served / "quillbay-2.0.tar.gz");
        publishFeed({item("2.0", "quillbay-2.0.tar.gz")});
        driver = RecordingDriver{};
        auto engine = makeEngine();
        engine->start();
        engine->checkForUpdates();
        runCycle();
        ASSERT_TRUE(driver.readyReply) << fmt(driver.log);
        driver.readyReply(UpdateChoice::install);
        engine->applicationWillTerminate();
        ASSERT_EQ(relaunches.size(), 1u);
        // The process the helper waits for has gone already.
        const pid_t gone = ::fork();
        // Leaves the child at once without running the exit handlers it shares with the test
        // process. The parent then reaps it, so its id belongs to a finished process.
        if (gone == 0) ::_exit(0);
        ::waitpid(gone, nullptr, 0);
        EXPECT_EQ(spawnRelaunch(relaunches[0], gone), std::nullopt);
        // Emptied for the next round, which again expects exactly one relaunch.
        relaunches.clear();
        // Both outcomes end here: the previous copy's folder is gone either because it was moved
        // back or because the new copy removed it, and one of them has left its mark.
        const auto settled = [&] { return fs::exists(marks) && !fs::exists(installs / ".quillbay.previous"); };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The helper's last step (the failed copy's removal, the previous copy's start) may trail the mark.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Compares the whole file, so a second start, such as the old copy running after the new
        // one had started, would fail as well.
        EXPECT_EQ(testsupport::readFile(marks), c.expectedRunning + "\n");
        EXPECT_EQ(testsupport::readFile(installFolder / "quillbay-install.json"),
                  "{\"version\": \"" + c.expectedInstalled + "\"}\n");
        EXPECT_EQ(installsFolder(), std::set<std::string>{"quillbay"});
    }
    ::unsetenv("MARKS");
}

TEST_F(UpdateEngineTest, RefusesATamperedOrMisleadingUpdateAndLeavesTheInstalledCopyAlone) {
    const fs::path good = publishCopy("2.0", "good.tar.gz");
    const std::string goodBytes = testsupport::readFile(good);
    const std::string goodLength = std::to_string(goodBytes.size());
    const auto other = updatetest::SigningKey::make(folder / "keys", "theirs");
    // Yields a second "signature" for item's extra text. It can sign a different file from the one
    // offered, or use a different key.
    const auto signedBy = [&](const updatetest::SigningKey& signer, const std::string& name) {
        return R"(, "signature": ")" + signer.signBase64(served / name) + "\"";
    };
    std::string flipped = goodBytes;
    // Changes one bit and keeps the length, so the length check passes and only the signature can
    // give the change away.
    flipped[flipped.size() / 2] ^= 0x01;
    testsupport::writeFile(served / "flipped.tar.gz", flipped);
    const std::string manifest = R"({"name": "quillbay-install.json", "data": "{\"version\": \"2.0\"}"})";
    const std::string binary = R"({"name": "bin/quillbay", "data": "new", "mode": 493})";
    // Returns the name so that the call can stand inside item's arguments: the archive then exists
    // when item measures and signs it. These archives carry a valid signature, so they get as far
    // as unpacking, where their entries are refused.
    const auto crafted = [&](const std::string& name, const std::string& entries) {
        updatetest::craftArchive(served / name, "[" + entries + "]");
        return name;
    };
    struct Case {
        std::string name, item;
        Code code;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a flipped byte", item("2.0", "flipped.tar.gz", signedBy(key, "good.tar.gz")), Code::archiveRefused,
         "the download is not signed with the update key of this build."},
        {"another key", item("2.0", "good.tar.gz", signedBy(other, "good.tar.gz")), Code::archiveRefused,
         "the download is not signed with the update key of this build."},
        {"a longer length", item("2.0", "good.tar.gz", R"(, "length": )" + std::to_string(goodBytes.size() + 1)),
         Code::archiveRefused,
         "the download announces " + goodLength + " bytes, not the " + std::to_string(goodBytes.size() + 1) +
             " the update feed announced."},
        {"a shorter length", item("2.0", "good.tar.gz", R"(, "length": 10)"), Code::archiveRefused,
         "the download announces " + goodLength + " bytes, not the 10 the update feed announced."},
        {"an http archive", item("2.0", "good.tar.gz", R"(, "url": "http://127.0.0.1:)" + std::to_string(hub->hubPort()) +
                                                          R"(/cdn/org/updates/main/good.tar.gz")"),
         Code::archiveRefused, "the update's download address is not https."},
        {"an entry ../x", item("2.0", crafted("parent.tar.gz", binary + ", " + manifest + R"(, {"name": "../x", "data": "x"})")),
         Code::archiveRefused, "the update archive holds a path that leads out of its folder (../x)."},
        {"an entry /x", item("2.0", crafted("absolute.tar.gz", binary + ", " + manifest + R"(, {"name": "/x", "data": "x"})")),
         Code::archiveRefused, "the update archive holds an absolute path (/x)."},
        {"a link out", item("2.0", crafted("link.tar.gz", binary + ", " + manifest + R"(, {"name": "lib/out", "type": "symlink", "target": "../../.."})")),
         Code::archiveRefused, "the update archive holds a link that leads out of its folder (lib/out -> ../../..)."},
        {"a hard link", item("2.0", crafted("hard.tar.gz", binary + ", " + manifest + R"(, {"name": "bin/again", "type": "hardlink", "target": "bin/quillbay"})")),
         Code::archiveRefused, "the update archive holds a hard link (bin/again -> bin/quillbay)."},
        {"no bin/quillbay", item("2.0", crafted("empty.tar.gz", manifest)), Code::archiveRefused,
         "the update archive holds no bin/quillbay."},
        {"another version inside", item("2.0", "good-as-2.1.tar.gz"), Code::archiveRefused, ""},
    };
    publishCopy("2.1", "good-as-2.1.tar.gz");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver = RecordingDriver{};
        publishFeed({c.item});
        auto engine = makeEngine();
        engine->start();
        engine->checkForUpdates();
        runCycle();
        ASSERT_EQ(driver.failures.size(), 1u) << fmt(driver.log);
        EXPECT_EQ(driver.failures[0].code(), c.code);
        if (!c.reason.empty()) {
            EXPECT_EQ(driver.failures[0].description(), c.reason);
        }
        ASSERT_EQ(driver.cycles.size(), 1u);
        // The error reported as a failure and the one that ends the cycle must tell the same
        // story.
        EXPECT_EQ(driver.cycles[0]->description(), driver.failures[0].description());
        EXPECT_FALSE(driver.readyReply);
        EXPECT_EQ(updatetest::snapshotTree(installFolder), installedBefore);
        EXPECT_EQ(installsFolder(), std::set<std::string>{"quillbay"});
        // Quitting after a refused update must neither exchange the copy nor ask for a relaunch.
        engine->applicationWillTerminate();
        EXPECT_TRUE(relaunches.empty());
    }
    EXPECT_EQ(quits, 0);

    // A feed over plain http never starts.
    auto engine = makeEngine("http://127.0.0.1:" + std::to_string(hub->hubPort()) + "/cdn/org/updates/main/feed.json");
    try {
        // The address is checked in start itself, which throws; no driver callback is involved.
        engine->start();
        ADD_FAILURE() << "started";
    } catch (const UpdateEngineError& error) {
        EXPECT_EQ(error.code(), Code::startFailed);
        EXPECT_EQ(error.description(), "the update feed's address is not https.");
    }
}

TEST_F(UpdateEngineTest, ReportsNetworkFailuresAndANothingNewerCheck) {
    // The padding keeps the archive well above 3000 bytes, where one case cuts the connection.
    publishCopy("2.0", "quillbay-2.0.tar.gz", 20000);
    const std::string feedPath = "/cdn/org/updates/main/feed.json";
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::optional<std::string> feed;
        double timeout;
        Code code;
        // The kind of the network error the engine's error wraps, if one is expected. A 503 is a
        // complete answer, so it has none and is shown as unknown.
        std::optional<platform::HttpErrorKind> beneath;
        UpdateStatus::Failure shown;
        std::string reason;
    };
    // Each limit is crossed on purpose: a delay of 2 against a time-out of 0.5, and a feed of
    // 1048577 bytes against a maximum of 1048576.
    const std::vector<Case> cases = {
        {"a refused port", [] {}, "https://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()) + "/feed.json", 30,
         Code::feedFailed, platform::HttpErrorKind::cannotConnectToHost, UpdateStatus::Failure::unreachable(), ""},
        {"a delay past the time-out", [&] { hub->script(feedPath, R"([{"delay": 2}])"); }, std::nullopt, 0.5,
         Code::feedFailed, platform::HttpErrorKind::timedOut, UpdateStatus::Failure::timedOut(), ""},
        {"a 503", [&] { hub->script(feedPath, R"([{"status": 503}])"); }, std::nullopt, 30, Code::feedFailed, std::nullopt,
         UpdateStatus::Failure::unknown(), "the update server answered the feed request with status 503."},
        {"a feed over 1 MiB", [&] { testsupport::writeFile(served / "big-feed.json", std::string((1 << 20) + 1, ' ')); },
         servedURL("big-feed.json"), 30, Code::feedUnreadable, platform::HttpErrorKind::responseTooLarge, UpdateStatus::Failure::unknown(),
         "the update feed is larger than 1 MiB."},
        {"a cut mid-download",
         [&] { hub->script("/cdn/org/updates/main/quillbay-2.0.tar.gz", R"([{"cut_after": 3000}])"); }, std::nullopt, 30,
         Code::downloadFailed, platform::HttpErrorKind::networkConnectionLost, UpdateStatus::Failure::offline(), ""},
    };
    publishFeed({item("2.0", "quillbay-2.0.tar.gz")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver = RecordingDriver{};
        // Runs in the loop and not while the table is built, so a scripted fault is in place only
        // from its own case on.
        c.prepare();
        auto engine = makeEngine(c.feed, c.timeout);
        engine->start();
        engine->checkForUpdates();
        runCycle();
        ASSERT_EQ(driver.failures.size(), 1u) << fmt(driver.log);
        const UpdateEngineError& failure = driver.failures[0];
        EXPECT_EQ(failure.code(), c.code);
        if (c.beneath) {
            // Ends the test on a null pointer, which the next line would follow.
            ASSERT_NE(failure.underlying(), nullptr);
            EXPECT_EQ(failure.underlying()->kind(), *c.beneath);
        }
        EXPECT_EQ(failure.underlying() ? UpdateStatus::Failure::of(*failure.underlying()) : UpdateStatus::Failure::unknown(),
                  c.shown);
        if (!c.reason.empty()) {
            EXPECT_EQ(failure.description(), c.reason);
        }
        // Descriptions begin with a lower-case letter.
        EXPECT_EQ(failure.description().substr(0, 1), std::string(1, static_cast<char>(std::tolower(failure.description()[0]))));
        EXPECT_EQ(updatetest::snapshotTree(installFolder), installedBefore);
        EXPECT_EQ(installsFolder(), std::set<std::string>{"quillbay"});
    }

    driver = RecordingDriver{};
    // 1.0.0 is not newer than the installed 1.0: the comparison goes by value here and not by
    // text.
    publishFeed({item("0.9", "quillbay-0.9.tar.gz"), item("1.0.0", "quillbay-1.0.0.tar.gz")});
    auto engine = makeEngine();
    engine->start();
    engine->checkForUpdates();
    runCycle();
    EXPECT_TRUE(driver.failures.empty());
    // The first start's answer to the permission question is kept.
    EXPECT_EQ(driver.log, (std::vector<std::string>{"check started", "not found 1001", "cycle ended 1001"}));
    EXPECT_EQ(driver.cycles[0]->description(), "no newer version of Quillbay is available.");
}

TEST_F(UpdateEngineTest, ACancelledDownloadADismissedCopyAndAnEngineThatGoesAwayLeaveNothingBehind) {
    publishCopy("2.0", "quillbay-2.0.tar.gz", 20000);
    publishFeed({item("2.0", "quillbay-2.0.tar.gz")});
    const std::string archivePath = "/cdn/org/updates/main/quillbay-2.0.tar.gz";
    {
        // At 512 bytes a step the archive of more than 20000 bytes needs about 40 steps, so the
        // cancellation falls in the middle of the download.
        hub->script(archivePath, R"([{"trickle": {"bytes": 512, "interval": 0.05}}])");
        auto engine = makeEngine();
        engine->start();
        // Cancels from inside the report of received data. The expected log has no "failed" and
        // ends without an error, so cancelling does not count as a failure.
        driver.onData = [&] { driver.cancelDownload(); };
        engine->checkForUpdates();
        runCycle();
        EXPECT_EQ(driver.log, (std::vector<std::string>{"permission", "check started", "found 2.0", "download started",
                                                        "dismissed", "cycle ended"}));
        EXPECT_EQ(installsFolder(), std::set<std::string>{"quillbay"});

        // Also clears the cancelling hook. The same engine goes on to use the emptied driver,
        // which shows that a cancelled session does not block the next.
        driver = RecordingDriver{};
        engine->checkForUpdates();
        runCycle();
        ASSERT_TRUE(driver.readyReply);
        EXPECT_EQ(installsFolder().size(), 2u);  // the staged copy
        driver.readyReply(UpdateChoice::dismiss);
        EXPECT_EQ(driver.log.back(), "cycle ended");
        // Checked without pumping the queue again, so the staged copy must be removed while the
        // reply is being handled.
        EXPECT_EQ(installsFolder(), std::set<std::string>{"quillbay"});
    }
    {
        driver = RecordingDriver{};
        hub->script(archivePath, R"([{"trickle": {"bytes": 512, "interval": 0.05}}])");
        auto engine = makeEngine();
        engine->start();
        engine->checkForUpdates();
        // Waits for the first bytes so that the engine is destroyed at the end of this block with
        // its download still running.
        ASSERT_TRUE(queue.runUntil([&] { return driver.received > 0; }, 30));
        EXPECT_EQ(installsFolder().size(), 1u);  // the download is held in memory, not beside
    }
    EXPECT_EQ(installsFolder(), std::set<std::string>{"quillbay"});
    EXPECT_EQ(updatetest::snapshotTree(installFolder), installedBefore);
    EXPECT_TRUE(relaunches.empty());
}

TEST_F(UpdateEngineTest, ARefusedExchangeFailsTheInstallAndRelaunchesNothing) {
    publishCopy("2.0", "quillbay-2.0.tar.gz");
    publishFeed({item("2.0", "quillbay-2.0.tar.gz")});
    auto engine = makeEngine();
    engine->start();
    engine->checkForUpdates();
    runCycle();
    ASSERT_TRUE(driver.readyReply);
    driver.readyReply(UpdateChoice::install);
    // The installed copy moves away before the application quits.
    fs::rename(installFolder, installs / "moved");
    // The exchange finds no installed copy at the expected path. The new version must not move
    // into the empty place, and the staged copy has to go, so only the moved folder remains.
    engine->applicationWillTerminate();
    ASSERT_EQ(driver.failures.size(), 1u);
    EXPECT_EQ(driver.failures[0].code(), Code::installFailed);
    EXPECT_EQ(driver.failures[0].description(),
              "the new version could not take the installed copy's place (No such file or directory).");
    EXPECT_TRUE(relaunches.empty());
    EXPECT_EQ(installsFolder(), std::set<std::string>{"moved"});
    EXPECT_EQ(updatetest::snapshotTree(installs / "moved"), installedBefore);
}

TEST_F(UpdateEngineTest, ChecksOnItsOwnOnceADayWhenPermitted) {
    publishFeed({item("0.9", "quillbay-0.9.tar.gz")});
    // Must be set before start, which is where the question is asked.
    driver.permit = true;
    {
        auto engine = makeEngine();
        engine->start();
        EXPECT_TRUE(engine->automaticallyChecksForUpdates());
        // Never checked before: the first check is due at once, and nobody asked for it.
        ASSERT_TRUE(queue.runUntil([&] { return !driver.cycles.empty(); }, 30));
        EXPECT_EQ(driver.log, (std::vector<std::string>{"permission", "cycle ended 1001"}));
    }
    // The time of the last check is stored as seconds since 1970 and survives the engine, because
    // the settings belong to the fixture.
    const auto checked = settings->object("lastUpdateCheckTime");
    ASSERT_TRUE(checked);
    EXPECT_NEAR(checked->asDouble(),
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 60);

    // The next start neither asks again nor checks before the day is over.
    driver = RecordingDriver{};
    // Forgets the requests of the first check, so that the empty list below speaks for the second
    // engine alone.
    hub->clearLog();
    auto engine = makeEngine();
    engine->start();
    queue.runFor(0.3);
    EXPECT_TRUE(driver.log.empty());
    EXPECT_TRUE(hub->requests().empty());

    // A day later it is due again; turned off, it is not.
    settings->set("lastUpdateCheckTime", platform::JsonValue::number(checked->asDouble() - 86400));
    engine->setAutomaticallyChecksForUpdates(false);
    queue.runFor(0.3);
    EXPECT_TRUE(driver.log.empty());
    // Turning the checks on again looks at the stored time afresh, so the overdue check runs
    // without a new start.
    engine->setAutomaticallyChecksForUpdates(true);
    ASSERT_TRUE(queue.runUntil([&] { return !driver.cycles.empty(); }, 30));
    EXPECT_EQ(driver.log, (std::vector<std::string>{"cycle ended 1001"}));
}

}  // namespace
}  // namespace updates
