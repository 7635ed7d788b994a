/*
 * Runs ingest passes over real stores in temporary folders and checks the report, the log and the
 * files left on disk against each other. A test puts audio, often with a sidecar, into the inbox
 * and lets a pass file it as a new note, re-file it into a note that already carries its identity,
 * drop it as a duplicate, set it aside or leave it where it is. The shared zone, id and sidecar
 * text tie hand-made notes to the recording: the sidecar's "rec-1" is also what noteOf is given,
 * and its start yields the note id. Separate tests cover audio left hidden by a crash, limits and
 * cancelling, and the naming of files set aside. The format test needs espeak-ng and ffmpeg to be
 * installed.
 */
#include "tarnwick/ingest/ingest-recordings.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/audio/asset-writer.hpp"
#include "platform/files/file-error.hpp"
#include "platform/host/host-facts.hpp"
#include "support/media-probe.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"
#include "tarnwick/waveform/waveform.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::filesUnder;
using testing::LogLines;
using testing::makeAudio;
using testing::makeSilentlyEmptyWav;
using testing::namesIn;
using testing::noteOf;
using testing::put;
using testing::setModified;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Fixed instead of the machine's own zone, because note ids and titles contain local time.
const platform::TimeZone zone = platform::TimeZone::fixed(3600);
// The note that the sidecar below was filed as: started 2025-03-07 14:15 in the zone.
const std::string id = "2025-03-07-1415";
// Having a sidecar also spares a file the settle time, so tests that use this text can ingest
// audio made a moment ago without setting its date.
const std::string sidecarText = R"({"id": "rec-1", "source": "hotkey", "started_at": "2025-03-07T13:15:02Z"})";

// The difference between noAudio and garbage matters: an inbox file that opens but holds no frames
// is set aside, while one that can't be read stays in the inbox.
enum class Held { tone, noAudio, garbage, nothing };

// The defaults give 16,000 frames, one second of sound.
struct Audio {
    Held held = Held::tone;
    double seconds = 1;
    int rate = 16000;
};

// For Held::nothing no file is made, and one already at the path would stay.
void make(const fs::path& path, const Audio& audio) {
    switch (audio.held) {
        case Held::tone: makeAudio(path, audio.seconds, audio.rate); break;
        case Held::noAudio: makeSilentlyEmptyWav(path); break;
        case Held::garbage: writeFile(path, "not audio"); break;
        case Held::nothing: break;
    }
}

// A recording that could not be filed counts as failed too, so one argument sets both fields. A
// failed write raises `failed` alone and needs a report built by hand. `unsettled` keeps its
// default.
RecordingsReport counts(std::int64_t written, std::int64_t healed, std::int64_t skipped, std::int64_t setAside,
                        std::int64_t unresolved) {
    RecordingsReport report;
    report.written = written;
    report.healed = healed;
    report.skipped = skipped;
    report.setAside = setAside;
    report.unresolved = unresolved;
    report.failed = unresolved;
    return report;
}

