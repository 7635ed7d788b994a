/*
 * Files recordings through NoteWriter into a store in a temporary folder, then checks both what
 * the note holds and what is left in the inbox. The fixture builds a Recording with its files,
 * write turns it into a note, and one of two helpers unpacks the result as success or as an error
 * sentence. Notes are read back through tarnwick::Store or, for the time zones, by Python. The
 * later tests call drain, rewriteTranscript and setSpeakers directly, to pin down when an inbox
 * file may go and which fields a rewrite may touch.
 */
#include "pipeline/note-writer.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline-fixtures.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"
#include "tarnwick/store/store.hpp"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using NoteWriter::Recording;
using NoteWriter::Written;

// Keeps the fraction as far as the clock's tick allows, so a test can hand over 0.9 of a second
// and see that the note drops it.
std::chrono::system_clock::time_point at(double secondsSince1970) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(secondsSince1970)));
}

class NoteWriterTest : public ::testing::Test {
protected:
    // An inbox recording with its sidecar, the audio a short tone.
    Recording recording(const std::string& stem = "2026-03-08-013000") {
        // Can be called again for the same stem: audio already there is kept, while the sidecar is
        // written anew. This also creates the store folder itself.
        fs::create_directories(store / "inbox");
        Recording made;
        made.audio = store / "inbox" / (stem + ".wav");
        made.sidecar = store / "inbox" / (stem + ".json");
        if (!fs::exists(made.audio)) testing::makeTones(made.audio, 0.5, {{{0, 0.5, 440}}, {}});
        testsupport::writeFile(made.sidecar, "{}");
        made.transcript = "  [speaker 1] hello there\n";
        // This is 01:30:00.9 UTC on 8 March 2026, so with a zone offset of 0 the note's id starts
        // with 2026-03-08-0130. The test of a refusing store relies on that name.
        made.startedAt = at(1772933400.9);
        made.durationSec = 0.5;
        // The blanks are deliberate: the note must hold the trimmed "rec-1".
        made.recordingID = " rec-1 ";
        made.engine = "nemotron-multilingual-streaming-0.6b";
        return made;
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so after an error the caller goes
    // on with an empty Written and should check the id before using it.
    Written written(const NoteWriter::WriteResult& result) {
        if (auto* error = std::get_if<NoteWriter::WriteError>(&result)) ADD_FAILURE() << error->description();
        auto* value = std::get_if<Written>(&result);
        return value ? *value : Written{};
    }
    // The counterpart of written, for tests that expect an error. An unexpected success is
    // recorded as a failure and gives an empty sentence.
    std::string failure(const NoteWriter::WriteResult& result) {
        auto* error = std::get_if<NoteWriter::WriteError>(&result);
        EXPECT_NE(error, nullptr);
        return error ? error->description() : "";
    }

    testsupport::TemporaryFolder folder;
    const fs::path store = folder / "store";
};

// The front matter read back by python3-yaml, with the capture time, its offset and the
// id base worked out again by python's zoneinfo for the zone TZ names.
TEST_F(NoteWriterTest, FiledNotesReadBackWithTheLocalTimeOfEveryZone) {
    // Takes the note's path, the epoch, the zone, the note id and the source id, and prints "ok"
    // or all mismatches in one line. YAML may deliver the capture time as a datetime or as a
    // string, and both are accepted. The wall-clock time and the offset are compared separately,
    // because in the repeated autumn hour two different moments show the same wall-clock time.
    const char* check = R"(
import sys, yaml, datetime, zoneinfo
path, epoch, zone, note_id, source = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
text = open(path, encoding="utf-8").read()
front = yaml.safe_load(text.split("---\n")[1])
local = datetime.datetime.fromtimestamp(int(epoch // 1), zoneinfo.ZoneInfo(zone))
captured = front["captured"]
if isinstance(captured, str):
    captured = datetime.datetime.fromisoformat(captured)
problems = []
def expect(name, got, want):
    if got != want: problems.append(f"{name}: {got!r} != {want!r}")
expect("captured", captured.replace(tzinfo=None), local.replace(tzinfo=None))
expect("offset", captured.utcoffset(), local.utcoffset())
expect("id", front["id"], note_id)
expect("id base", note_id.startswith(local.strftime("%Y-%m-%d-%H%M")), True)
expect("title", front["title"], local.strftime("Recording %Y-%m-%d %H:%M"))
expect("engine", front["engine"], "nemotron-multilingual-streaming-0.6b")
expect("quality", front["quality"], "nemotron")
expect("channels", front["channels"], ["mic", "system"])
expect("speakers", {str(k): v for k, v in front["speakers"].items()}, {"2": "Bob"})
expect("duration", front["duration_sec"], 0.5)
expect("source_uuid", front["source_uuid"], source)
print("; ".join(problems) or "ok")
)";
    struct Case {
        const char* zone;
        double epoch;  // seconds since 1970, with a fraction the note drops
        const char* idSuffix;  // beyond the base, when an earlier note took it
    };
    // The two autumn rows lie about 3600 s apart, yet both read 01:30; only the offset moves, from
    // -04:00 to -05:00. The id base has minutes but no offset, so the later note finds its base
    // taken and gets "-2". That row must therefore come directly after the one that took the base.
    const Case cases[] = {
        {"America/New_York", 1772953199.9, ""},  // 01:59:59 EST, just before spring forward
        {"America/New_York", 1772953200.9, ""},  // 03:00:00 EDT, just after
        {"America/New_York", 1793511000.9, ""},  // 01:30 EDT, before falling back
        {"America/New_York", 1793514600.5, "-2"},  // 01:30 EST again: the same base, taken
        {"Europe/Berlin", 1774745999.9, ""},  // 01:59:59 CET
        {"Europe/Berlin", 1774746000.0, ""},  // 03:00:00 CEST
        {"Asia/Kolkata", 1772933400.9, ""},  // +05:30, no daylight saving
    };
    int recordingNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.epoch));
        // write gets no zone argument in this test, so the local time must come from TZ.
        testsupport::ScopedEnvironmentVariable tz("TZ", c.zone);
        Recording made = recording("r" + std::to_string(++recordingNumber));
        made.startedAt = at(c.epoch);
        // The note with a suffix needs another recording id, since the same id would land on the
        // earlier note instead of making a second one.
        const std::string source = *c.idSuffix ? "rec-2" : "rec-1";
        made.recordingID = " " + source + "\n";
        // Clears the notes of earlier rows, so that each base is free again. The row that expects
        // a suffix skips this, as it needs its predecessor's note.
        if (*c.idSuffix == 0) fs::remove_all(store / "notes");
        // The script expects only {"2": "Bob"}: the entry under 0 is left out and the name is
        // trimmed.
        made.speakers = {{0, "Ann"}, {2, "  Bob "}};
        const Written note = written(NoteWriter::write(store, made));
        ASSERT_FALSE(note.noteID.empty());
        if (*c.idSuffix) {
            EXPECT_TRUE(note.noteID.ends_with(c.idSuffix)) << note.noteID;
        }
        const auto result = testsupport::runCommand(
            {testsupport::systemPython(), "-c", check, note.notePath, std::to_string(c.epoch), c.zone, note.noteID, source});
        EXPECT_EQ(result.output, "ok\n") << result.error;
    }
}

