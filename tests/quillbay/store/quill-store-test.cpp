/*
 * Checks how QuillStore picks its root, hands out file names in the inbox and describes a
 * recording in a sidecar. The root comes from the environment or the home folder, and the inbox is
 * derived from it. Free stems depend on the files present, so the test adds files between calls
 * and watches the answer move. The folder is opened through a callback that the test supplies.
 */
#include "quillbay/store/quill-store.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace quillbay {
namespace {

TEST(QuillStore, ResolvesLikeTheStoreTool) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::filesystem::path root;
        bool fromEnvironment;
    };
    // An empty QUILL_HOME counts as unset: the root is quill under the home folder and
    // fromEnvironment stays false.
    const Case cases[] = {
        {{}, "/home/ada/quill", false},
        {{{"QUILL_HOME", ""}}, "/home/ada/quill", false},
        {{{"QUILL_HOME", "/srv/notes"}}, "/srv/notes", true},
    };
    for (const Case& c : cases) {
        const auto store = QuillStore::resolve(c.environment, "/home/ada");
        EXPECT_EQ(store.root, c.root);
        EXPECT_EQ(store.fromEnvironment, c.fromEnvironment);
        EXPECT_EQ(store.inbox(), c.root / "inbox");
    }
    // A leading tilde is the home folder, as the store's own rule has it.
    const auto tilde = QuillStore::resolve({{"QUILL_HOME", "~/elsewhere"}}, "/home/ada");
    EXPECT_TRUE(tilde.fromEnvironment);
    EXPECT_EQ(tilde.root.filename(), "elsewhere");
    EXPECT_NE(tilde.root.string().front(), '~');
}

TEST(QuillStore, FreeStemsInTheInbox) {
    testsupport::TemporaryFolder folder;
    QuillStore store{folder / "deep" / "store", false};
    const std::string base = "2026-12-17-031500";
    EXPECT_EQ(store.freeStem(base), base);  // no inbox yet: nothing taken
    store.ensureInbox();
    EXPECT_TRUE(std::filesystem::is_directory(store.inbox()));
    store.ensureInbox();  // again: nothing to do
    EXPECT_EQ(store.freeStem(base), base);
    testsupport::writeFile(store.inbox() / ("." + base + ".part.m4a"), "");  // a hidden part file does not begin with it
    EXPECT_EQ(store.freeStem(base), base);
    testsupport::writeFile(store.inbox() / (base + ".m4a"), "");
    // Numbering starts at -2, the bare stem being the first. The extension does not matter, so the
    // .json below takes -2 as well.
    EXPECT_EQ(store.freeStem(base), base + "-2");
    testsupport::writeFile(store.inbox() / (base + "-2.json"), "");
    EXPECT_EQ(store.freeStem(base), base + "-3");
    for (int n = 3; n <= 99; ++n) testsupport::writeFile(store.inbox() / (base + "-" + std::to_string(n) + ".m4a"), "");
    // The search ends at 99 and returns that stem even though a file has it, so the result alone
    // does not prove a free name.
    EXPECT_EQ(store.freeStem(base), base + "-99");  // all taken

    testsupport::writeFile(folder / "file", "");
    // The root is a plain file, so no inbox folder can be made beneath it.
    QuillStore blocked{folder / "file", false};
    EXPECT_THROW(blocked.ensureInbox(), std::filesystem::filesystem_error);
}

TEST(QuillStore, StemsAndSidecars) {
    // 2026-12-17 03:15:09 UTC.
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1797477309)) + std::chrono::milliseconds(900);
    // The extra 900 ms are cut, not rounded, or the stem would end in 10. The zone decides the
    // date as well: five hours earlier is 22:15:09 on the day before.
    EXPECT_EQ(QuillStore::stem(time, platform::TimeZone::fixed(0)), "2026-12-17-031509");
    EXPECT_EQ(QuillStore::stem(time, platform::TimeZone::fixed(-5 * 3600)), "2026-12-16-221509");
    EXPECT_EQ(QuillStore::stem(time, *platform::TimeZone::named("Asia/Kolkata")), "2026-12-17-084509");

    // app and source are not among these values; dictionary() adds them itself. Both sides are
    // dumped with sorted keys, so key order and spacing do not count.
    QuillStore::Sidecar sidecar{"6F1C2B8A-0000-4000-8000-000000000001", time, 12.5, true, "Hello \"there\"", "nemotron"};
    const auto parsed = platform::JsonValue::parse(sidecar.dictionary().dumpPrettySorted());
    const auto expected = platform::JsonValue::parse(R"({"app":"quillbay","duration_sec":12.5,"engine":"nemotron",
        "id":"6F1C2B8A-0000-4000-8000-000000000001","saw_signal":true,"source":"hotkey",
        "started_at":"2026-12-17T03:15:09Z","transcript":"Hello \"there\""})");
    EXPECT_EQ(parsed.dumpPrettySorted(), expected.dumpPrettySorted());
}

// The store's folder opened for the user: laid out first when nothing stands at its root,
// opened as it is otherwise, and nothing opened when it cannot be made.
TEST(QuillStore, OpeningTheFolderMakesAStoreNotMadeYet) {
    testsupport::TemporaryFolder folder;
    std::vector<std::filesystem::path> opened;
    const auto open = [&](const std::filesystem::path& path) {
        opened.push_back(path);
        return true;
    };
    const QuillStore fresh{folder / "quill"};
    // An empty result means success; otherwise it holds the message.
    EXPECT_EQ(fresh.openFolder(open), std::nullopt);
    EXPECT_EQ(opened, std::vector<std::filesystem::path>{fresh.root});
    for (const char* made : {"notes", "daily", "inbox", "README.md", "vocabulary.md"})
        EXPECT_TRUE(std::filesystem::exists(fresh.root / made)) << made;

    const QuillStore existing{folder / "existing"};
    std::filesystem::create_directory(existing.root);
    EXPECT_EQ(existing.openFolder(open), std::nullopt);
    EXPECT_EQ(opened.back(), existing.root);
    EXPECT_TRUE(std::filesystem::is_empty(existing.root));

    testsupport::writeFile(folder / "plain-file", "x");
    const QuillStore blocked{folder / "plain-file" / "quill"};
    const auto failure = blocked.openFolder(open);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("could not make the store at " + blocked.root.string() + ": ")) << *failure;
    // Still the two from before: open was not called for the root that failed.
    EXPECT_EQ(opened.size(), 2u);
}

}  // namespace
}  // namespace quillbay
