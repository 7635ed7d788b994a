/*
 * Checks how finished and interrupted recordings leave the inbox. A commit moves a hidden partial
 * file to its visible name and then writes a JSON sidecar; after a crash, a sweep removes leftover
 * side files while a second pass surfaces hidden recordings with a salvaged sidecar. Name rules
 * are tested on plain lists of names, and the passes on temporary folders whose file times are set
 * by hand. Both passes take the settling time in seconds, the current time and the start of the
 * process as arguments, so no test has to wait.
 */
#include "tarnwick/ingest/inbox-handover.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/files/file-error.hpp"
#include "platform/json/json-value.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::LogLines;
using testing::namesIn;
using testing::setModified;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// In seconds since 1970: 13:15:02 UTC on 7 March 2025, which is the 14:15:02 of the stem in a zone
// one hour ahead.
constexpr double processStart = 1741353302.0;
// One minute into the process, so a file stamped processStart has long settled and can only be
// left alone for belonging to this process.
constexpr double now = processStart + 60;
// The stem of a recording started at 14:15:02 on 7 March 2025.
const std::string stem = "2025-03-07-141502";

// Starts with old files under both final names, so the commit has to replace them and not merely
// create them.
TEST(InboxCommit, GivesTheAudioItsNameAndThenWritesTheSidecar) {
    TemporaryFolder folder;
    const auto part = folder / ("." + stem + ".part.m4a");
    const auto audio = folder / (stem + ".m4a");
    const auto sidecar = folder / (stem + ".json");
    writeFile(part, "new audio");
    writeFile(audio, "old audio");
    writeFile(sidecar, "old sidecar");
    // If the temporary were reopened without being cut to length, the tail of this longer text
    // would survive behind the new sidecar.
    writeFile(folder / ("." + stem + ".json.part"), "a longer leftover of a crashed commit");

    commitInboxRecording(part, audio, sidecar, R"({"id": "A"})");
    EXPECT_EQ(readFile(audio), "new audio");
    EXPECT_EQ(readFile(sidecar), R"({"id": "A"})");
    // Neither the partial audio nor the sidecar's temporary is left behind.
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{stem + ".json", stem + ".m4a"}));

    // The first commit used up the partial file, so the same call again must refuse, with an error
    // that tells this case from a failed move.
    try {
        commitInboxRecording(part, audio, sidecar, "{}");
        FAIL() << "expected a refusal";
    } catch (const InboxCommitError& error) {
        EXPECT_EQ(error.errorCase(), InboxCommitError::Case::partFileMissing);
        EXPECT_EQ(error.description(), "." + stem + ".part.m4a is no longer in the inbox -- it was committed by something else");
        EXPECT_STREQ(error.what(), error.description().c_str());
    }
    // The refusal comes before anything is written, so the empty object passed above has not
    // replaced the sidecar.
    EXPECT_EQ(readFile(sidecar), R"({"id": "A"})");
    EXPECT_EQ(inboxCommitAction(true), InboxCommitAction::commit);
    EXPECT_EQ(inboxCommitAction(false), InboxCommitAction::refusePartFileMissing);

    // A folder in the audio's way: the move fails and the partial file stays.
    writeFile(part, "more audio");
    // A file cannot be renamed over a directory, so the move fails with a FileError and the
    // recording can still be committed later.
    fs::create_directories(folder / "blocked" / "inner");
    EXPECT_THROW(commitInboxRecording(part, folder / "blocked", sidecar, "{}"), platform::FileError);
    EXPECT_EQ(readFile(part), "more audio");
}