TEST_F(NoteWriterTest, EngineQualityAndChannelsByTranscript) {
    struct Case {
        const char* name;
        std::string transcript;
        std::string engine;
        bool hasSystemChannel;
        const char* expectedEngine;
        const char* expectedQuality;
    };
    // A blank transcript outweighs the engine name: nothing was recognised, so the engine is
    // "none" and the quality "pending". With text but no engine name, the fallback is
    // "apple-speechanalyzer".
    const Case cases[] = {
        {"blank transcript", " \n\t \n", "nemotron-multilingual-streaming-0.6b", true, "none", "pending"},
        {"no engine name", "hello", "", true, "apple-speechanalyzer", "apple"},
        {"the live engine", "hello", "nemotron-multilingual-streaming-0.6b", false, "nemotron-multilingual-streaming-0.6b", "nemotron"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the id "rec-1", so without a clean store the next case would land on the
        // note of the last.
        fs::remove_all(store);
        Recording made = recording();
        made.transcript = c.transcript;
        made.engine = c.engine;
        made.hasSystemChannel = c.hasSystemChannel;
        const Written note = written(NoteWriter::write(store, made, platform::TimeZone::fixed(3600)));
        const auto filed = tarnwick::Store(store).noteById(note.noteID);
        ASSERT_TRUE(filed);
        EXPECT_EQ(filed->engine, c.expectedEngine);
        EXPECT_EQ(filed->quality, c.expectedQuality);
        const bool blank = c.transcript.find_first_not_of(" \n\t") == std::string::npos;
        // For a blank transcript the note names no transcript file at all.
        EXPECT_EQ(filed->transcript.has_value(), !blank);
        if (!blank) {
            EXPECT_EQ(testsupport::readFile(store / *filed->transcript), c.transcript);
        }
        EXPECT_EQ(filed->channels.has_value(), c.hasSystemChannel);
        // Looks at the raw text too: with no system channel the key itself must be missing from
        // the front matter.
        EXPECT_EQ(testsupport::readFile(note.notePath).find("channels:") != std::string::npos, c.hasSystemChannel);
        EXPECT_EQ(filed->sourceUUID, "rec-1");
        EXPECT_EQ(note.media, filed->media);
        // The inbox copy went once the note's copy was proven, and its sidecar with it.
        EXPECT_FALSE(fs::exists(made.audio));
        EXPECT_FALSE(fs::exists(made.sidecar));
    }
}

TEST_F(NoteWriterTest, TheSameRecordingFiledTwiceLandsOnOneNote) {
    // The stems "a" and "b" give different files with the same recording id, so it is the id, not
    // the file name, that decides which note is meant.
    const Written first = written(NoteWriter::write(store, recording("a"), platform::TimeZone::fixed(0)));
    Recording again = recording("b");
    again.transcript = "second text";
    const Written second = written(NoteWriter::write(store, again, platform::TimeZone::fixed(0)));
    EXPECT_EQ(second.noteID, first.noteID);
    // The second filing replaces the transcript, and the count below shows that no second note was
    // made.
    EXPECT_EQ(testsupport::readFile(store / *tarnwick::Store(store).noteById(first.noteID)->transcript), "second text");
    EXPECT_EQ(tarnwick::Store(store).allNotes().size(), 1u);
}

TEST_F(NoteWriterTest, FilingWaitsForWhateverElseIsChangingTheStore) {
    const Recording made = recording();
    const tarnwick::Store notes(store);
    // While this lock is held, write has to block, which is why it runs on a thread of its own.
    auto held = notes.lockChanges();  // a quill command, say
    ASSERT_TRUE(held);
    std::atomic<bool> filed = false;
    std::jthread writer([&] {
        written(NoteWriter::write(store, made, platform::TimeZone::fixed(0)));
        filed = true;
    });
    // Gives a writer that ignored the lock time to show itself. One that waits passes however slow
    // the machine is.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(filed);
    EXPECT_TRUE(notes.allNotes().empty());
    // The lock must go before the join, or this thread and the writer would wait for each other
    // for good.
    held.reset();
    writer.join();
    EXPECT_TRUE(filed);
    EXPECT_EQ(notes.allNotes().size(), 1u);
}

TEST_F(NoteWriterTest, FailuresKeepEveryHandedInFile) {
    struct Case {
        const char* name;
        std::function<void(Recording&)> prepare;
        std::string expected;  // the whole sentence, or its start when it ends in ": "
    };
    const fs::path blocked = folder / "blocked";
    const Case cases[] = {
        {"blank recording id", [](Recording& r) { r.recordingID = " \t"; }, "source_uuid is required \u2014 it is the idempotency key"},
        {"audio missing", [](Recording& r) { fs::remove(r.audio); }, "no audio at "},
        {"audio a folder", [](Recording& r) { fs::remove(r.audio); fs::create_directories(r.audio); }, "no audio at "},
        // The note's folder is taken by a file, so the store throws after the note validated.
        {"store refuses",
         [&](Recording&) {
             // With the fixture's start time and an offset of 0 the note's folder would have
             // exactly this name, and a folder cannot be made where a file stands.
             fs::create_directories(store / "notes");
             testsupport::writeFile(store / "notes" / "2026-03-08-0130", "x");
         },
         "store: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(store);
        Recording made = recording();
        // Each case carries a video as well, so the checks at the end cover a file that the
        // failing step may not even have reached.
        made.video = store / "inbox" / "screen.mov";
        testsupport::writeFile(*made.video, "video bytes");
        // Runs last, on a complete set of files, so that each case spoils just one thing.
        c.prepare(made);
        const std::string sentence = failure(NoteWriter::write(store, made, platform::TimeZone::fixed(0)));
        // The path is known only now, so the full sentence is put together here from the start
        // given in the table.
        if (c.expected == "no audio at ") {
            EXPECT_EQ(sentence, "no audio at " + made.audio.string());
        } else if (c.expected == "store: ") {
            EXPECT_FALSE(sentence.empty());
            // Checked only here because two of the other cases remove the audio themselves.
            EXPECT_TRUE(fs::exists(made.audio));
        } else {
            EXPECT_EQ(sentence, c.expected);
        }
        EXPECT_TRUE(fs::exists(made.sidecar));
        EXPECT_EQ(testsupport::readFile(*made.video), "video bytes");
    }
    testsupport::writeFile(blocked, "a file where the store should be");
    // A regular file stands at the store's path, so no folders can be made below it. The recording
    // itself still lies in the usual store's inbox.
    EXPECT_TRUE(failure(NoteWriter::write(blocked, recording())).starts_with("could not prepare " + blocked.string() + ": "));
}

TEST_F(NoteWriterTest, TheVideoGoesOnlyOnceItsCopyIsInTheNote) {
    Recording made = recording();
    made.video = store / "inbox" / "screen.mov";
    testsupport::writeFile(*made.video, "video bytes");
    const Written note = written(NoteWriter::write(store, made, platform::TimeZone::fixed(0)));
    ASSERT_TRUE(note.video);
    // note.video is relative to the store, so it has to be joined to the store's path before
    // reading.
    EXPECT_EQ(testsupport::readFile(store / *note.video), "video bytes");
    EXPECT_FALSE(fs::exists(*made.video));
}

TEST_F(NoteWriterTest, DrainRemovesTheInboxCopyOnlyOnProof) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& audio, const fs::path& sidecar, const fs::path& landed)> prepare;
        bool useLanded;
        std::string reason;  // {landed} and {audio} stand for the paths; empty: removed
        bool sidecarGone;
    };
    // Proof means a regular file of the same size, here the five bytes "12345". The link is
    // refused although following it leads to five bytes: it points back at the inbox audio, so
    // removing that would leave the note with nothing.
    const Case cases[] = {
        {"same size", [](auto&, auto&, auto& landed) { testsupport::writeFile(landed, "12345"); }, true, "", true},
        {"sidecar missing", [](auto&, auto& sidecar, auto& landed) { fs::remove(sidecar); testsupport::writeFile(landed, "12345"); },
         true, "", true},
        {"other size", [](auto&, auto&, auto& landed) { testsupport::writeFile(landed, "1234"); }, true, "{landed} is a different size", false},
        {"copy is a folder", [](auto&, auto&, auto& landed) { fs::create_directories(landed); }, true, "no copy at {landed}", false},
        {"copy is a link", [](auto& audio, auto&, auto& landed) { fs::create_symlink(audio, landed); }, true, "no copy at {landed}", false},
        {"no copy", [](auto&, auto&, auto&) {}, true, "no copy at {landed}", false},
        {"no media recorded", [](auto&, auto&, auto&) {}, false, "the note recorded no media file", false},
        {"audio gone", [](auto& audio, auto&, auto& landed) { fs::remove(audio); testsupport::writeFile(landed, "12345"); }, true,
         "{audio} is no longer readable", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder place;
        const fs::path audio = place / "in.m4a";
        const fs::path sidecar = place / "in.json";
        const fs::path landed = place / "note.m4a";
        testsupport::writeFile(audio, "12345");
        testsupport::writeFile(sidecar, "{}");
        c.prepare(audio, sidecar, landed);
        // Remembered before drain runs, because one case has removed the audio by then, and its
        // absence must not be put down to drain.
        const bool audioThere = fs::exists(audio);
        const auto reason = NoteWriter::drain(audio, sidecar, c.useLanded ? std::optional(landed) : std::nullopt);
        std::string expected = c.reason;
        // The counts 8 and 7 are the lengths of the placeholders "{landed}" and "{audio}".
        if (auto at = expected.find("{landed}"); at != std::string::npos) expected.replace(at, 8, landed.string());
        if (auto at = expected.find("{audio}"); at != std::string::npos) expected.replace(at, 7, audio.string());
        EXPECT_EQ(reason.value_or(""), expected);
        // No reason means the audio was removed. With a reason it must still be there, provided it
        // was there before the call.
        EXPECT_EQ(fs::exists(audio), audioThere && !expected.empty());
        EXPECT_EQ(fs::exists(sidecar), !c.sidecarGone);
    }
}