// In each case a note with the recording's identity is already filed, and the inbox holds another
// copy. The inbox copy wins when it plays longer than what the note has, whatever the frame
// counts. A copy that is neither longer nor identical stays in the inbox or, if it has no audio,
// is set aside. Audio that the note refers to outside its own folder blocks the re-filing and is
// left alone.
TEST(IngestRecordings, DrainsHealsSetsAsideOrKeepsWhatIsAlreadyFiled) {
    struct Case {
        std::string name;
        Audio inbox;
        Audio filed;
        std::optional<std::string> media;  // the note's media value; "@outside" for a file outside the store
        bool sameBytes;                    // the note holds a copy of the inbox file
        RecordingsReport report;
        std::vector<std::string> lines;    // among the log lines, with <id>, <root> and <outside> filled in
        std::vector<std::string> noteFiles;  // in the note's folder afterwards
    };
    // Also the place a re-filed copy goes to. Cases that start with shorter audio here therefore
    // make the run move that audio to the "-2" name first.
    const std::string own = "notes/" + id + "/" + id + ".wav";
    // The note's previous file is deleted only where it had no audio or was unreadable; shorter
    // but real audio is kept. Lengths in the log are rounded to one decimal, so 0.75 s reads as
    // 0.8s. The expected names are in sorted order, with "-" before ".", which puts <id>-2.wav
    // ahead of <id>.md.
    const std::vector<Case> cases = {
        {"an identical copy", {}, {}, own, true, counts(0, 0, 1, 0, 0),
         {"  already ingested as <id>: a.wav"}, {"<id>.md", "<id>.wav"}},
        {"the note's audio was deleted", {}, {Held::nothing}, own, false, counts(0, 1, 0, 0, 0),
         {"  re-filed <id> from a.wav: 1.0s of audio, where the note had nothing"}, {"<id>.md", "<id>.wav"}},
        {"the note names no audio", {}, {Held::nothing}, std::nullopt, false, counts(0, 1, 0, 0, 0),
         {"  re-filed <id> from a.wav: 1.0s of audio, where the note had nothing"}, {"<id>.md", "<id>.wav"}},
        {"an empty file of another name", {}, {Held::noAudio}, "notes/" + id + "/old.wav", false, counts(0, 1, 0, 0, 0),
         {"  re-filed <id> from a.wav: 1.0s of audio, where the note had no audio",
          "  removed the empty file it used to point at: old.wav"},
         {"<id>.md", "<id>.wav"}},
        {"a smaller unreadable file of another name", {}, {Held::garbage}, "notes/" + id + "/old.m4a", false,
         counts(0, 1, 0, 0, 0),
         {"  re-filed <id> from a.wav: 1.0s of audio, where the note had an unreadable file",
          "  removed the empty file it used to point at: old.m4a"},
         {"<id>.md", "<id>.wav"}},
        {"shorter audio where the new copy goes", {}, {Held::tone, 0.5}, own, false, counts(0, 1, 0, 0, 0),
         {"  re-filed <id> from a.wav: 1.0s of audio, where the note had 0.5s of audio",
          "  left the note's previous audio beside it: <id>-2.wav"},
         {"<id>-2.wav", "<id>.md", "<id>.wav"}},
        {"shorter audio of another name", {}, {Held::tone, 0.5}, "notes/" + id + "/old.wav", false, counts(0, 1, 0, 0, 0),
         {"  left the note's previous audio beside it: old.wav"}, {"<id>.md", "<id>.wav", "old.wav"}},
        // 8,000 frames of one second against 12,000 frames of three quarters of one.
        {"fewer frames but longer", {Held::tone, 1, 8000}, {Held::tone, 0.75, 16000}, own, false, counts(0, 1, 0, 0, 0),
         {"  re-filed <id> from a.wav: 1.0s of audio, where the note had 0.8s of audio"}, {"<id>-2.wav", "<id>.md", "<id>.wav"}},
        {"a shorter inbox copy", {Held::tone, 0.5}, {}, own, false, counts(0, 0, 0, 0, 1),
         {"  keeping a.wav in the inbox: <root>/" + own + " is a different size"}, {"<id>.md", "<id>.wav"}},
        {"an inbox copy without audio", {Held::noAudio}, {}, own, false, counts(0, 0, 0, 1, 0),
         {"  set aside a.wav: it opens fine and holds no audio at all \u2014 moved to inbox/discarded/a.wav"},
         {"<id>.md", "<id>.wav"}},
        {"an unreadable inbox copy", {Held::garbage}, {}, own, false, counts(0, 0, 0, 0, 1),
         {"  keeping a.wav in the inbox: <root>/" + own + " is a different size"}, {"<id>.md", "<id>.wav"}},
        {"audio outside the store", {}, {Held::tone, 0.5}, "@outside", false, counts(0, 0, 0, 0, 1),
         {"  keeping a.wav in the inbox: its media '<outside>' lies outside the note's own folder"}, {"<id>.md"}},
        {"audio in another note's folder", {}, {Held::tone, 0.5}, "notes/other/other.wav", false, counts(0, 0, 0, 0, 1),
         {"  keeping a.wav in the inbox: its media 'notes/other/other.wav' lies outside the note's own folder"}, {"<id>.md"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        Store store(folder / "store");
        store.ensureLayout();
        const std::string root = store.root().string();
        const fs::path inboxAudio = store.inboxDir() / "a.wav";
        make(inboxAudio, c.inbox);
        writeFile(store.inboxDir() / "a.json", sidecarText);

        Note note = noteOf(id, "rec-1");
        const fs::path outside = folder / "outside.wav";
        std::string media = c.media.value_or("");
        // The outside path can be filled in only here, since the temporary folder differs for each
        // case.
        if (media == "@outside") media = outside.string();
        if (c.media) note.media = media;
        // Without a media value this is the store root itself, a folder, so the bytes read below
        // come out as an empty string.
        const fs::path filedAudio = media.starts_with("/") ? fs::path(media) : store.root() / media;
        if (c.media) {
            // Needed even when no file follows: the note is put into this folder next, and the
            // case of deleted audio makes nothing in it.
            fs::create_directories(filedAudio.parent_path());
            if (c.sameBytes) {
                fs::copy_file(inboxAudio, filedAudio);
            } else {
                make(filedAudio, c.filed);
            }
        }
        // Taken before the run, as the run may move or delete the file.
        const std::string filedBytes = fs::is_regular_file(filedAudio) ? readFile(filedAudio) : "";
        put(store.notesDir() / id / (id + ".md"), note);

        // Read now because a successful run removes the inbox copy.
        const std::string inboxBytes = readFile(inboxAudio);
        auto expand = [&](std::string text) {
            for (auto [from, to] : {std::pair<std::string, std::string>{"<id>", id}, {"<root>", root}, {"<outside>", outside.string()}}) {
                // Goes on searching after the inserted text, so a replacement is not itself
                // scanned for the marker.
                for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
                    text.replace(at, from.size(), to);
                }
            }
            return text;
        };

        LogLines logged;
        RecordingsReport report = ingestRecordings(store, std::nullopt, inboxSettleSeconds, zone, logged.log());
        EXPECT_EQ(report, c.report) << report.render();
        // The listed lines must be present, but others may be logged too. The listing of the
        // note's folder below is exact.
        for (const auto& line : c.lines) EXPECT_TRUE(logged.contains(expand(line))) << expand(line);
        std::vector<std::string> noteFiles;
        for (const auto& name : c.noteFiles) noteFiles.push_back(expand(name));
        EXPECT_EQ(namesIn(store.notesDir() / id), noteFiles);
        // Audio the note held is kept whole wherever it went.
        for (const std::string& kept : {std::string("old.wav"), id + "-2.wav"}) {
            if (fs::exists(store.notesDir() / id / kept)) {
                EXPECT_EQ(readFile(store.notesDir() / id / kept), filedBytes);
            }
        }

        // True when the note ends up holding the recording, either because it already did or
        // because it was re-filed. The inbox copy may disappear in that case, or when it is moved
        // to the discarded folder; otherwise it has to be there still.
        const bool drained = report.skipped + report.healed == 1;
        EXPECT_EQ(fs::exists(inboxAudio), !drained && report.setAside == 0);
        // The sidecar shares the fate of its audio. Left alone, it would describe nothing; removed
        // alone, the audio would lose its identity.
        EXPECT_EQ(fs::exists(store.inboxDir() / "a.json"), !drained && report.setAside == 0);
        auto after = store.noteById(id);
        ASSERT_TRUE(after);
        // Re-filing updates the note as well as the file: media points at the new copy, and the
        // duration and waveform are filled in.
        if (report.healed == 1) {
            EXPECT_EQ(after->media, "notes/" + id + "/" + id + ".wav");
            EXPECT_EQ(readFile(store.notesDir() / id / (id + ".wav")), inboxBytes);
            EXPECT_NEAR(after->durationSec.value_or(0), c.inbox.seconds, 1e-9);
            EXPECT_TRUE(after->waveform);
        } else {
            EXPECT_EQ(after->media, c.media ? std::optional<std::string>(media) : std::nullopt);
        }
        if (report.unresolved == 1 || report.setAside == 1 || report.skipped == 1) {
            // Nothing of the note's audio is touched, wherever it lies.
            EXPECT_EQ(readFile(filedAudio), filedBytes);
        }
        // Audio and sidecar are set aside together.
        if (report.setAside == 1) {
            EXPECT_EQ(namesIn(store.inboxDir() / "discarded"), (std::vector<std::string>{"a.json", "a.wav"}));
        }
    }
}

// 2025-03-07 14:15:00 in the zone.
constexpr double dropped = 1741353300.0;

// Nine of the ten files start at the same minute, the time they were dropped, so their notes
// compete for one id and have to be given suffixes. Only memo.m4a states its own start: 09:00Z,
// which is 10:00 in the zone.
TEST(IngestRecordings, FilesEveryFormatOfAFullInboxOnce) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    const auto speech = folder / "speech.wav";
    testsupport::runTool({"espeak-ng", "-w", speech.string(), "The quarterly numbers are in."});
    struct Case {
        std::string name;
        std::vector<std::string> encoder;
        std::optional<std::string> sidecar;
    };
    // The sidecar of voice.opus gives no start, so that file falls back to its modification time
    // like those without a sidecar.
    const std::vector<Case> cases = {
        {"memo.m4a", {"-c:a", "aac"}, R"({"id": "A1", "source": "hotkey", "started_at": "2025-03-07T09:00:00Z", "duration_sec": 2.5})"},
        {"call.mp3", {"-c:a", "libmp3lame"}, std::nullopt},
        {"voice.opus", {"-c:a", "libopus"}, R"({"id": "B2", "source": "email"})"},
        {"talk.ogg", {"-c:a", "libvorbis"}, std::nullopt},
        {"clip.webm", {"-c:a", "libopus"}, std::nullopt},
        {"LOUD.FLAC", {"-c:a", "flac", "-f", "flac"}, std::nullopt},
        {"old.aiff", {"-c:a", "pcm_s16be"}, std::nullopt},
        {"take.caf", {"-c:a", "pcm_s16le"}, std::nullopt},
        {"screen.mp4", {"-c:a", "aac"}, std::nullopt},
        {"speech.wav", {}, std::nullopt},
    };
    std::map<std::string, std::string> bytes;
    for (const auto& c : cases) {
        const auto path = store.inboxDir() / c.name;
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-i", speech.string()};
        command.insert(command.end(), c.encoder.begin(), c.encoder.end());
        command.push_back(path.string());
        testsupport::runTool(command);
        // Must come after ffmpeg has written the file. It also makes the file old enough to count
        // as settled, which the ones without a sidecar need.
        setModified(path, dropped);
        if (c.sidecar) writeFile(fs::path(path).replace_extension("json"), *c.sidecar);
        // Kept because the inbox files are gone after the run, when each note has to be traced
        // back to its source.
        bytes[c.name] = readFile(path);
    }
    writeFile(store.inboxDir() / "readme.txt", "not audio");

    LogLines logged;
    RecordingsReport report = ingestRecordings(store, std::nullopt, inboxSettleSeconds, zone, logged.log());
    EXPECT_EQ(report, counts(10, 0, 0, 0, 0)) << report.render();
    EXPECT_EQ(report.render(), "10 written, 0 re-filed, 0 already present, 0 failed");
    EXPECT_EQ(namesIn(store.inboxDir()), std::vector<std::string>{"readme.txt"});

    auto notes = store.allNotes();
    ASSERT_EQ(notes.size(), 10u);
    std::set<std::string> ids;
    for (const Note& note : notes) {
        SCOPED_TRACE(note.id);
        ids.insert(note.id);
        EXPECT_EQ(note.type, "memo");
        EXPECT_EQ(note.engine, "none");
        EXPECT_EQ(note.quality, "pending");
        ASSERT_TRUE(note.media);
        const fs::path media = store.root() / *note.media;
        // A note's id doesn't tell which file it came from, so the source is found by content. The
        // encodings differ, so one case matches.
        auto source = std::find_if(cases.begin(), cases.end(), [&](const Case& c) {
            return bytes[c.name] == readFile(media);
        });
        ASSERT_NE(source, cases.end()) << "the copy is the inbox file's bytes";
        std::string ext = fs::path(source->name).extension().string();
        // The filed copy has a lower-case extension: LOUD.FLAC ends up as .flac. The lambda takes
        // unsigned char because std::tolower is undefined for negative values.
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
        EXPECT_EQ(*note.media, "notes/" + note.id + "/" + note.id + ext);
        EXPECT_EQ(note.waveform, Waveform::encoded(media));
        EXPECT_TRUE(logged.contains("  wrote  " + note.id));
        if (source->name == "memo.m4a") {
            EXPECT_EQ(note.sourceUUID, "A1");
            EXPECT_EQ(note.source, "hotkey");
            EXPECT_EQ(note.title, "Recording 2025-03-07 10:00");
            // The sidecar's figure is used as it stands. A file without a sidecar gets no duration
            // when first filed, as the last branch checks, although its audio could be measured.
            EXPECT_EQ(note.durationSec, 2.5);
        } else if (source->name == "voice.opus") {
            EXPECT_EQ(note.sourceUUID, "B2");
            EXPECT_EQ(note.source, "email");
        } else {
            EXPECT_EQ(note.source, "inbox");
            EXPECT_TRUE(note.sourceUUID.starts_with("inbox:"));
            EXPECT_EQ(note.title, "Recording 2025-03-07 14:15");
            EXPECT_EQ(note.durationSec, std::nullopt);
        }
    }
    // Ten different ids show that no note took the place of another with the same start.
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_TRUE(ids.contains("2025-03-07-1415"));
    EXPECT_TRUE(ids.contains("2025-03-07-1415-2"));

    LogLines again;
    // Only readme.txt is left, and it must not count or be logged, so repeated passes stay silent.
    EXPECT_EQ(ingestRecordings(store, std::nullopt, inboxSettleSeconds, zone, again.log()), RecordingsReport{});
    EXPECT_TRUE(again.lines.empty());
}

