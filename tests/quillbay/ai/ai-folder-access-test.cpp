#include "quillbay/ai/model/ai-folder-access.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;

TEST(AIFolderAccess, ReadsTheMembersAndSaysWhenSyncingFailed) {
    TemporaryFolder folder;
    const fs::path root = folder / "store";
    EXPECT_FALSE(AIFolderAccess::exists(root));
    EXPECT_EQ(AIFolderAccess::members(root, true, false), std::set<std::string>{});

    // An id so long that no temporary fits beside its copies: they can only be adopted, and a
    // changed transcript cannot be copied again.
    const std::string id(248, 'l');
    tarnwick::testing::putNested(root, id, "uuid-long", "words\n");
    tarnwick::testing::putNested(root, "short", "uuid-short", "words\n");
    const tarnwick::AIFolder aiFolder{tarnwick::Store(root)};
    fs::create_directories(aiFolder.memberDirectory(id));
    for (const std::string& name : {id + ".md", id + ".txt"}) {
        fs::copy_file(root / "notes" / id / name, aiFolder.memberDirectory(id) / name);
    }
    aiFolder.add(id, false);
    aiFolder.add("short", false);
    testsupport::writeFile(root / "notes" / id / (id + ".txt"), "other words\n");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(AIFolderAccess::members(root, false, false), (std::set<std::string>{id, "short"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no sync, no line";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(AIFolderAccess::members(root, true, false), (std::set<std::string>{id, "short"}));
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.starts_with("Quillbay: the AI folder could not be brought up to date: could not copy ")) << line;
    EXPECT_TRUE(line.ends_with(": File name too long\n")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

    // A link to a folder exists for the file manager, but the AI folder will not use it.
    TemporaryFolder linked;
    fs::create_directories(linked / "elsewhere");
    fs::create_directories(linked / "store");
    fs::create_symlink(linked / "elsewhere", linked / "store" / "for-ai");
    EXPECT_TRUE(AIFolderAccess::exists(linked / "store"));
    EXPECT_EQ(AIFolderAccess::members(linked / "store", true, true), std::set<std::string>{});
}

}  // namespace
}  // namespace quillbay