TEST_F(NoteWriterTest, RewritesChangeOnlyWhatTheyAreGiven) {
    const Written note = written(NoteWriter::write(store, recording(), platform::TimeZone::fixed(0)));
    const tarnwick::Note before = *tarnwick::Store(store).noteById(note.noteID);

    // An unknown id gives false, and the third check makes sure that no folder for it was created
    // on the way.
    EXPECT_FALSE(NoteWriter::rewriteTranscript("no-such-note", store, "x", "e", "verified", {}, {}));
    EXPECT_FALSE(NoteWriter::setSpeakers("no-such-note", store, {{1, "Ann"}}));
    EXPECT_FALSE(fs::exists(store / "notes" / "no-such-note"));

    // The three empty values leave engine, quality and vocabulary as they are. The transcript is
    // stored with its outer blanks, unlike names and ids, which are trimmed.
    ASSERT_TRUE(NoteWriter::rewriteTranscript(note.noteID, store, " new text ", std::nullopt, std::nullopt, std::nullopt,
                                              {{4, "Dee"}}));
    tarnwick::Note after = *tarnwick::Store(store).noteById(note.noteID);
    EXPECT_EQ(testsupport::readFile(store / *after.transcript), " new text ");
    EXPECT_EQ(after.speakers, (tarnwick::SpeakerNames::Map{{4, "Dee"}}));
    // With the old speakers put back, the whole front matter must equal the earlier one, which
    // shows that no other field in it moved.
    after.speakers = before.speakers;
    EXPECT_EQ(after.toMarkdown(), before.toMarkdown());

    // Now the optional values are given and must replace the old ones, while the title and the
    // media stay.
    ASSERT_TRUE(NoteWriter::rewriteTranscript(note.noteID, store, "enhanced", "nemotron-multilingual-streaming-0.6b@2240ms",
                                              "verified", std::vector<std::string>{"Quorbel"}, {{1, "Ann"}}));
    after = *tarnwick::Store(store).noteById(note.noteID);
    EXPECT_EQ(after.engine, "nemotron-multilingual-streaming-0.6b@2240ms");
    EXPECT_EQ(after.quality, "verified");
    EXPECT_EQ(after.vocabulary, std::vector<std::string>{"Quorbel"});
    EXPECT_EQ(after.title, before.title);
    EXPECT_EQ(after.media, before.media);

    const std::string transcript = testsupport::readFile(store / *after.transcript);
    // The new map replaces the old one instead of being merged: "Ann" under 1 is gone, the entry
    // under 0 is dropped, and " Cy " is trimmed.
    ASSERT_TRUE(NoteWriter::setSpeakers(note.noteID, store, {{0, "Zed"}, {3, " Cy "}}));
    after = *tarnwick::Store(store).noteById(note.noteID);
    EXPECT_EQ(after.speakers, (tarnwick::SpeakerNames::Map{{3, "Cy"}}));
    EXPECT_EQ(testsupport::readFile(store / *after.transcript), transcript);
}

}  // namespace
}  // namespace pipeline