// The unreadable note shows whether the notes were read: the first pass, with an empty inbox, must
// not mention it, while the second, which has a file to look up, must.
TEST(IngestRecordings, ReportsWhatItCouldNotDoAndReadsNoNoteForAnEmptyInbox) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    writeFile(store.notesDir() / "broken.md", "no front matter");
    LogLines logged;
    RecordingsReport report = ingestRecordings(store, std::nullopt, inboxSettleSeconds, zone, logged.log());
    EXPECT_EQ(report, RecordingsReport{});
    EXPECT_EQ(report.render(), "0 written, 0 re-filed, 0 already present, 0 failed");
    EXPECT_TRUE(logged.lines.empty());

    // A file where the note's folder should be makes the write fail; a fresh one is unsettled.
    makeAudio(store.inboxDir() / "a.wav", 0.5);
    setModified(store.inboxDir() / "a.wav", dropped);
    // a.wav was dropped at 14:15 local time, so its note would need a folder of exactly this name.
    writeFile(store.notesDir() / id, "in the way");
    // Keeps its fresh file time and has no sidecar, so it is still settling when the pass runs.
    makeAudio(store.inboxDir() / "b.wav", 0.5);
    report = ingestRecordings(store, std::nullopt, inboxSettleSeconds, zone, logged.log());
    // Not made with counts(), because here `failed` is 1 while `unresolved` stays 0.
    RecordingsReport expected;
    expected.failed = 1;
    expected.unsettled = 1;
    EXPECT_EQ(report, expected);
    EXPECT_TRUE(logged.contains("  still being written, skipping this pass: b.wav"));
    EXPECT_TRUE(logged.contains("  UNREADABLE  broken.md: " + store.unreadableNotes().front().error));
    ASSERT_FALSE(logged.lines.empty());
    EXPECT_TRUE(logged.lines.back().starts_with("  FAILED   a.wav: could not copy media for '" + id + "': ")) << logged.lines.back();
    // A failed write leaves the recording in the inbox, where a later run can pick it up.
    EXPECT_TRUE(fs::exists(store.inboxDir() / "a.wav"));

    RecordingsReport rendered;
    rendered.written = 3;
    rendered.failed = 1;
    rendered.unsettled = 2;
    // A detail line appears only for a figure above zero. Here that is just the unsettled one; the
    // next check adds the other two in their fixed places.
    EXPECT_EQ(rendered.render(), "3 written, 0 re-filed, 0 already present, 1 failed\n"
                                 "  still being written      2  (left for the next run)");
    rendered.setAside = 4;
    rendered.unresolved = 1;
    EXPECT_EQ(rendered.render(), "3 written, 0 re-filed, 0 already present, 1 failed\n"
                                 "  no audio in them         4  (moved to inbox/discarded/)\n"
                                 "  could not be filed       1  (still in the inbox \u2014 see above)\n"
                                 "  still being written      2  (left for the next run)");
}