TEST(InboxCommit, APartFileAReadOnlyInboxNeverHeldIsNotSaidToBeCommitted) {
    TemporaryFolder folder;
    // Only a read-only file system gives EROFS; mounting one takes root, as in CI.
    if (testsupport::runCommand({"mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", folder.path().string()}).status != 0)
        GTEST_SKIP() << "cannot mount a read-only file system here";
    // The order of the handlers carries the test: a refusal claiming that something else committed
    // the file is no FileError and lands in the second one, which fails. ADD_FAILURE is used
    // because FAIL would return at once and leave the file system mounted.
    try {
        commitInboxRecording(folder / ("." + stem + ".part.m4a"), folder / (stem + ".m4a"), folder / (stem + ".json"), "{}");
        ADD_FAILURE() << "committed";
    } catch (const platform::FileError& error) {
        EXPECT_NE(std::string(error.what()).find("Read-only file system"), std::string::npos) << error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    // Has to run before folder is destroyed, as a mount point cannot be removed.
    testsupport::runCommand({"umount", folder.path().string()});
}

TEST(InboxRecovery, RecognisesStrayPartialFiles) {
    const std::vector<std::string> names = {
        ".x.system.part.m4a",     // stray
        "..system.part.m4a",      // no stem
        "a.system.part.m4a",      // not hidden
        ".x.screen.part.mov",     // stray
        ".x.screenfinal.part.mov",  // stray
        ".x.system.part.mov",     // no such shape
        ".y.muxed.part.wav",      // stray: its hidden recording is listed
        ".y.part.wav",
        ".z.muxed.part.m4a",      // stray: its committed audio is listed
        "z.m4a",
        ".w.muxed.part.m4a",      // kept: neither is listed
        ".w.part.wav",
    };
    // The strays keep the order of the listing. A muxed file counts only while the audio it was
    // made from is listed, hidden or committed; for w neither is, so the muxed file may be the
    // last copy and is kept.
    EXPECT_EQ(strayInboxPartFiles(names), (std::vector<std::string>{".x.system.part.m4a", ".x.screen.part.mov",
                                                                    ".x.screenfinal.part.mov", ".y.muxed.part.wav",
                                                                    ".z.muxed.part.m4a"}));
}

// Goes from a single stem to whole listings, where a recording counts as stranded only if its stem
// can be read and neither its audio nor its sidecar is there.
TEST(InboxRecovery, ReadsTheStartFromAStem) {
    struct Case {
        std::string stem;
        std::optional<std::string> started;
    };
    // A stem may end in a dash and digits, as in -2 or -99, which do not change the time read.
    // Each field is checked against its own range: second 60 is accepted as a leap second, while
    // 61, hour 24 and minute 60 are not.
    const Case cases[] = {
        {stem, "2025-03-07T14:15:02"},
        {stem + "-2", "2025-03-07T14:15:02"},
        {stem + "-99", "2025-03-07T14:15:02"},
        {"2024-02-31-235960", "2024-02-31T23:59:60"},  // the day is not checked against the month
        {stem + "-", std::nullopt},
        {stem + "-2a", std::nullopt},
        {stem + "x2", std::nullopt},
        {"2025-13-07-141502", std::nullopt},
        {"2025-00-07-141502", std::nullopt},
        {"2025-03-32-141502", std::nullopt},
        {"2025-03-07-241502", std::nullopt},
        {"2025-03-07-146002", std::nullopt},
        {"2025-03-07-141561", std::nullopt},
        {"2025-03-07 141502", std::nullopt},
        {"2025-03-07-14150", std::nullopt},
        {"2025-03-07-1415\xD9\xA3" "2", std::nullopt},  // an Arabic-Indic digit is no digit here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        EXPECT_EQ(startedAtFromStem(c.stem), c.started);
    }

    // Only the first two qualify. The others have been committed, have a sidecar, are video, have
    // a malformed counter or are a side track.
    const std::vector<std::string> names = {
        "." + stem + ".part.m4a",
        "." + stem + "-2.part.caf",
        "." + stem + "-3.part.wav",  // committed: its audio is listed
        stem + "-3.wav",
        "." + stem + "-4.part.m4a",  // its sidecar exists
        stem + "-4.json",
        "." + stem + ".part.mov",
        "." + stem + ".screen.part.mov",
        "." + stem + "-.part.m4a",
        "." + stem + "-2a.part.m4a",
        "." + stem + ".system.part.m4a",
    };
    auto stranded = strandedInboxRecordings(names);
    EXPECT_EQ(stranded, (std::vector<StrandedRecording>{{"." + stem + ".part.m4a", stem, "m4a", "2025-03-07T14:15:02"},
                                                        {"." + stem + "-2.part.caf", stem + "-2", "caf", "2025-03-07T14:15:02"}}));
    // Stops the test here if the list is short, since the lines below index its second entry.
    ASSERT_EQ(stranded.size(), 2u);
    EXPECT_EQ(stranded[1].visibleName(), stem + "-2.caf");
    EXPECT_EQ(stranded[1].sidecarName(), stem + "-2.json");

    // Answers for one name by the same rules as the full list: the -2 recording is found, the -3
    // one is not as its audio is listed, and no name gives no recording.
    EXPECT_EQ(salvageableAtQuit("." + stem + "-2.part.caf", names), stranded[1]);
    EXPECT_EQ(salvageableAtQuit("." + stem + "-3.part.wav", names), std::nullopt);
    EXPECT_EQ(salvageableAtQuit(std::nullopt, names), std::nullopt);
    // A stop is turned down only when both names are equal; having no second name does not block
    // it.
    EXPECT_TRUE(stopMayCommit("a", std::nullopt));
    EXPECT_TRUE(stopMayCommit("a", "b"));
    EXPECT_FALSE(stopMayCommit("a", "a"));
}

// Each case puts one candidate in its own folder, so the returned count is 1 or 0 and the log
// holds one line or none.
TEST(InboxRecovery, SweepsOnlySettledStrayFilesOlderThanTheProcess) {
    struct Case {
        std::string name;
        double modified;
        bool removed;
        std::vector<std::pair<std::string, std::string>> beside;  // other files and their bytes
        std::string line;
    };
    // At the fixed now such a file is 160 seconds old, well past the 2 seconds of settling and
    // older than the process.
    const double old = processStart - 100;
    // The first five are removed and differ in the wording logged. An empty recording beside a
    // muxed file does not count as its source, so that muxed file is kept.
    const std::vector<Case> cases = {
        {".x.system.part.m4a", old, true, {}, "  removed stray system-audio file left by an interrupted recording: "},
        {".x.screen.part.mov", old, true, {}, "  removed stray screen recording left by an interrupted recording: "},
        {".x.screenfinal.part.mov", old, true, {},
         "  removed a half-written muxed screen recording left by an interrupted save: "},
        {".x.muxed.part.wav", old, true, {{".x.part.wav", "audio"}},
         "  removed a half-written combined recording left by an interrupted save: "},
        {".x.muxed.part.m4a", old, true, {{"x.m4a", "audio"}},
         "  removed a half-written combined recording left by an interrupted save: "},
        {".x.muxed.part.wav", old, false, {{".x.part.wav", ""}}, ""},  // its recording is empty
        {".x.muxed.part.wav", old, false, {}, ""},                     // its recording is gone
        {".x.system.part.m4a", now - 1, false, {}, ""},                // not settled
        {".x.system.part.m4a", processStart, false, {}, ""},           // written by this process
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.modified - processStart));
        TemporaryFolder folder;
        for (const auto& [name, bytes] : c.beside) writeFile(folder / name, bytes);
        writeFile(folder / c.name, "partial");
        // Comes after the write, which would otherwise stamp the file with the real time.
        setModified(folder / c.name, c.modified);
        LogLines logged;
        EXPECT_EQ(sweepStrayInboxPartFiles(folder.path(), 2, now, processStart, logged.log()), c.removed ? 1 : 0);
        EXPECT_EQ(fs::exists(folder / c.name), !c.removed);
        EXPECT_EQ(logged.lines, c.removed ? std::vector<std::string>{c.line + c.name} : std::vector<std::string>{});
    }

    // Settled exactly at the limit, and a folder or a link standing under a stray name.
    TemporaryFolder folder;
    writeFile(folder / ".a.system.part.m4a", "x");
    // Exactly 2 seconds old, which is enough: the limit itself counts as settled.
    setModified(folder / ".a.system.part.m4a", now - 2);
    fs::create_directory(folder / ".b.system.part.m4a");
    writeFile(folder / "target", "x");
    fs::create_symlink("target", folder / ".c.system.part.m4a");
    setModified(folder / ".c.system.part.m4a", old);
    LogLines logged;
    // The process start is given as now here. With processStart, 60 seconds earlier, the file
    // stamped now - 2 would count as this process's own and stay.
    EXPECT_EQ(sweepStrayInboxPartFiles(folder.path(), 2, now, now, logged.log()), 1);
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{".b.system.part.m4a", ".c.system.part.m4a", "target"}));
    // An inbox that does not exist gives 0 instead of an error.
    EXPECT_EQ(sweepStrayInboxPartFiles(folder / "missing", 2, now, now, logged.log()), 0);
}

