// scripts/release end to end: the copy, archive and feed it makes from this build, served on
// the loopback, update an older self-contained copy through the real engine; the new copy is
// this build's quillbay, and the old one waits beside it until the new one has started.

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/json/json-value.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "quillbay/updates/model/updater.hpp"
#include "loopback-updates.hpp"
#include "support/project-version.hpp"
#include "support/support.hpp"
#include "support/update-fixtures.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using updates::UpdateInstallStep;

fs::path buildFolder() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

TEST(Release, ItsArchiveAndFeedUpdateAnOlderCopyThroughTheEngine) {
    const LoopbackUpdates updates("0.1");
    const fs::path& folder = updates.folder.path();
    const fs::path& served = updates.served;
    const fs::path& installFolder = updates.installFolder;
    const std::string& base = updates.base;
    const updatetest::SigningKey& key = updates.key;
    const std::string version = testsupport::projectVersion();

    // An earlier feed, whose entry for the same version is replaced and whose others stay.
    const std::string unused = std::string(86, 'A') + "==";  // 64 bytes
    testsupport::writeFile(folder / "earlier.json", R"({"items": [{"version": ")" + version +
                                                        R"(", "url": "https://old/x.tar.gz", "length": 1, "signature": ")" + unused +
                                                        R"("}, {"version": "0.1", "url": "https://old/y.tar.gz", "length": 1, "signature": ")" +
                                                        unused + R"("}]})");
    const auto released = testsupport::runCommand(
        {(testsupport::sourceDirectory() / "scripts" / "release").string(), "--key", key.pem.string(), "--feed", base + "feed.json",
         "--archives", base, "--notes", "Kept the old copy.", "--previous", (folder / "earlier.json").string(), "--build",
         buildFolder().string(), served.string()});
    ASSERT_EQ(released.status, 0) << released.error;
    const auto entry = platform::JsonValue::parse(released.output);
    EXPECT_EQ(entry.at("version").asString(), version);
    EXPECT_EQ(entry.at("url").asString(), base + "quillbay-" + version + ".tar.gz");
    const fs::path archive = served / ("quillbay-" + version + ".tar.gz");
    EXPECT_EQ(entry.at("length").asInt64(), static_cast<std::int64_t>(fs::file_size(archive)));
    const auto feed = platform::JsonValue::parse(testsupport::readFile(served / "feed.json"));
    ASSERT_EQ(feed.at("items").asArray().size(), 2u);
    EXPECT_EQ(feed.at("items").asArray()[0].dump(), entry.dump());
    EXPECT_EQ(feed.at("items").asArray()[1].at("version").asString(), "0.1");
    // The signature is the key's over the archive, as openssl checks it.
    const fs::path publicPem = folder / "keys" / "release.pub.pem";
    ASSERT_EQ(testsupport::runCommand({"openssl", "pkey", "-in", key.pem.string(), "-pubout", "-out", publicPem.string()}).status, 0);
    testsupport::writeFile(folder / "signature", testsupport::runCommand({"base64", "-d"}, entry.at("signature").asString()).output);
    EXPECT_EQ(testsupport::runCommand({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", publicPem.string(), "-rawin", "-in",
                                       archive.string(), "-sigfile", (folder / "signature").string()})
                  .status,
              0);
    // The self-contained copy beside it, as the updater requires it.
    const fs::path copy = served / ("quillbay-" + version);
    EXPECT_TRUE(fs::is_regular_file(copy / "bin" / "quillbay"));
    EXPECT_TRUE(fs::is_regular_file(copy / "bin" / "quill"));
    EXPECT_EQ(platform::JsonValue::parse(testsupport::readFile(copy / "quillbay-install.json")).at("version").asString(), version);

    const auto installedBefore = updatetest::snapshotTree(installFolder);
    platform::MainQueue queue;
    UpdatePoller poller({.defaults = platform::UserDefaults::volatileDomain(), .currentVersion = "0.1", .feedConfigured = true,
                         .osVersion = {12, 0, 0}, .mainQueue = &queue});
    std::vector<fs::path> relaunches;
    const auto engineFor = [&](updates::UpdateEngineEffects effects) {
        return [&, effects](updates::UpdateDriver& driver) {
            return UpdateFramework::ofEngine(updates.config("0.1", queue), effects, driver);
        };
    };
    {
        Updater updater(poller, engineFor({.requestQuit = [] {}, .relaunch = [&](const fs::path& at) { relaunches.push_back(at); }}),
                        queue);
        updater.start([](const updates::UpdateItem&) { return true; });
        poller.checkNow();
        ASSERT_TRUE(queue.runUntil([&] { return updater.step().isTerminal(); }, 60)) << updater.step().userFacingText();
        ASSERT_EQ(updater.step(), UpdateInstallStep::readyToRelaunch()) << updater.step().userFacingText();
        EXPECT_EQ(poller.offeredNotes(), "Kept the old copy.");
        updater.relaunchNow();
        queue.runFor(0.05);
        updater.applicationWillTerminate();
    }
    ASSERT_EQ(relaunches.size(), 1u);
    // The new copy is this build's own program, and runs from where it was swapped in.
    const auto running = testsupport::runCommand({"env", "-u", "DISPLAY", (installFolder / "bin" / "quillbay").string(), "--version"});
    EXPECT_EQ(running.output.rfind("quillbay " + version, 0), 0u) << running.output << running.error;
    EXPECT_EQ(updatetest::snapshotTree(installFolder), updatetest::snapshotTree(copy));
    const fs::path previous = updates::previousCopyOf(fs::canonical(installFolder));
    EXPECT_EQ(updatetest::snapshotTree(previous), installedBefore);

    // Its first start lets the old copy go.
    Updater next(poller, engineFor({}), queue);
    next.start([](const updates::UpdateItem&) { return false; });
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_TRUE(fs::exists(installFolder / "bin" / "quillbay"));
}

}  // namespace
}  // namespace quillbay
