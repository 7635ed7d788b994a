/*
 * Checks how AIFolder::writeGuides brings AGENTS.md and CLAUDE.md in line with a manifest, which
 * is both its input and its output. The list of guides in the manifest tells which files the
 * system wrote, with their stamps and digests, and the call updates that list. Most of the work
 * follows one pattern: a first run, a change to the files or the list, a second run, then a
 * comparison of bytes, stamps and list. A file the person made or changed must stay as it is and
 * drop out of the list.
 */
#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

std::string goldenGuide(const fs::path& root) {
    std::string text = readFile(testsupport::sourceDirectory() / "tests/tarnwick/ai-folder/ai-folder-guide.golden.md");
    const std::string marker = "@ROOT@";
    // Fills in the first marker only. A golden file without the marker would make find return
    // npos, and replace would then throw std::out_of_range.
    text.replace(text.find(marker), marker.size(), root.string());
    return text;
}

// Takes the digest from the sha256sum tool, so the expected value does not come from the code
// under test. The tool prints 64 hex digits before the file name, which the substr cuts off.
std::string sha256sumOf(const fs::path& file) {
    auto result = runCommand({"sha256sum", file.string()});
    EXPECT_EQ(result.status, 0) << result.error;
    return result.output.substr(0, 64);
}

// The guides writeGuides leaves, after a first run on an empty folder when fresh is set.
struct GuideRun {
    // Has to stay the first member: aiFolder's path is built from it, and being destroyed last it
    // outlives the objects that use it.
    TemporaryFolder folder;
    AIFolder aiFolder{Store(folder / "store")};
    AIFolderManifest manifest;

    GuideRun() { fs::create_directories(aiFolder.directory()); }
    fs::path guide(std::string_view name) const { return aiFolder.directory() / name; }
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        for (const auto& guide : manifest.guides) names.push_back(guide.name);
        return names;
    }
};

TEST(AIFolderGuides, AnEmptyFolderGetsBothGuidesWithTheirDigests) {
    GuideRun run;
    run.aiFolder.writeGuides(run.manifest);
    const std::string expected = goldenGuide(run.folder / "store");
    EXPECT_EQ(AIFolder::guideText(run.folder / "store"), expected);
    EXPECT_EQ(AIFolder::guideText(run.folder.path().string() + "/store/"), expected);  // no trailing slash
    ASSERT_EQ(run.listed(), (std::vector<std::string>{"AGENTS.md", "CLAUDE.md"}));
    for (const auto& guide : run.manifest.guides) {
        SCOPED_TRACE(guide.name);
        EXPECT_EQ(readFile(run.guide(guide.name)), expected);
        EXPECT_EQ(guide.role, AIFileRole::guide);
        EXPECT_EQ(guide.source, std::nullopt);
        EXPECT_EQ(guide.sourceStamp, std::nullopt);
        EXPECT_EQ(guide.stamp, AIFileStamp::of(run.guide(guide.name), false));
        EXPECT_EQ(guide.sha256, sha256sumOf(run.guide(guide.name)));
    }
    // Asks a temporary copy, so run.manifest itself stays untouched for the comparison that
    // follows.
    EXPECT_TRUE(AIFolderManifest{run.manifest}.isTrustworthy());

    // Nothing changed: nothing is written again.
    const AIFolderManifest before = run.manifest;
    run.aiFolder.writeGuides(run.manifest);
    EXPECT_EQ(run.manifest, before);
}

