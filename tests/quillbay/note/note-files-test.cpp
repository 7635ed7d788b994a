/*
 * Pins down how a note's stored relative paths become files below a store root, and what reading
 * them yields. The path cases use fixed roots and create nothing; the others write real files into
 * a temporary folder and point one note's fields at them in turn. A path that leaves the root, a
 * missing file or undecodable text has to end in an empty result.
 */
#include "quillbay/note/model/note-files.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace quillbay {
namespace {

void noteFilesWrite(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    testsupport::writeFile(path, bytes);
}

TEST(NoteFiles, ResolvesOnlyInsideTheRoot) {
    struct Case {
        std::string relative;
        std::optional<std::string> expected;  // below the root
    };
    // A path that names the root itself, such as "." or "notes/..", is refused like one outside
    // it. "../quill-old" begins with the same text as the root once joined, so comparing bare
    // string prefixes would let it in.
    const Case cases[] = {
        {"", std::nullopt},
        {"/abs/x.txt", std::nullopt},
        {"../outside.txt", std::nullopt},
        {"a/../../x", std::nullopt},
        {".", std::nullopt},
        {"notes/..", std::nullopt},
        {"../quill-old/notes/x.txt", std::nullopt},
        {"notes/x/x.txt", "notes/x/x.txt"},
        {"notes/../notes/x/x.txt", "notes/x/x.txt"},
        {"./notes/x/./x.txt", "notes/x/x.txt"},
    };
    // All three spellings have to normalise to /srv/quill, because the expected string is built
    // from that one form.
    for (const std::string root : {"/srv/quill", "/srv/quill/", "/srv/other/../quill"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(root + " + " + c.relative);
            const auto url = NoteFiles::resolve(c.relative, root);
            if (c.expected) {
                ASSERT_TRUE(url);
                EXPECT_EQ(url->string(), "/srv/quill/" + *c.expected);
            } else {
                EXPECT_FALSE(url);
            }
        }
    }
}

TEST(NoteFiles, ReadsTheTranscriptTrimmedAndRaw) {
    testsupport::TemporaryFolder folder;
    const auto root = folder.path();
    noteFilesWrite(root / "notes/a/a.txt", "\n\n  Hello there.\nSecond line.\n\n");
    // The byte 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent, which makes the
    // file invalid as text.
    noteFilesWrite(root / "notes/b/b.txt", std::string("caf\xc3", 4));
    noteFilesWrite(folder.path().parent_path() / (root.filename().string() + "-old") / "x.txt", "outside");

    NoteSummary note;
    EXPECT_EQ(NoteFiles::readTranscript(note, root), "");
    EXPECT_FALSE(NoteFiles::readRawTranscript(note, root));

    note.transcript = "notes/a/a.txt";
    EXPECT_EQ(NoteFiles::readTranscript(note, root), "Hello there.\nSecond line.");
    EXPECT_EQ(NoteFiles::readRawTranscript(note, root), "\n\n  Hello there.\nSecond line.\n\n");

    note.transcript = "notes/b/b.txt";  // not UTF-8
    EXPECT_EQ(NoteFiles::readTranscript(note, root), "");
    EXPECT_FALSE(NoteFiles::readRawTranscript(note, root));

    for (const std::string& path : std::vector<std::string>{"notes/missing.txt", "notes/a", "../" + root.filename().string() + "-old/x.txt"}) {
        note.transcript = path;
        EXPECT_EQ(NoteFiles::readTranscript(note, root), "") << path;
        EXPECT_FALSE(NoteFiles::readRawTranscript(note, root)) << path;
    }
    // This folder lies beside the temporary one, not inside it, so the test deletes it by itself.
    std::filesystem::remove_all(folder.path().parent_path() / (root.filename().string() + "-old"));
}

TEST(NoteFiles, TheVideoComesOnlyFromItsOwnField) {
    testsupport::TemporaryFolder folder;
    noteFilesWrite(folder / "notes/a/a.m4a", "audio");
    noteFilesWrite(folder / "notes/a/a.mov", "movie");
    NoteSummary note;
    note.media = "notes/a/a.m4a";
    EXPECT_FALSE(NoteFiles::video(note, folder.path()));  // a movie beside the audio is not the note's
    // The media field stays set during the loop, so each refusal also shows that the video does
    // not fall back to it.
    for (const std::string path : {"", "/notes/a/a.mov", "../a.mov"}) {
        note.video = path;
        EXPECT_FALSE(NoteFiles::video(note, folder.path())) << path;
    }
    note.video = "notes/a/a.mov";
    EXPECT_EQ(NoteFiles::video(note, folder.path()), folder.path() / "notes/a/a.mov");
    EXPECT_EQ(NoteFiles::media(note, folder.path()), folder.path() / "notes/a/a.m4a");
}

}  // namespace
}  // namespace quillbay