// The writer is destroyed before it finishes, which leaves a file such as a killed recorder would.
// The pass has to give it a visible name, file it and mark the note as interrupted.
TEST(IngestRecordings, FilesARecordingACrashLeftHiddenAsAnInterruptedNote) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    // What a killed recorder leaves: the whole fragments (here four, 2 s) of an audio file never finished.
    const fs::path part = store.inboxDir() / ".2025-03-07-141502.part.m4a";
    {
        auto writer = platform::makeAssetWriter(part, platform::AssetFileType::appleM4A);
        ASSERT_TRUE(writer->addAudioTrack({}));
        ASSERT_TRUE(writer->startWriting());
        // Room for 960 frames of two channels. At 48,000 frames a second that is 20 ms, so 125
        // batches make the 2.5 s.
        std::vector<float> tone(2 * 960);
        for (std::int64_t batch = 0; batch < 125; ++batch) {  // 2.5 s
            // The phase counts on from batch to batch, so the tone has no jump where two batches
            // meet.
            for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(0.06 * double(i + std::size_t(batch) * tone.size())));
            while (!writer->isReadyForMoreAudio()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(writer->appendAudio(tone, batch * 960));
        }
        // Waits until four fragments can be read back from disk. The limit of 30 s turns a stuck
        // writer into a failed check below instead of a test that hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (testsupport::readFragments(part).size() < 4 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }  // gone without finishing
    // The bytes as the crash left them, to show later that salvaging neither repairs nor
    // re-encodes the audio.
    const std::string kept = readFile(part);
    // Two seconds of two channels at 48,000 samples each: 192,000 values at the least.
    ASSERT_GE(testsupport::decodeWithFfmpeg(part).size(), std::size_t(2 * 2 * 48000));
    // Dates the last write to 100 s before this process started, so the file can't pass for a
    // recording that this process is still making.
    setModified(part, *platform::processStartTime() - 100);

    LogLines logged;
    RecordingsReport report = ingestRecordings(store, std::nullopt, inboxSettleSeconds, zone, logged.log());
    EXPECT_EQ(report, counts(1, 0, 0, 0, 0));
    // The visible name is the hidden one without the leading dot and ".part".
    EXPECT_TRUE(logged.contains("  surfaced a recording a crash left hidden: .2025-03-07-141502.part.m4a -> "
                                "2025-03-07-141502.m4a"));
    const auto notes = store.allNotesWithPaths().notes;
    ASSERT_EQ(notes.size(), 1u);
    const Note& note = notes.front().second;
    // With no sidecar to give an id, the identity is built from the file's own name and not from
    // the drop-in digest.
    EXPECT_EQ(note.sourceUUID, "salvaged:2025-03-07-141502");
    EXPECT_EQ(note.body, std::string(interruptedRecordingCaveat) + "\n");
    ASSERT_TRUE(note.media);
    EXPECT_EQ(readFile(store.root() / *note.media), kept);  // the audio moved into the note, whole
    ASSERT_TRUE(note.durationSec);
    // 2.0 and not 2.5, because the last half second never became a whole fragment. Unlike a plain
    // drop-in, a salvaged recording does get a duration.
    EXPECT_NEAR(*note.durationSec, 2.0, 0.05);
}