// Runs one hidden file per case through the pass and compares name, bytes, log and sidecar, or
// checks that nothing was touched.
TEST(InboxRecovery, SurfacesHiddenRecordingsWithASalvagedSidecar) {
    TemporaryFolder fixtures;
    const auto tone = fixtures / "tone.wav";
    // 1.5 seconds at 16000 samples a second are 24000 frames, so the duration read back is exactly
    // 1.5.
    testsupport::runTool({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", tone.string(), "synth", "1.5", "sine", "440"});
    const std::string audio = readFile(tone);
    const double old = processStart - 100;

    struct Case {
        std::string hidden;
        std::string bytes;
        double modified;
        std::vector<std::string> beside;
        bool surfaced;
        std::optional<double> duration;
    };
    // Bytes that are not audio are surfaced all the same, only without a duration; an empty file
    // is not, as it holds nothing to rescue.
    const std::vector<Case> cases = {
        {"." + stem + ".part.wav", audio, old, {}, true, 1.5},
        {"." + stem + "-2.part.m4a", "not audio", old, {}, true, std::nullopt},
        {"." + stem + ".part.m4a", "", old, {}, false, std::nullopt},                   // empty
        {"." + stem + ".part.m4a", audio, now - 1, {}, false, std::nullopt},            // not settled
        {"." + stem + ".part.m4a", audio, processStart, {}, false, std::nullopt},       // this process's own
        {"." + stem + ".part.m4a", audio, old, {stem + ".json"}, false, std::nullopt},  // a sidecar exists
        {"." + stem + ".part.m4a", audio, old, {stem + ".m4a"}, false, std::nullopt},   // committed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hidden + " " + std::to_string(c.modified - processStart));
        TemporaryFolder folder;
        for (const auto& name : c.beside) writeFile(folder / name, "kept");
        writeFile(folder / c.hidden, c.bytes);
        setModified(folder / c.hidden, c.modified);
        // Asked with the hidden name alone, so it yields the expected names even in the cases
        // where a file beside it makes the pass leave the recording hidden.
        const auto recording = strandedInboxRecordings({c.hidden});
        ASSERT_EQ(recording.size(), 1u);
        LogLines logged;
        EXPECT_EQ(surfaceStrandedInboxRecordings(folder.path(), 2, now, processStart, logged.log()), c.surfaced ? 1 : 0);
        if (!c.surfaced) {
            EXPECT_TRUE(logged.lines.empty());
            EXPECT_TRUE(fs::exists(folder / c.hidden));
            // A sidecar or committed audio that is already there must not be overwritten.
            for (const auto& name : c.beside) EXPECT_EQ(readFile(folder / name), "kept");
            continue;
        }
        const auto visible = folder / recording[0].visibleName();
        EXPECT_EQ(readFile(visible), c.bytes);
        EXPECT_EQ(logged.lines, std::vector<std::string>{"  surfaced a recording a crash left hidden: " + c.hidden + " -> " +
                                                         recording[0].visibleName()});
        auto sidecar = platform::JsonValue::parse(readFile(folder / recording[0].sidecarName()));
        // The id is built from the stem, so it is the same whenever it is derived for this
        // recording.
        EXPECT_EQ(sidecar.at("id").asString(), "salvaged:" + recording[0].stem);
        EXPECT_EQ(sidecar.at("source").asString(), "hotkey");
        EXPECT_EQ(sidecar.at("started_at").asString(), "2025-03-07T14:15:02");
        EXPECT_EQ(sidecar.at("app").asString(), "quillbay");
        EXPECT_TRUE(sidecar.at("salvaged").asBool());
        if (c.duration) {
            EXPECT_DOUBLE_EQ(sidecar.at("duration_sec").asDouble(), *c.duration);
        } else {
            // An unreadable duration leaves the key out altogether; it is not written as null or
            // zero.
            EXPECT_EQ(sidecar.find("duration_sec"), nullptr);
        }
        EXPECT_EQ(namesIn(folder.path()).size(), 2u);  // the audio and its sidecar, no temporary
    }
}

TEST(InboxRecovery, LeavesAFileItsWriterStillHoldsLockedWhateverItsAge) {
    // Wraps the two passes in one signature so that the same steps test both.
    struct Case {
        std::string name;
        std::function<int(const fs::path&)> recover;
    };
    const std::vector<Case> cases = {
        {".x.screen.part.mov",
         [](const fs::path& inbox) { return sweepStrayInboxPartFiles(inbox, 2, now, processStart, [](std::string_view) {}); }},
        {"." + stem + ".part.m4a",
         [](const fs::path& inbox) { return surfaceStrandedInboxRecordings(inbox, 2, now, processStart, [](std::string_view) {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        writeFile(folder / c.name, "still being written");
        setModified(folder / c.name, processStart - 100);
        // A writer in another process, held up long enough for its file to look settled.
        int writer = ::open((folder / c.name).c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        // An flock belongs to the open file and not to the process, so this descriptor conflicts
        // with one the pass opens itself, and no second process is needed.
        ASSERT_EQ(::flock(writer, LOCK_EX), 0);
        EXPECT_EQ(c.recover(folder.path()), 0);
        EXPECT_TRUE(fs::exists(folder / c.name));
        ::close(writer);
        // Closing the descriptor released the lock; nothing else changed, so the lock alone had
        // kept the file in place.
        EXPECT_EQ(c.recover(folder.path()), 1);
        // Holds for both cases: the sweep deletes the file, and the surfacing renames it.
        EXPECT_FALSE(fs::exists(folder / c.name));
    }
}

// A launch right after a crash finds its recording too fresh to surface; it learns how
// long until the recording has settled, so that it can look again then.
TEST(InboxRecovery, TellsWhenARecordingTooFreshToSurfaceWillHaveSettled) {
    const double started = now - 0.5;  // this process began half a second ago
    struct Case {
        std::string name;
        std::string bytes;
        double modified;
        bool held;  // its writer still holds it
        std::optional<double> settlesIn;
        bool surfacedNow;
    };
    // The first was written 1.5 seconds ago, before the process began, so 0.5 of the 2 seconds
    // remain. The one written 0.2 seconds ago is newer than the process and is not waited for, nor
    // are a locked or an empty file.
    const std::vector<Case> cases = {
        {"killed just before this launch", "audio", now - 1.5, false, 0.5, false},
        {"settled already", "audio", now - 3, false, std::nullopt, true},
        {"still being written", "audio", now - 1.5, true, std::nullopt, false},
        {"this process's own", "audio", now - 0.2, false, std::nullopt, false},
        {"empty", "", now - 1.5, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const fs::path hidden = folder / ("." + stem + ".part.m4a");
        writeFile(hidden, c.bytes);
        setModified(hidden, c.modified);
        int writer = c.held ? ::open(hidden.c_str(), O_WRONLY) : -1;
        if (c.held) {
            ASSERT_EQ(::flock(writer, LOCK_EX), 0);
        }
        // Asked before the surfacing below, which would move a settled file away and change the
        // answer.
        const auto settlesIn = strandedRecordingsSettleIn(folder.path(), 2, now, started);
        // An assertion rather than an expectation, because the value is read through the optional
        // right after.
        ASSERT_EQ(settlesIn.has_value(), c.settlesIn.has_value());
        if (c.settlesIn) {
            // Compared with a margin because doubles near 1.7 billion are about 0.0000002 apart,
            // so times do not subtract exactly.
            EXPECT_NEAR(*settlesIn, *c.settlesIn, 1e-6);
        }
        // What it waits for is surfaced once settled, and not before.
        EXPECT_EQ(surfaceStrandedInboxRecordings(folder.path(), 2, now, started, [](std::string_view) {}), c.surfacedNow ? 1 : 0);
        if (c.settlesIn) {
            // Passes the promised moment as the current time: waiting exactly as long as told has
            // to be enough.
            EXPECT_EQ(surfaceStrandedInboxRecordings(folder.path(), 2, now + *settlesIn, started, [](std::string_view) {}), 1);
        }
        // Kept open until here so that the lock covers both calls; -1 marks the cases that never
        // opened the file.
        if (writer >= 0) ::close(writer);
    }
}

// The audio matters more than its description: a failure on the sidecar must neither undo the
// rename nor end the pass with an error.
TEST(InboxRecovery, ASidecarThatCannotBeWrittenLeavesTheAudioSurfaced) {
    TemporaryFolder folder;
    const std::string hidden = "." + stem + ".part.m4a";
    writeFile(folder / hidden, "audio");
    setModified(folder / hidden, processStart - 100);
    // The sidecar's temporary name is taken by a folder.
    fs::create_directories(folder / ("." + stem + ".json.part") / "inner");
    LogLines logged;
    // Counts as surfaced, since the recording itself is visible now.
    EXPECT_EQ(surfaceStrandedInboxRecordings(folder.path(), 2, now, processStart, logged.log()), 1);
    EXPECT_EQ(readFile(folder / (stem + ".m4a")), "audio");
    EXPECT_FALSE(fs::exists(folder / (stem + ".json")));
    // The warning is logged first and one more line follows. The assertion guards the indexing
    // below.
    ASSERT_EQ(logged.lines.size(), 2u);
    EXPECT_TRUE(logged.lines[0].starts_with("  surfaced " + stem + ".m4a but could not write its sidecar: ")) << logged.lines[0];
    EXPECT_TRUE(logged.lines[0].ends_with(" -- it will be dated by its file time instead of by when it began"));
}

TEST(InboxRecovery, SalvagedSidecarsArePrettyWithSortedKeys) {
    StrandedRecording recording{"." + stem + ".part.m4a", stem, "m4a", "2025-03-07T14:15:02"};
    // Fixes the exact text: keys in alphabetical order, two spaces of indentation and no line
    // break at the end.
    EXPECT_EQ(salvagedSidecarJSON(recording, 12.5),
              "{\n"
              "  \"app\": \"quillbay\",\n"
              "  \"duration_sec\": 12.5,\n"
              "  \"id\": \"salvaged:2025-03-07-141502\",\n"
              "  \"salvaged\": true,\n"
              "  \"source\": \"hotkey\",\n"
              "  \"started_at\": \"2025-03-07T14:15:02\"\n"
              "}");
    // The parsed value is a temporary, so the pointer from find may be used only within this one
    // expression.
    EXPECT_EQ(platform::JsonValue::parse(salvagedSidecarJSON(recording, std::nullopt)).find("duration_sec"), nullptr);
}

}  // namespace
}  // namespace tarnwick
