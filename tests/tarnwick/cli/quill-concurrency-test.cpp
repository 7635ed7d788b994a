// quill commands that change one store at the same time: each waits for the store's lock,
// and every process reports only what it did itself.

#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quill-runner.hpp"
#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;

// The ids a run printed "  wrote  " lines for, in order.
std::vector<std::string> writtenIds(const std::string& out) {
    std::vector<std::string> ids;
    const std::string label = "\n  wrote  ";
    for (auto at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
        const auto start = at + label.size();
        ids.push_back(out.substr(start, out.find('\n', start) - start));
    }
    return ids;
}

// Recordings waiting in the inbox, each with its sidecar and an identity of its own.
void fillInbox(const Store& store, const fs::path& scratch, int count) {
    const fs::path tone = scratch / "tone.wav";
    testing::makeAudio(tone, 0.2);
    for (int index = 0; index < count; ++index) {
        const std::string stem = fmt::format("2025-03-07-14{:02}00", index);
        fs::copy_file(tone, store.inboxDir() / (stem + ".wav"));
        testsupport::writeFile(store.inboxDir() / (stem + ".json"),
                               fmt::format(R"({{"id": "rec-{}", "source": "hotkey", "started_at": "2025-03-07T14:{:02}:00Z"}})",
                                           index, index));
    }
}

TEST(ConcurrentCommands, FourIngestsFileEachRecordingOnceAndEachReportsOnlyItsOwn) {
    TemporaryFolder folder;
    const Store store(folder / "store");
    store.ensureLayout();
    fillInbox(store, folder.path(), 40);

    std::vector<std::unique_ptr<testing::RunningQuill>> runs;
    for (int index = 0; index < 4; ++index) {
        runs.push_back(std::make_unique<testing::RunningQuill>(std::vector<std::string>{"ingest", "recordings"},
                                                                folder.path(), store.root()));
    }
    std::set<std::string> reported;
    for (auto& run : runs) {
        const auto result = run->finish();
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.out.find("FAILED"), std::string::npos) << result.out;
        const auto ids = writtenIds(result.out);
        for (const auto& id : ids) EXPECT_TRUE(reported.insert(id).second) << id << " reported twice";
        // The summary counts exactly the lines it printed.
        EXPECT_NE(result.out.find(fmt::format("\n\n{} written, 0 re-filed, 0 already present, 0 failed\n", ids.size())),
                  std::string::npos)
            << result.out;
    }

    const auto notes = store.allNotesWithPaths();
    EXPECT_TRUE(notes.skipped.empty());
    std::set<std::string> filed;
    std::set<std::string> sources;
    for (const auto& [path, note] : notes.notes) {
        filed.insert(note.id);
        sources.insert(note.sourceUUID);
    }
    EXPECT_EQ(filed.size(), 40u);
    EXPECT_EQ(sources.size(), 40u);
    EXPECT_EQ(reported, filed);
    EXPECT_EQ(testing::namesIn(store.inboxDir()), std::vector<std::string>{});
}

TEST(ConcurrentCommands, OfTwoDeletesOfTheSameNotesOnlyOneSaysItDeletedThem) {
    TemporaryFolder folder;
    const Store store(folder / "store");
    for (const std::string id : {"a", "b", "c"}) testing::put(store.notesDir() / id / (id + ".md"), testing::noteOf(id, "rec-" + id));

    // Both start while the store is held, so that they are let go at the same moment.
    auto held = store.lockChanges();
    testing::RunningQuill first({"delete", "-y", "a", "b", "c"}, folder.path(), store.root());
    testing::RunningQuill second({"delete", "-y", "a", "b", "c"}, folder.path(), store.root());
    for (auto* run : {&first, &second}) EXPECT_TRUE(run->errHolds("waiting for another command", 30));
    held.reset();
    std::map<int, testing::QuillResult> byStatus;
    for (auto* run : {&first, &second}) {
        auto result = run->finish();
        byStatus[result.status] = result;
    }
    ASSERT_EQ(byStatus.size(), 2u) << "both exited with the same status";
    ASSERT_TRUE(byStatus.contains(0) && byStatus.contains(1));
    EXPECT_TRUE(byStatus[0].out.ends_with("deleted 3 note(s)\n")) << byStatus[0].out;
    EXPECT_EQ(byStatus[1].out, "");
    EXPECT_TRUE(byStatus[1].err.ends_with("no note with id a\nno note with id b\nno note with id c\n")) << byStatus[1].err;
    EXPECT_TRUE(store.allNotes().empty());
}

TEST(ConcurrentCommands, ACommandWaitsForTheLockSayingSoAndPrintsEachLineAsItGoes) {
    TemporaryFolder folder;
    const Store store(folder / "store");
    store.ensureLayout();
    fillInbox(store, folder.path(), 1);
    auto held = store.lockChanges();  // the application filing a recording, say
    ASSERT_TRUE(held);

    testing::RunningQuill ingest({"ingest", "recordings"}, folder.path(), store.root());
    EXPECT_TRUE(ingest.errHolds("waiting for another command to finish changing the store at " + store.root().string() + "\n", 30))
        << "no waiting line";
    // What it printed before it waited is in the pipe already, not held back to the end.
    EXPECT_TRUE(ingest.outHolds("inbox: " + store.inboxDir().string() + "\n", 30));
    EXPECT_FALSE(ingest.exited());
    EXPECT_TRUE(store.allNotes().empty());

    // Reading the store and a dry run change nothing and wait for no one.
    auto status = testing::runQuill({"status"}, folder.path(), store.root());
    EXPECT_EQ(status.status, 0);
    auto dryRun = testing::runQuill({"delete", "-n", "x"}, folder.path(), store.root());
    EXPECT_EQ(dryRun.err, "no note with id x\n");

    held.reset();
    auto result = ingest.finish();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(writtenIds(result.out).size(), 1u) << result.out;
    EXPECT_EQ(store.allNotes().size(), 1u);
}

}  // namespace
}  // namespace tarnwick