// The ordinary dropped.wav shows whether a full pass took place. It is settled and could be filed,
// yet it must stay when nothing is hidden; with a hidden recording present both are filed, which
// gives the count of 2.
TEST(IngestRecordings, LaunchRecoveryFilesTheInboxOnlyWhenACrashLeftARecording) {
    struct Case {
        const char* name;
        bool crashLeftOne;
        std::int64_t written;
    };
    for (const auto& c : {Case{"nothing hidden", false, 0}, Case{"a hidden recording", true, 2}}) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        Store store(folder / "store");
        store.ensureLayout();
        makeAudio(store.inboxDir() / "dropped.wav", 0.5);
        setModified(store.inboxDir() / "dropped.wav", dropped);
        if (c.crashLeftOne) {
            makeAudio(store.inboxDir() / ".2025-03-07-141502.part.wav", 0.5);
            // Dated before this process started, as in the previous test, so it is taken for a
            // leftover of an earlier run.
            setModified(store.inboxDir() / ".2025-03-07-141502.part.wav", *platform::processStartTime() - 100);
        }
        LogLines logged;
        RecordingsReport report = fileRecordingsACrashLeft(store, inboxSettleSeconds, zone, logged.log());
        EXPECT_EQ(report.written, c.written);
        EXPECT_EQ(fs::exists(store.inboxDir() / "dropped.wav"), !c.crashLeftOne);
        EXPECT_EQ(store.allNotes().size(), std::size_t(c.written));
    }
}