TEST(AIFolderGuides, LeavesThePersonsGuidesAlone) {
    struct Case {
        std::string name;
        std::function<void(GuideRun&)> change;  // after a first run
        std::vector<std::string> listed;
        std::vector<std::string> rewritten;  // of the system's, written anew
    };
    const std::vector<Case> cases = {
        {"a person's AGENTS.md from the start",
         [](GuideRun& run) {
             // With the list emptied, AGENTS.md counts as a file the system never wrote, not as an
             // edited one of its own. Removing CLAUDE.md leaves a free name, so the second run has
             // exactly one guide to write.
             run.manifest.guides.clear();
             writeFile(run.guide("AGENTS.md"), "my own rules\n");
             fs::remove(run.guide("CLAUDE.md"));
         },
         {"CLAUDE.md"},
         {"CLAUDE.md"}},
        {"the system's CLAUDE.md edited",
         [](GuideRun& run) { writeFile(run.guide("CLAUDE.md"), readFile(run.guide("CLAUDE.md")) + "More.\n"); },
         {"AGENTS.md"},
         {}},
        {"the system's AGENTS.md replaced by a link",
         [](GuideRun& run) {
             fs::remove(run.guide("AGENTS.md"));
             // Reading through the link gives exactly the guide's text, so only a look at the link
             // itself can tell that this is no longer the system's file.
             fs::create_symlink(run.guide("CLAUDE.md"), run.guide("AGENTS.md"));
         },
         {"CLAUDE.md"},
         {}},
        {"the system's AGENTS.md deleted", [](GuideRun& run) { fs::remove(run.guide("AGENTS.md")); },
         {"AGENTS.md", "CLAUDE.md"},
         {"AGENTS.md"}},
        {"a copy of the guide made by hand",
         [](GuideRun& run) {
             // The second entry is CLAUDE.md, since AGENTS.md is listed first. Its text then
             // returns as a new, unlisted file, and because the bytes equal the guide's it is
             // taken into the list without being written.
             run.manifest.guides.erase(run.manifest.guides.begin() + 1);
             const std::string text = readFile(run.guide("CLAUDE.md"));
             fs::remove(run.guide("CLAUDE.md"));
             writeFile(run.guide("CLAUDE.md"), text);
         },
         {"AGENTS.md", "CLAUDE.md"},
         {}},
        {"a person's different file under a name no manifest lists",
         [](GuideRun& run) {
             // Unlisted as in the case before, but one byte short of the guide's text. That is
             // enough to make it the person's, so it is not adopted.
             run.manifest.guides.erase(run.manifest.guides.begin() + 1);
             writeFile(run.guide("CLAUDE.md"), readFile(run.guide("CLAUDE.md")).substr(1));
         },
         {"AGENTS.md"},
         {}},
        {"a folder at a guide's name",
         [](GuideRun& run) {
             fs::remove(run.guide("CLAUDE.md"));
             fs::create_directories(run.guide("CLAUDE.md"));
         },
         {"AGENTS.md"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuideRun run;
        run.aiFolder.writeGuides(run.manifest);
        c.change(run);
        // Taken after the change and before the second run, so unchanged means as the person left
        // it, not as the first run wrote it.
        std::map<std::string, std::optional<AIFileStamp>> before;
        std::map<std::string, std::string> bytes;
        for (std::string_view name : AIFolder::guideNames) {
            before[std::string(name)] = AIFileStamp::of(run.guide(name), false);
            // Only regular files have bytes to remember; a folder at a guide's name is compared by
            // its stamp result alone.
            if (AIFiles::isRegularFile(run.guide(name))) bytes[std::string(name)] = readFile(run.guide(name));
        }
        run.aiFolder.writeGuides(run.manifest);
        EXPECT_EQ(run.listed(), c.listed);
        for (std::string_view name : AIFolder::guideNames) {
            const std::string key(name);
            const bool rewritten = std::find(c.rewritten.begin(), c.rewritten.end(), key) != c.rewritten.end();
            const bool listed = std::find(c.listed.begin(), c.listed.end(), key) != c.listed.end();
            SCOPED_TRACE(key);
            if (rewritten) {
                EXPECT_EQ(readFile(run.guide(name)), AIFolder::guideText(run.aiFolder.store().root()));
            } else {
                EXPECT_EQ(AIFileStamp::of(run.guide(name), false), before[key]) << "left as it was";
                if (bytes.count(key)) {
                    EXPECT_EQ(readFile(run.guide(name)), bytes[key]);
                }
            }
            if (listed) {
                // Turns a name into a position in the list. AGENTS.md comes first when listed and
                // CLAUDE.md last, so CLAUDE.md is at 1 in a list of two and at 0 when it stands
                // alone.
                EXPECT_EQ(run.manifest.guides[key == "AGENTS.md" ? 0 : c.listed.size() - 1].stamp,
                          AIFileStamp::of(run.guide(name), false));
            }
        }
    }
}

TEST(AIFolderGuides, AMovedStoreRewritesItsUnchangedGuides) {
    TemporaryFolder folder;
    AIFolderManifest manifest;
    fs::create_directories(folder / "before" / "for-ai");
    AIFolder(Store(folder / "before")).writeGuides(manifest);
    // Both guides hold the same text, so one old digest serves for the check of either.
    const std::string oldDigest = *manifest.guides[0].sha256;
    fs::rename(folder / "before", folder / "after");  // the stamps move with the files

    AIFolder moved(Store(folder / "after"));
    // The stamps still match, so they alone would say there is nothing to do. The text names the
    // store's root, though, and that has changed, so both guides are out of date. They may be
    // replaced because the matching stamps show that nobody edited them.
    moved.writeGuides(manifest);
    ASSERT_EQ(manifest.guides.size(), 2u);
    for (const auto& guide : manifest.guides) {
        EXPECT_NE(guide.sha256, oldDigest);
        EXPECT_EQ(readFile(moved.directory() / guide.name), goldenGuide(folder / "after"));
        EXPECT_EQ(guide.sha256, sha256sumOf(moved.directory() / guide.name));
    }
}

}  // namespace
}  // namespace tarnwick
