// Dropped files copied into a temporary inbox: which are taken, the names of the copies,
// and that nothing already there is ever replaced.

#include "quillbay/island/model/audio-drop.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

#include "platform/time/time-zone.hpp"
#include "support/support.hpp"
#include "tarnwick/ingest/inbox-recording.hpp"
#include "tarnwick/store/store.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;

// Runs AudioDrop::accept on real files in temporary folders and checks both the names it returns
// and what is then on disk. The first test is a table of drops, each into an inbox filled
// beforehand; the second covers an inbox still to be made, one that cannot be made, and entries
// that are not regular files. The last hands its copy on to tarnwick::scanInbox, where the copied
// modification time decides whether the recording is ready and when it started. The tests share no
// state.
TEST(AudioDrop, CopiesTheAcceptedFilesUnderFreeNamesAndRefusesTheRest) {
    struct Case {
        std::string name;
        std::vector<std::string> dropped;
        // Written before the drop, each with its own name in its contents, so a copy laid over one
        // of them shows up as changed bytes.
        std::vector<std::string> alreadyInInbox;
        // Both lists are compared in order: the names given to the copies, then the dropped names
        // that were refused.
        AudioDrop::Result expected;
    };
    // Numbering starts at 2 and goes before the last extension, so x.tar.mp3 becomes x.tar-2.mp3.
    // With talk.m4a and talk-2.m4a both taken, the next free name is talk-3.m4a.
    const Case cases[] = {
        {"audio with text", {"a.m4a", "b.txt"}, {}, {{"a.m4a"}, {"b.txt"}}},
        {"only text", {"b.txt", "notes.md"}, {}, {{}, {"b.txt", "notes.md"}}},
        {"nothing", {}, {}, {{}, {}}},
        {"the first free number", {"talk.m4a"}, {"talk.m4a", "talk-2.m4a"}, {{"talk-3.m4a"}, {}}},
        {"a free plain name beats a number", {"talk.m4a"}, {"talk-2.m4a"}, {{"talk.m4a"}, {}}},
        {"case kept", {"Talk.MOV"}, {"Talk.MOV"}, {{"Talk-2.MOV"}, {}}},
        {"the last extension only", {"x.tar.mp3"}, {"x.tar.mp3"}, {{"x.tar-2.mp3"}, {}}},
        {"upper case extensions", {"Memo.M4A", "take.WAV"}, {}, {{"Memo.M4A", "take.WAV"}, {}}},
        {"kinds the pipeline does not open", {"a.aac", "b.opus", "c.webm", "talk.m4a.txt", "README"},
         {},
         {{}, {"a.aac", "b.opus", "c.webm", "talk.m4a.txt", "README"}}},
        {"every accepted kind",
         {"1.m4a", "2.mp3", "3.wav", "4.aiff", "5.aif", "6.caf", "7.mp4", "8.mov", "9.flac", "10.ogg"},
         {},
         {{"1.m4a", "2.mp3", "3.wav", "4.aiff", "5.aif", "6.caf", "7.mp4", "8.mov", "9.flac", "10.ogg"}, {}}},
        {"two of one name in one drop", {"one/talk.m4a", "two/talk.m4a"}, {}, {{"talk.m4a", "talk-2.m4a"}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so a name taken in one case cannot raise the number expected
        // in the next.
        testsupport::TemporaryFolder folder;
        const fs::path inbox = folder / "store" / "inbox";
        fs::create_directories(inbox);
        for (const auto& name : c.alreadyInInbox) testsupport::writeFile(inbox / name, "kept " + name);
        std::vector<fs::path> files;
        for (const auto& name : c.dropped) {
            const fs::path file = folder / "dragged" / name;
            // A dropped name may hold a folder, as one/talk.m4a and two/talk.m4a do; both sources
            // can then exist at once, while the inbox sees the same last component twice.
            fs::create_directories(file.parent_path());
            testsupport::writeFile(file, "audio " + name);
            files.push_back(file);
        }
        EXPECT_EQ(AudioDrop::accept(files, inbox), c.expected);
        for (const auto& name : c.alreadyInInbox) EXPECT_EQ(testsupport::readFile(inbox / name), "kept " + name);
        // Only the presence of a regular file is checked here; the next test compares a copy's
        // bytes.
        for (std::size_t i = 0; i < c.expected.copied.size(); ++i) {
            const fs::path copy = inbox / c.expected.copied[i];
            EXPECT_TRUE(fs::is_regular_file(copy));
        }
        // The dragged files stay where they were.
        for (const auto& file : files) EXPECT_TRUE(fs::exists(file));
    }
}

TEST(AudioDrop, CreatesTheInboxAndRefusesWhatIsNoRegularFile) {
    testsupport::TemporaryFolder folder;
    // Neither of these two folders exists yet, so accept has to create both levels.
    const fs::path inbox = folder / "new store" / "inbox";
    const fs::path audio = folder / "memo.m4a";
    testsupport::writeFile(audio, std::string(200000, 'a'));
    // A folder with an accepted extension: its name alone would pass, so it must be refused for
    // what it is. gone.mp3 below is never created.
    fs::create_directories(folder / "album.m4a");
    const AudioDrop::Result result = AudioDrop::accept({audio, folder / "album.m4a", folder / "gone.mp3"}, inbox);
    EXPECT_EQ(result.copied, std::vector<std::string>{"memo.m4a"});
    EXPECT_EQ(result.rejected, (std::vector<std::string>{"album.m4a", "gone.mp3"}));
    EXPECT_EQ(testsupport::readFile(inbox / "memo.m4a"), std::string(200000, 'a'));
    EXPECT_FALSE(fs::exists(inbox / "album.m4a"));

    // An inbox that cannot be made fails every copy.
    testsupport::writeFile(folder / "file", "");
    // A regular file stands where the parent folder should be, so no inbox can be made under it.
    // The failure comes back as a rejected name, not as an exception.
    const AudioDrop::Result blocked = AudioDrop::accept({audio}, folder / "file" / "inbox");
    EXPECT_TRUE(blocked.copied.empty());
    EXPECT_EQ(blocked.rejected, std::vector<std::string>{"memo.m4a"});
}

// The inbox files a recording without a sidecar once it has rested unchanged; a copy that
// took the time of the drop would look still being written to the filing the drop starts.
TEST(AudioDrop, ACopyKeepsTheDraggedFilesTimesSoTheInboxFilesItAtOnce) {
    testsupport::TemporaryFolder folder;
    const fs::path audio = folder / "dragged" / "Memo.wav";
    fs::create_directories(audio.parent_path());
    testsupport::writeFile(audio, std::string(64044, 'a'));
    const std::time_t recorded = std::time(nullptr) - 3 * 3600;
    // utimensat takes the access time first, then the modification time. They lie a minute apart,
    // so swapping them would show, and the odd nanoseconds would expose a copy cut to whole
    // seconds.
    const timespec times[2] = {{recorded - 60, 250'000'000}, {recorded, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, audio.c_str(), times, 0), 0);

    const tarnwick::Store store(folder / "store");
    ASSERT_EQ(AudioDrop::accept({audio}, store.inboxDir()).copied, std::vector<std::string>{"Memo.wav"});
    struct stat copy {};
    ASSERT_EQ(::stat((store.inboxDir() / "Memo.wav").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mtim.tv_sec, recorded);
    EXPECT_EQ(copy.st_mtim.tv_nsec, 123'456'789);
    // Reading a file can move its access time, so this holds only if the copy gets the time the
    // source had before its bytes were read.
    EXPECT_EQ(copy.st_atim.tv_sec, recorded - 60);

    // With a zero offset the scan's civil time is UTC, which makes it comparable with gmtime_r
    // below.
    const auto zone = platform::TimeZone::fixed(0);
    const auto scan = tarnwick::scanInbox(store, tarnwick::inboxSettleSeconds, std::nullopt, zone);
    EXPECT_TRUE(scan.unsettled.empty());
    ASSERT_EQ(scan.ready.size(), 1u);
    EXPECT_EQ(scan.ready[0].label(), "Memo.wav");
    std::tm civil{};
    ::gmtime_r(&recorded, &civil);
    // Started when the dragged file was last written, not when it was dropped.
    const auto& started = scan.ready[0].startedAt;
    // A tm counts years from 1900 and months from 0: tm_year 100 with tm_mon 0 is January 2000.
    EXPECT_EQ(std::vector<std::int64_t>({started.year, started.month, started.day, started.hour, started.minute, started.second}),
              std::vector<std::int64_t>({civil.tm_year + 1900, civil.tm_mon + 1, civil.tm_mday, civil.tm_hour, civil.tm_min, civil.tm_sec}));
}

}  // namespace
}  // namespace quillbay