TEST(IngestRecordings, StopsAtTheLimitOrWhenCancelled) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        makeAudio(store.inboxDir() / name, 0.3);
        setModified(store.inboxDir() / name, dropped);
    }
    LogLines logged;
    // A limit of 0 files nothing and is not the same as nullopt, which sets no limit.
    EXPECT_EQ(ingestRecordings(store, 0, inboxSettleSeconds, zone, logged.log()), RecordingsReport{});
    EXPECT_EQ(namesIn(store.inboxDir()).size(), 3u);
    EXPECT_EQ(ingestRecordings(store, 1, inboxSettleSeconds, zone, logged.log()), counts(1, 0, 0, 0, 0));
    EXPECT_EQ(namesIn(store.inboxDir()).size(), 2u);
    int asked = 0;
    // The callback answers false the first time and true the second. One recording is filed before
    // the pass stops, and the third file stays in the inbox.
    EXPECT_EQ(ingestRecordings(store, std::nullopt, inboxSettleSeconds, zone, logged.log(), [&] { return ++asked > 1; }),
              counts(1, 0, 0, 0, 0));
    EXPECT_EQ(namesIn(store.inboxDir()).size(), 1u);
    EXPECT_EQ(store.allNotes().size(), 2u);
}

// The first copy's note doesn't exist when the pass begins, so the pass has to take account of
// what it has just written. Otherwise b.wav would become a second note.
TEST(IngestRecordings, ASecondCopyOfOneRecordingInOneRunIsAlreadyFiled) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    makeAudio(store.inboxDir() / "a.wav", 0.5);
    fs::copy_file(store.inboxDir() / "a.wav", store.inboxDir() / "b.wav");
    writeFile(store.inboxDir() / "a.json", sidecarText);
    writeFile(store.inboxDir() / "b.json", sidecarText);
    LogLines logged;
    // Both copies have the same start, so a.wav goes first by name and is written; b.wav is then
    // the duplicate.
    EXPECT_EQ(ingestRecordings(store, std::nullopt, inboxSettleSeconds, zone, logged.log()), counts(1, 0, 1, 0, 0));
    EXPECT_TRUE(logged.contains("  already ingested as " + id + ": b.wav"));
    EXPECT_EQ(namesIn(store.inboxDir()), std::vector<std::string>{});
}

