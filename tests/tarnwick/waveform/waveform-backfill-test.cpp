#include "tarnwick/waveform/waveform-backfill.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"
#include "tarnwick/waveform/waveform.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::makeAudio;
using testing::noteOf;
using testing::put;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

TEST(WaveformBackfill, FillsInWhatIsMissingAndRefusesAudioOutsideTheNote) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    const fs::path notes = store.notesDir();
    auto nested = [&](const std::string& id, std::optional<std::string> media, std::optional<std::string> waveform = std::nullopt) {
        Note note = noteOf(id, "rec-" + id);
        note.media = std::move(media);
        note.waveform = std::move(waveform);
        put(notes / id / (id + ".md"), note);
    };
    makeAudio(folder / "tone.wav", 1.5);
    auto audioAt = [&](const fs::path& path) {
        fs::create_directories(path.parent_path());
        fs::copy_file(folder / "tone.wav", path);
    };

    audioAt(notes / "a" / "a.wav");
    nested("a", "notes/a/a.wav");                      // written
    audioAt(notes / "b" / "b.wav");
    nested("b", "notes/b/b.wav", "");                  // skipped: has a waveform, even an empty one
    nested("c", "");                                   // skipped: empty media
    nested("d", "notes/d/d.wav");                      // skipped: its file is missing
    nested("e", "notes/a/a.wav");                      // refused: another note's folder
    nested("f", (folder / "tone.wav").string());       // refused: outside the store
    fs::create_directories(notes / "g");
    const auto single = notes / "g" / "g.wav";
    ASSERT_EQ(testsupport::runCommand({"sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1", "-",
                                       single.string()}, std::string("\x10\x27", 2)).status, 0);
    nested("g", "notes/g/g.wav");                      // failed: a single sample gives no bars
    Note legacy = noteOf("l", "rec-l");
    legacy.media = "media/l.wav";
    put(notes / "l.md", legacy);
    audioAt(store.mediaDir() / "l.wav");               // written: legacy audio in media/
    Note legacyOutside = noteOf("m", "rec-m");
    legacyOutside.media = "notes/a/a.wav";
    put(notes / "m.md", legacyOutside);                // refused: legacy audio must be in media/
    writeFile(notes / "z.md", "no front matter");      // not counted

    const std::string bOnDisk = readFile(notes / "b" / "b.md");
    BackfillReport report = backfillWaveforms(store, false);
    EXPECT_EQ(report, (BackfillReport{2, 3, 3, {"g"}, {}}));
    const auto expected = Waveform::encoded(folder / "tone.wav");
    ASSERT_TRUE(expected);
    for (const std::string id : {"a", "l"}) {
        SCOPED_TRACE(id);
        auto note = store.noteById(id);
        ASSERT_TRUE(note);
        EXPECT_EQ(note->waveform, expected);
        EXPECT_EQ(note->media, id == "a" ? "notes/a/a.wav" : "media/l.wav");
    }
    EXPECT_EQ(readFile(notes / "b" / "b.md"), bOnDisk);
    EXPECT_EQ(store.noteById("e")->waveform, std::nullopt);

    EXPECT_EQ(backfillWaveforms(store, false), (BackfillReport{0, 5, 3, {"g"}, {}}));
    // Forced: every note whose audio exists and decodes, the empty waveform of b included.
    EXPECT_EQ(backfillWaveforms(store, true), (BackfillReport{3, 2, 3, {"g"}, {}}));
    EXPECT_EQ(store.noteById("b")->waveform, expected);
}

TEST(WaveformBackfill, LeavesANoteAloneThatItCouldNotWriteBackReadable) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    fs::create_directories(store.notesDir() / "h");
    makeAudio(store.notesDir() / "h" / "h.wav", 1);
    // An offset no clock has, written by hand; it reads, but would be written as +100:39.
    Note note = noteOf("h", "rec-h");
    note.media = "notes/h/h.wav";
    put(store.notesDir() / "h" / "h.md", note);
    std::string text = readFile(store.notesDir() / "h" / "h.md");
    text.replace(text.find("+01:00"), 6, "+99:99");
    writeFile(store.notesDir() / "h" / "h.md", text);
    ASSERT_TRUE(store.noteById("h"));

    const BackfillReport report = backfillWaveforms(store, true);
    EXPECT_EQ(report.failed, std::vector<std::string>{"h"});
    // Why is said, never taken for audio that would not decode.
    ASSERT_EQ(report.writeErrors.size(), 1u);
    EXPECT_TRUE(report.writeErrors.at("h").starts_with("refusing to rewrite " + (store.notesDir() / "h" / "h.md").string() + ": "))
        << report.writeErrors.at("h");
    EXPECT_EQ(readFile(store.notesDir() / "h" / "h.md"), text);
}

}  // namespace
}  // namespace tarnwick
