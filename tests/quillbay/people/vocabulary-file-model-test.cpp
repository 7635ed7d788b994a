/*
 * Exercises the vocabulary model against real files in a temporary folder: the text it shows, when
 * it writes, and how it follows changes made behind its back. The fixture holds one model, the
 * queue its events arrive through, the paths handed to the opener and a count of notifications.
 * Tests act through reload, apply, openInEditor and arm, then compare the model's text with the
 * file. Changes heard by the armed watch arrive only while the queue runs, so that test waits
 * instead of comparing at once.
 */
#include "quillbay/people/model/vocabulary-file-model.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/vocabulary/vocabulary-edit.hpp"
#include "tarnwick/vocabulary/vocabulary.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

class VocabularyFile : public ::testing::Test {
protected:
    testsupport::TemporaryFolder folder;
    fs::path root = folder.path();
    fs::path file = root / "vocabulary.md";
    platform::MainQueue queue;
    std::vector<fs::path> opened;
    // The model keeps a callback into this fixture and uses the queue, so it is declared after
    // folder, queue and opened: members are destroyed in reverse order and the model goes first.
    std::unique_ptr<VocabularyFileModel> model = std::make_unique<VocabularyFileModel>(root, queue, [this](const fs::path& p) {
        opened.push_back(p);
        return true;
    });
    int notified = 0;
    void SetUp() override { model->subscribe([this] { ++notified; }); }
    // Events arrive through the queue; waits for the text to become what is expected.
    bool shows(const std::string& text) {
        return queue.runUntil([&] { return model->markdown() == text; }, 5);
    }
    // Takes the text first, as the edits passed to apply do; addingWord wants the word first.
    static std::string addWord(const std::string& text, const std::string& word) {
        return tarnwick::VocabularyEdit::addingWord(word, text);
    }
};

TEST_F(VocabularyFile, ReadsWritesAndRefusesWhatItCannotRead) {
    // No file exists yet, and the model answers with the template instead of empty text or a
    // problem.
    EXPECT_EQ(model->markdown(), tarnwick::Vocabulary::templateText);
    writeFile(file, "## Your terms\n\n- Quillbay\n");
    model->reload();
    EXPECT_EQ(model->markdown(), "## Your terms\n\n- Quillbay\n");
    const int after = notified;
    model->reload();
    EXPECT_EQ(notified, after);  // nothing new, nobody told

    const auto stamp = fs::last_write_time(file);
    // An edit that returns its input still counts as success, so true means nothing failed, not
    // that a write took place.
    EXPECT_TRUE(model->apply([](const std::string& text) { return text; }));
    EXPECT_EQ(fs::last_write_time(file), stamp);  // unchanged: not written
    EXPECT_TRUE(model->apply([](const std::string& text) { return addWord(text, "Tarnwick"); }));
    EXPECT_EQ(readFile(file), "## Your terms\n\n- Quillbay\n- Tarnwick\n");

    writeFile(file, std::string("- caf\xe9\n"));  // Latin-1, not UTF-8
    // Byte E9 opens a three-byte UTF-8 sequence and the newline after it cannot continue one, so
    // the file does not decode. The edit has to be refused: adding a word to the empty text shown
    // instead would overwrite what the user had.
    EXPECT_FALSE(model->apply([](const std::string& text) { return addWord(text, "Sonavel"); }));
    EXPECT_EQ(model->markdown(), "");
    EXPECT_EQ(model->problem(), std::string(VocabularyFileModel::unreadableText));
    EXPECT_EQ(readFile(file), std::string("- caf\xe9\n"));
    model->openInEditor();  // still opens, writes nothing
    EXPECT_EQ(readFile(file), std::string("- caf\xe9\n"));
    EXPECT_EQ(opened, (std::vector<fs::path>{file}));
}

// Before the first recording there is no store yet: adding a word (or opening the file)
// lays the store out as every other writer does, and then the word is saved.
TEST(VocabularyFileWithoutAStore, AddingAWordOrOpeningTheFileLaysTheStoreOutFirst) {
    for (const bool viaEditor : {false, true}) {
        SCOPED_TRACE(viaEditor ? "opened in the editor" : "a word added");
        testsupport::TemporaryFolder folder;
        // Neither home nor quill exists, so the parent folders have to be made as well.
        const fs::path root = folder / "home" / "quill";
        platform::MainQueue queue;
        VocabularyFileModel model(root, queue, [](const fs::path&) { return true; });
        if (viaEditor) {
            model.openInEditor();
            EXPECT_EQ(readFile(root / "vocabulary.md"), tarnwick::Vocabulary::templateText);
        } else {
            ASSERT_TRUE(model.apply([](const std::string& text) { return tarnwick::VocabularyEdit::addingWord("Quillbay", text); }))
                << model.problem().value_or("");
            EXPECT_EQ(model.problem(), std::nullopt);
            EXPECT_NE(readFile(root / "vocabulary.md").find("- Quillbay\n"), std::string::npos);
        }
        // Neither way in touches these folders itself; they are there only if the whole store was
        // laid out.
        for (const char* folderName : {"notes", "daily", "inbox"}) EXPECT_TRUE(fs::is_directory(root / folderName)) << folderName;
        EXPECT_TRUE(fs::is_regular_file(root / "README.md"));
    }
}

TEST_F(VocabularyFile, ALinkStaysALinkAndAMissingFileStartsFromTheTemplate) {
    const fs::path real = folder / "elsewhere.md";
    writeFile(real, "## Your terms\n");
    fs::create_symlink(real, file);
    // The save has to go through the link. Renaming a new file over the link's name would turn it
    // into a regular file and leave the target without the word.
    EXPECT_TRUE(model->apply([](const std::string& text) { return addWord(text, "Dudid"); }));
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(readFile(real), addWord("## Your terms\n", "Dudid"));  // the target, edited

    // Removes the link and not its target, so vocabulary.md is now missing while elsewhere.md
    // stays.
    fs::remove(file);
    model->openInEditor();
    EXPECT_EQ(readFile(file), tarnwick::Vocabulary::templateText);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(opened.back(), file);
}

TEST_F(VocabularyFile, TheWatchFollowsTheFileThroughReplaceDeleteAndCreate) {
    writeFile(file, "first\n");
    model->reload();
    // Armed while the file exists, so the watch sits on the file and not on its folder.
    model->arm();
    EXPECT_TRUE(model->watching());
    EXPECT_FALSE(model->watchingFolder());

    // Another editor saves by renaming a new file over the old one.
    writeFile(root / ".vocabulary.md.swp", "second\n");
    // The rename puts a different file under the same name. A watch still tied to the old one
    // would miss the next write, which is why a third text follows.
    fs::rename(root / ".vocabulary.md.swp", file);
    ASSERT_TRUE(shows("second\n"));
    writeFile(file, "third\n");  // still heard after the replace
    ASSERT_TRUE(shows("third\n"));

    // A deleted file is no problem to report: the text returns to the template, and the folder is
    // watched so that a new file is noticed.
    fs::remove(file);
    ASSERT_TRUE(shows(std::string(tarnwick::Vocabulary::templateText)));
    EXPECT_FALSE(model->problem());
    EXPECT_TRUE(model->watchingFolder());

    writeFile(file, "back\n");
    ASSERT_TRUE(shows("back\n"));
    // The text can be right before the watch has moved from the folder back to the file, so the
    // queue runs a little longer.
    queue.runFor(0.1);
    EXPECT_FALSE(model->watchingFolder());
}

}  // namespace
}  // namespace quillbay