// A matching identity and an equal size are not enough to delete an inbox file: the contents must
// be the same, since deleting it would otherwise lose the only copy of a recording.
TEST(IngestRecordings, RemovesAnInboxCopyOnlyWhenItHoldsTheNotesBytes) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    const fs::path filed = store.notesDir() / id / (id + ".wav");
    fs::create_directories(filed.parent_path());
    makeAudio(filed, 1);
    Note note = noteOf(id, "rec-1");
    note.media = "notes/" + id + "/" + id + ".wav";
    put(store.notesDir() / id / (id + ".md"), note);
    // Another recording of the same length and format: the same size, other samples.
    std::string other = readFile(filed);
    // The middle of a one-second file lies among the samples, past the header, so the file still
    // opens with the same length. XOR with a nonzero value is certain to change the byte.
    other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 0x55);
    writeFile(store.inboxDir() / "a.wav", other);
    writeFile(store.inboxDir() / "a.json", sidecarText);

    LogLines logged;
    EXPECT_EQ(ingestRecordings(store, std::nullopt, inboxSettleSeconds, zone, logged.log()), counts(0, 0, 0, 0, 1));
    // The sizes agree, so the reason logged is the content and not "a different size" as in the
    // cases above.
    EXPECT_TRUE(logged.contains("  keeping a.wav in the inbox: " + filed.string() + " holds different audio"));
    EXPECT_EQ(readFile(store.inboxDir() / "a.wav"), other);
    EXPECT_TRUE(fs::exists(store.inboxDir() / "a.json"));

    // The very same bytes go.
    fs::remove(store.inboxDir() / "a.wav");
    // The sidecar is still there from the pass before, so this copy leads to the same note.
    fs::copy_file(filed, store.inboxDir() / "a.wav");
    EXPECT_EQ(ingestRecordings(store, std::nullopt, inboxSettleSeconds, zone, logged.log()), counts(0, 0, 1, 0, 0));
    EXPECT_EQ(namesIn(store.inboxDir()), std::vector<std::string>{});
}

