/*
 * Runs StoreNoteNames against note files in a temporary folder, covering reading and writing of
 * speaker names. Written names are read back through a new Store, so the checks see what reached
 * the disk.
 */
#include "pipeline/store-note-names.hpp"

#include <gtest/gtest.h>

#include "pipeline-fixtures.hpp"
#include "support/support.hpp"
#include "tarnwick/store/store.hpp"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;

TEST(StoreNoteNames, ReadsAsStoredAndNothingForMissingOrBrokenNotes) {
    testsupport::TemporaryFolder folder;
    const fs::path root = folder / "quill";
    testing::fileNote(root, "2024-03-05-1030", "[speaker 1] Hi.", std::nullopt, {{1, "Ann"}, {3, "Cy"}});
    fs::create_directories(root / "notes" / "broken");
    // The unclosed bracket makes the header invalid YAML, so the note exists but cannot be parsed.
    testsupport::writeFile(root / "notes" / "broken" / "broken.md", "---\nid: [unclosed\n---\n");
    StoreNoteNames names(root);
    EXPECT_EQ(names.speakers("2024-03-05-1030"), (tarnwick::SpeakerNames::Map{{1, "Ann"}, {3, "Cy"}}));
    EXPECT_TRUE(names.speakers("no-such-note").empty());
    EXPECT_TRUE(names.speakers("broken").empty());
}

TEST(StoreNoteNames, WritesNormalisedNamesIntoTheNoteFileAlone) {
    testsupport::TemporaryFolder folder;
    const fs::path root = folder / "quill";
    const tarnwick::Note note = testing::fileNote(root, "n1", "[speaker 1] Hi.\n", std::nullopt, {{1, "Ann"}});
    const fs::path transcript = root / *note.transcript;
    const auto bytes = testsupport::readFile(transcript);
    // Equal bytes alone would not reveal a rewrite with the same content; the modification time
    // does.
    const auto modified = fs::last_write_time(transcript);
    CapturedLog log;
    StoreNoteNames names(root);

    // The given map replaces the old one rather than merging, so "Ann" goes. Number 0 and the
    // blank name are dropped, and "  Cy  " is trimmed.
    names.setSpeakers("n1", {{0, "Zed"}, {2, "   "}, {3, "  Cy  "}});
    EXPECT_EQ(tarnwick::Store(root).noteById("n1")->speakers, (tarnwick::SpeakerNames::Map{{3, "Cy"}}));
    names.setSpeakers("n1", {});
    EXPECT_TRUE(tarnwick::Store(root).noteById("n1")->speakers.empty());
    EXPECT_EQ(testsupport::readFile(transcript), bytes);
    EXPECT_EQ(fs::last_write_time(transcript), modified);
    EXPECT_TRUE(log.voiceMessages().empty());

    // A missing note is neither created nor reported by an exception; one log message is the only
    // trace.
    names.setSpeakers("absent", {{1, "Ann"}});
    EXPECT_FALSE(fs::exists(root / "notes" / "absent"));
    EXPECT_EQ(log.voiceMessages(), std::vector<std::string>{"could not write speaker names to note absent"});
}

}  // namespace
}  // namespace pipeline