// The note is found by its recording's identity and is healed in the folder it lies in, though its
// id field names something else.
TEST(IngestRecordings, HealsTheNoteFileWhereItLiesWhateverItsIdField) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    Note note = noteOf("renamed-by-hand", "rec-1");
    note.media = "notes/" + id + "/" + id + ".wav";  // gone
    note.body = "what the user wrote";
    put(store.notesDir() / id / (id + ".md"), note);
    makeAudio(store.inboxDir() / "a.wav", 1);
    writeFile(store.inboxDir() / "a.json", sidecarText);

    LogLines logged;
    EXPECT_EQ(ingestRecordings(store, std::nullopt, inboxSettleSeconds, zone, logged.log()), counts(0, 1, 0, 0, 0));
    // Going by the id field would have made a second folder called "renamed-by-hand".
    EXPECT_EQ(namesIn(store.notesDir()), std::vector<std::string>{id});
    const Note healed = Store::readNote(store.notesDir() / id / (id + ".md"));
    // Healing brings the id field back in line with the folder, and the user's text is kept.
    EXPECT_EQ(healed.id, id);
    EXPECT_EQ(healed.body, "what the user wrote");
    EXPECT_TRUE(fs::exists(store.notesDir() / id / (id + ".wav")));
    EXPECT_EQ(namesIn(store.inboxDir()), std::vector<std::string>{});
}

// The note has no audio either, but an inbox copy that holds none can't improve on that, so it is
// set aside instead of being filed.
TEST(IngestRecordings, SetsAsideUnderAFreeName) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    Note note = noteOf(id, "rec-1");
    store.writeNote(note);  // no audio at all
    // The second round finds a.wav and a.json already in the discarded folder and has to choose
    // new names without overwriting them.
    for (int run = 0; run < 2; ++run) {
        makeSilentlyEmptyWav(store.inboxDir() / "a.wav");
        writeFile(store.inboxDir() / "a.json", sidecarText);
        LogLines logged;
        EXPECT_EQ(ingestRecordings(store, std::nullopt, inboxSettleSeconds, zone, logged.log()), counts(0, 0, 0, 1, 0));
    }
    // Audio and sidecar get the same number, so a-2.json can still be matched to a-2.wav.
    EXPECT_EQ(namesIn(store.inboxDir() / "discarded"), (std::vector<std::string>{"a-2.json", "a-2.wav", "a.json", "a.wav"}));
    // The source already lies in the target folder, so its own name counts as taken. With a-2.wav
    // taken as well, the next free name is a-3.wav.
    EXPECT_EQ(moveAside(store.inboxDir() / "discarded" / "a.wav", store.inboxDir() / "discarded"),
              store.inboxDir() / "discarded" / "a-3.wav");
    // A source that doesn't exist raises an error instead of returning a path to which nothing was
    // moved.
    EXPECT_THROW(moveAside(store.inboxDir() / "missing.wav", store.inboxDir()), platform::FileError);
}

}  // namespace
}  // namespace tarnwick
