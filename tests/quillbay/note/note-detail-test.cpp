/*
 * Exercises the note detail model, and the view drawn from it, against a real store in a temporary
 * folder. A test files a note on disk, opens a screen on it, acts on the screen, then checks the
 * model, the files or the view's accessibility tree. The screen's background jobs go to a serial
 * executor and their results come back through a main queue that runs when the test pumps it, so a
 * queued change shows up only after settling. The fixture's effects read its video state and voice
 * service when called and record opened files and announcements, so a test sets the former before
 * the screen loads.
 */
#include "quillbay/note/model/note-detail.hpp"

#include <gtest/gtest.h>

#include "platform/ui/typefaces.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "pipeline/voice-fingerprinter.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "platform/concurrency/serial-executor.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/host.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/posed-player.hpp"
#include "quillbay/note/model/note-player.hpp"
#include "quillbay/note/view/note-detail-view.hpp"
#include "support/gate.hpp"
#include "support/rendered-images.hpp"
#include "quillbay/panel/model/panel-actions.hpp"
#include "support/support.hpp"
#include "support/keyboard-walk.hpp"
#include "support/update-fixtures.hpp"
#include "tarnwick/store/store.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using pipeline::SpeakerEdit::Existing;
using pipeline::SpeakerEdit::New;
using testsupport::readFile;
using testsupport::writeFile;

// Three blocks at 0, 4 and 9 seconds, spoken by 1, 2 and 1. Tests name blocks by zero-based index,
// so block 1 is speaker 2's "Hi there."
const std::string twoVoices = "[0:00] [speaker 1] Hello.\n\n[0:04] [speaker 2] Hi there.\n\n[0:09] [speaker 1] Shall we?\n";

// A voice service that keeps one display for every note and answers every recognition step
// with one change, noting what it is asked.
class KeptVoices final : public NoteDetail::Voices {
public:
    pipeline::VoiceDisplay kept;
    // One answer shared by confirm, notThem and accept, so a test can run the three through the
    // same checks and tell them apart by the log alone.
    tarnwick::VoiceChange change;
    // One line per call, in call order. Comparing the whole list therefore catches a missing call,
    // an extra one and a wrong order at once.
    std::vector<std::string> asked;

    // Answers that nothing was renamed, whatever it is given; a test that needs a name written to
    // the note must use the real service instead.
    std::optional<pipeline::SpeakerRenamed> renameSpeaker(const std::string& id, std::int64_t speaker, const std::string& name) override {
        asked.push_back(fmt::format("rename {} {} {}", id, speaker, name));
        return std::nullopt;
    }
    // The moved blocks are left out of the log, which tells that a move was reported and for which
    // note, but not what moved.
    void blockMoved(const std::string& id, const std::vector<std::int64_t>&) override { asked.push_back("moved " + id); }
    tarnwick::VoiceChange confirm(const std::string& id, std::int64_t speaker) override {
        asked.push_back(fmt::format("confirm {} {}", id, speaker));
        return change;
    }
    tarnwick::VoiceChange notThem(const std::string& id, std::int64_t speaker) override {
        asked.push_back(fmt::format("not them {} {}", id, speaker));
        return change;
    }
    tarnwick::VoiceChange accept(const std::string& id, std::int64_t speaker, const std::string& person) override {
        asked.push_back(fmt::format("accept {} {} {}", id, speaker, person));
        return change;
    }
    void undo(const std::string& batch) override { asked.push_back("undo " + batch); }
    // Reads are logged as well as changes, so tests can see that the marks are read again after
    // each step and after an undo.
    pipeline::VoiceDisplay display(const std::string& id) override {
        asked.push_back("display " + id);
        return kept;
    }
};

// A store in a temporary folder with the real voice service (recognition off, no voice
// model), the note screen's work on a queue of the test's own and a main queue it pumps.
class NoteScreen : public ::testing::Test {
protected:
    // Declared first, so it is destroyed last: the store, the voices and the models live under it
    // and must not lose their folder while something still uses them.
    testsupport::TemporaryFolder folder;
    fs::path root = folder / "store";
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    pipeline::VoiceFingerprinter fingerprinter{folder / "models"};
    // Members are initialised in the order they are declared, so the root, the folder, the
    // defaults and the fingerprinter this takes must stay above it.
    pipeline::VoiceRecognitionService service{root, tarnwick::VoiceStore{folder / "voices", std::nullopt}, defaults, fingerprinter};
    // Nothing posted here runs until a test pumps it, which lets a test look at the screen between
    // an action and its result.
    platform::MainQueue queue;
    std::shared_ptr<platform::ui::MemoryPasteboard> pasteboard = std::make_shared<platform::ui::MemoryPasteboard>();
    std::vector<fs::path> opened, revealed;
    std::vector<std::string> announced;
    NoteVideoState video = NoteVideoState::missing();  // what a note's video file reads as
    std::shared_ptr<NoteDetail::Voices> voices;  // none: the real service
    // Last, so that it finishes its jobs before anything they use goes.
    std::unique_ptr<platform::SerialExecutor> work = std::make_unique<platform::SerialExecutor>();

    // The body of a destructor runs before any member is destroyed, so the jobs end while the
    // service, the queue and the recorded lists they reach through the fixture still exist.
    ~NoteScreen() override { work.reset(); }

    // Writes the note's Markdown, and its transcript if there is one, then returns the summary a
    // screen is opened with. No transcript means no file and no path, while an empty string still
    // files an empty transcript. What a test sets on the returned summary afterwards, such as a
    // summary text or a video, is not written to disk.
    NoteSummary file(const std::string& id, const std::optional<std::string>& transcript, tarnwick::SpeakerNames::Map speakers = {},
                     const std::string& captured = "2024-03-05T10:30:00+01:00") {
        tarnwick::Note note;
        note.id = id;
        note.type = "memo";
        note.source = "inbox";
        note.captured = tarnwick::NoteTimestamp::fromISO(captured);
        note.title = "Talk " + id;
        note.sourceUUID = "uuid-" + id;
        note.engine = "none";
        note.quality = "pending";
        note.speakers = speakers;
        const fs::path home = root / "notes" / id;
        fs::create_directories(home);
        NoteSummary summary;
        summary.id = id;
        summary.title = note.title;
        summary.path = (home / (id + ".md")).string();
        if (transcript) {
            writeFile(home / (id + ".txt"), *transcript);
            // The path is relative to the store, "notes/a/a.txt" for note "a", so tests put the
            // root in front of it to read the file.
            note.transcript = "notes/" + id + "/" + id + ".txt";
            summary.transcript = note.transcript;
        }
        // The note is turned into Markdown only here, after its transcript path is set; done
        // earlier, the record on disk would not carry that path.
        writeFile(home / (id + ".md"), note.toMarkdown());
        return summary;
    }

    // The callbacks capture the fixture, not copies of its members, so what they record stays
    // readable after the screen has gone, and the fixture has to outlive every screen built with
    // them.
    NoteDetail::Effects effects() {
        NoteDetail::Effects e;
        // Jobs run one at a time in the order they were posted. Tests rely on that when they queue
        // a move behind a rename.
        e.background = [this](std::function<void()> job) { work->post(std::move(job)); };
        // Chosen at the time of the call: a fake must be stored in the member before the screen
        // asks, otherwise the real service over the temporary store answers.
        e.voices = [this](const fs::path&) { return voices ? voices : NoteDetail::storeVoices(service); };
        e.videoState = [this](const fs::path&) { return video; };
        e.openFile = [this](const fs::path& p) {
            opened.push_back(p);
            return true;
        };
        e.revealFile = [this](const fs::path& p) {
            revealed.push_back(p);
            return true;
        };
        e.pasteboard = pasteboard;
        e.announce = [this](const std::string& text) { announced.push_back(text); };
        e.now = [] { return NoteDetail::Clock::now(); };
        e.recognitionEnabled = [] { return false; };
        e.mainQueue = &queue;
        return e;
    }

    // Gives back a screen that has already appeared and loaded. The note and the title in the row
    // are overwritten here, the title falling back to the id when it is empty; the other inputs,
    // such as the player or the row's duration, are kept. Tests that look at a screen before it
    // appears build one by hand instead.
    std::unique_ptr<NoteDetail> screen(const NoteSummary& note, NoteDetail::Inputs inputs = {}) {
        inputs.row.note = note;
        inputs.row.title = note.title.empty() ? note.id : note.title;
        auto made = std::make_unique<NoteDetail>(std::move(inputs), root, effects());
        made->appear();
        settle();
        return made;
    }

    // Runs the screen's work and the results it posts until both are quiet.
    void settle() {
        // The empty job stands behind everything already posted, so when it has run the earlier
        // jobs are done and their results wait on the main queue. Delivering those may post more
        // work, hence the repeat. The loop ends after a round in which the main queue had nothing
        // to run, or after 20 rounds at the latest.
        for (int round = 0; round < 20; ++round) {
            work->run([] {});
            if (queue.runPending() == 0) return;
        }
    }

    // Opens a new store on the folder, so the names come from disk and not from what a screen
    // remembers. The note must exist, because the lookup is dereferenced unchecked.
    tarnwick::SpeakerNames::Map namesOf(const std::string& id) { return tarnwick::Store(root).noteById(id)->speakers; }
};

// The middle paragraph has no stamp: it still counts as a block, giving three, but adds no start,
// so the player gets just 0 and 7. Two speakers are counted though only one is named, since the
// count follows the tags in the text. The clean text drops the stamps and puts "Ann" where speaker
// 1 has a name, leaving "speaker 2" as it is.
TEST_F(NoteScreen, LoadingReadsTheTranscriptNamesAndBlockStarts) {
    NotePlayer player(nullptr, queue);
    NoteDetail::Inputs inputs;
    inputs.player = &player;
    const auto detail = screen(file("a", "[0:00] [speaker 1] One.\n\nNo time here.\n\n[0:07] [speaker 2] Two.\n", {{1, "Ann"}}), inputs);
    EXPECT_EQ(detail->transcript(), "[0:00] [speaker 1] One.\n\nNo time here.\n\n[0:07] [speaker 2] Two.");
    EXPECT_EQ(detail->loadedBlocks().size(), 3u);
    EXPECT_EQ(player.blockStarts(), (std::vector<double>{0, 7}));
    EXPECT_EQ(detail->speakers(), (NoteDetail::Names{{1, "Ann"}}));
    EXPECT_EQ(detail->speakerCount(), 2);
    EXPECT_EQ(detail->cleanText(), "[Ann] One.\n\nNo time here.\n\n[speaker 2] Two.");

    // A file of blank lines loads as an empty transcript, which differs from the missing value a
    // screen holds before it has read anything.
    const auto blank = screen(file("b", "\n\n  \n"));
    EXPECT_EQ(blank->transcript(), "");
    EXPECT_TRUE(blank->loadedBlocks().empty());
}

// The transcript is the one the screen's effects read as the store's: none before the screen
// appears, then the effect's text in place of the file's, and the effect read again when a
// stale move makes the screen re-read the note.
TEST_F(NoteScreen, TheTranscriptIsTheOneItsEffectsRead) {
    const auto note = file("a", "[0:00] [speaker 1] On disk.\n", {{1, "Ann"}});
    // Differs from the file in its words and in its number of blocks, so each later check can tell
    // which of the two was read.
    const std::string given = "[0:00] [speaker 1] Given.\n\n[0:05] [speaker 2] Also given.";
    std::vector<std::string> asked;
    // The screen is made by hand because the usual helper would make it appear and load before the
    // empty state could be checked.
    NoteDetail::Effects e = effects();
    e.transcript = [&asked, given](const NoteSummary& read, const fs::path& storeRoot) {
        // Logs the note and the last part of the root it was given, so one entry, "a in store",
        // checks both arguments.
        asked.push_back(read.id + " in " + storeRoot.filename().string());
        return given;
    };
    NoteDetail::Inputs inputs;
    inputs.row.note = note;
    NoteDetail detail(inputs, root, e);
    EXPECT_EQ(detail.transcript(), std::nullopt);
    EXPECT_TRUE(detail.loadedBlocks().empty());
    EXPECT_FALSE(detail.hasStampedText());
    EXPECT_TRUE(asked.empty());

    detail.appear();
    settle();
    EXPECT_EQ(asked, (std::vector<std::string>{"a in store"}));
    EXPECT_EQ(detail.transcript(), given);
    ASSERT_EQ(detail.loadedBlocks().size(), 2u);
    EXPECT_EQ(detail.cleanText(), "[Ann] Given.\n\n[speaker 2] Also given.");
    EXPECT_EQ(detail.speakerCount(), 2);

    // Block 0 reads "Given." on screen and "On disk." in the file: the move is stale, writes
    // nothing, and the note is read again through the effect.
    detail.reassign(0, New{"Bo"});
    settle();
    EXPECT_EQ(readFile(root / *note.transcript), "[0:00] [speaker 1] On disk.\n");
    // One read on appearing and one after the stale move. The fixture's file was left alone, so
    // this count is what shows that the note was read again.
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(detail.transcript(), given);
}

// The marks and suggestions are what the voice display reads once the screen has appeared,
// and the banner is what a recognition step answers, until its batch is undone.
TEST_F(NoteScreen, TheVoicesAndTheBannerAreWhatItsVoiceServiceAnswers) {
    const NoteSummary note = file("a", twoVoices, {{1, "Ann"}});
    tarnwick::Person ann;
    ann.id = "p-ann";
    ann.name = "Ann";
    // Pairs the entry the voice service is expected to log with the action that should cause it.
    struct Step {
        const char* asked;
        std::function<void(NoteDetail&)> take;
    };
    const Step steps[] = {
        {"confirm a 1", [](NoteDetail& d) { d.confirm(1); }},
        {"not them a 2", [](NoteDetail& d) { d.notThem(2); }},
        {"accept a 2 p-ann", [](NoteDetail& d) { d.accept(2, "p-ann"); }},
    };
    // Each step gets its own service and screen, so the log and the banner start empty; the note
    // on disk is shared, as the fake service changes no files.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.asked);
        auto kept = std::make_shared<KeptVoices>();
        kept->kept.marks = {{1, tarnwick::VoiceSource::recognised}};
        kept->kept.suggestions = {{2, pipeline::VoiceSuggestion{"p-ann", "Ann"}}};
        // Three notes are listed and one of them is "a", the note on screen, so the banner has to
        // say 3 - 1 = 2 other notes.
        kept->change = {"batch-1", ann, {{"x", 1}, {"y", 2}, {"a", 1}}, {}};
        voices = kept;
        NoteDetail::Inputs inputs;
        inputs.row.note = note;
        NoteDetail detail(inputs, root, effects());
        // Settling before the screen appears gives any work posted by the constructor a chance to
        // run, so the empty log below really means that nothing was asked.
        settle();
        EXPECT_TRUE(detail.voiceMarks().empty()) << "nothing is read before the screen shows";
        EXPECT_TRUE(kept->asked.empty());

        detail.appear();
        settle();
        EXPECT_EQ(detail.voiceMarks(), kept->kept.marks);
        EXPECT_EQ(detail.voiceSuggestions(), kept->kept.suggestions);
        EXPECT_EQ(detail.voiceChange(), tarnwick::VoiceChange::none());
        EXPECT_EQ(detail.bannerText(), std::nullopt);
        EXPECT_EQ(kept->asked, (std::vector<std::string>{"display a"}));

        step.take(detail);
        settle();
        EXPECT_EQ(detail.voiceChange(), kept->change);
        EXPECT_EQ(detail.bannerText(), "Ann was also recognised in 2 other notes.") << "the note on screen is not counted";
        // The step is followed by a second display read, which is how marks altered by the service
        // reach the screen.
        EXPECT_EQ(kept->asked, (std::vector<std::string>{"display a", step.asked, "display a"}));

        detail.undoVoiceBatch();
        // Looked at before settling: the banner is cleared in the call itself, while the undo and
        // the display read after it still wait in the queue.
        EXPECT_EQ(detail.voiceChange(), tarnwick::VoiceChange::none()) << "the banner goes at once";
        settle();
        EXPECT_EQ(kept->asked, (std::vector<std::string>{"display a", step.asked, "display a", "undo batch-1", "display a"}));
    }
}

TEST_F(NoteScreen, ARenameThenAMoveKeepsTheNameAndAStaleMoveWritesNothing) {
    const auto note = file("a", twoVoices);
    const auto detail = screen(note);
    // The spaces around the name are trimmed before it is stored, so both the file and the screen
    // end up with "Ann".
    detail->renameSpeaker(1, "  Ann ");
    detail->reassign(1, Existing{1});  // queued behind the rename
    settle();
    // The move rewrites the note after the rename did. Had it worked from the names the screen
    // held when it was asked, "Ann" would be lost here.
    EXPECT_EQ(namesOf("a"), (tarnwick::SpeakerNames::Map{{1, "Ann"}}));
    EXPECT_EQ(detail->speakers(), (NoteDetail::Names{{1, "Ann"}}));
    ASSERT_EQ(detail->loadedBlocks().size(), 3u);
    // Block 1 was speaker 2's; the move gave it to speaker 1 and left the number of blocks alone.
    EXPECT_EQ(detail->loadedBlocks()[1].speaker, "speaker 1");

    // Changed elsewhere after the screen read it: block 0 no longer reads as shown.
    const fs::path text = root / *note.transcript;
    const auto edited = screen(note);
    writeFile(text, "[0:00] [speaker 2] Swapped.\n");
    edited->reassign(0, New{"Bo"});
    settle();
    // The move compares the block as shown with the block on disk and gives up when they differ.
    // Carrying on would have put "Bo" on words the user was not looking at.
    EXPECT_EQ(readFile(text), "[0:00] [speaker 2] Swapped.\n");
    // Giving up also reloads the note, so the screen now holds the single block of the edited file
    // in place of the three it showed.
    ASSERT_EQ(edited->loadedBlocks().size(), 1u);
    EXPECT_EQ(edited->loadedBlocks()[0].text, "Swapped.");

    // An index outside the blocks does nothing at all.
    edited->reassign(5, Existing{1});
    settle();
    EXPECT_EQ(readFile(text), "[0:00] [speaker 2] Swapped.\n");
}

// A rename belongs to the note that was on screen when it was asked for. Its write must still
// reach that note after the screen has moved on, and its result must not land on the note now
// shown.
TEST_F(NoteScreen, ALateRenameLeavesTheNextNoteUntouched) {
    const auto first = file("a", twoVoices);
    const auto second = file("b", twoVoices, {{2, "Cy"}});
    auto detail = screen(first);
    // The rename's write waits behind a held job until the screen shows the next note.
    testsupport::Gate held;
    // Opens the gate if the test leaves early; the executor finishes its jobs when it is torn
    // down, so a job still held would keep the fixture from ending.
    const testsupport::OpenOnExit letGo{held};
    work->post([&held] { held.pass(); });
    detail->renameSpeaker(2, "Dee");
    NoteDetail::Inputs next;
    next.row.note = second;
    next.row.title = second.title;
    // The inputs change while the rename is still queued behind the held job, which fixes the
    // order: asked for on "a", screen turned to "b", then written.
    detail->setInputs(next);
    held.open();
    settle();
    EXPECT_EQ(namesOf("a"), (tarnwick::SpeakerNames::Map{{2, "Dee"}}));  // written all the same
    EXPECT_EQ(detail->shownNoteID(), "b");
    // Both notes have a speaker 2, so a result applied to the wrong note would show here as "Dee"
    // in place of "Cy".
    EXPECT_EQ(detail->speakers(), (NoteDetail::Names{{2, "Cy"}}));
}

TEST_F(NoteScreen, HostileNamesReadBackEqualUnderYaml) {
    // Each of these can mean something else in YAML when written without quotes: "yes" may read as
    // a boolean, "~" as null, and a leading "#" starts a comment.
    const std::vector<std::string> names{"Ann: the boss", "#1 fan", "\"Quoted\" 'single'", "-dash", "[list]", "yes", "~"};
    const auto note = file("a", twoVoices);
    const auto detail = screen(note);
    // The same speaker is renamed each time, so every name after the first also has to replace a
    // quoted or plain value already in the file.
    for (std::size_t i = 0; i < names.size(); ++i) {
        detail->renameSpeaker(1, names[i]);
        settle();
        // A separate YAML reader checks the file, so a writer and a reader sharing one mistake
        // cannot agree with each other. The front matter is the text between the first two "---"
        // marks. The speaker key is tried as a number and as text, and nothing is printed after
        // the name, so the output can be compared exactly. An unquoted "yes" would come back as
        // "True" and fail.
        const std::string script =
            "import sys, yaml\n"
            "text = open(sys.argv[1], encoding='utf-8').read()\n"
            "front = text.split('---')[1]\n"
            "speakers = yaml.safe_load(front)['speakers']\n"
            "print(speakers.get(1, speakers.get('1')), end='')\n";
        // Needs a Python that has its yaml module installed; without it the status check below
        // stops the test and shows the interpreter's error.
        const auto read = testsupport::runCommand({testsupport::systemPython(), "-c", script, note.path});
        ASSERT_EQ(read.status, 0) << read.error;
        EXPECT_EQ(read.output, names[i]);
        EXPECT_EQ(detail->speakers().at(1), names[i]);
    }
}

TEST_F(NoteScreen, TheTitleIsReportedTrimmedAndOnlyWhenItChanged) {
    auto note = file("a", twoVoices);
    std::vector<std::string> reported;
    NoteDetail::Inputs inputs;
    // Only records the title. The inputs are not updated, so each case starts again from "Talk a".
    inputs.onRetitle = [&](const std::string&, const std::string& title) { reported.push_back(title); };
    const auto detail = screen(note, inputs);
    struct Case {
        std::string typed;
        bool escape;
        std::vector<std::string> expected;
    };
    // Four ways a rename can end: a new name is reported without its spaces, a blank one is
    // dropped, one equal to the present title once trimmed is dropped, and one given up with
    // Escape is dropped although a commit follows.
    for (const Case& c : {Case{"  New name \n", false, {"New name"}}, Case{"   ", false, {}}, Case{" Talk a ", false, {}},
                          Case{"Escaped", true, {}}}) {
        reported.clear();
        detail->beginRename();
        EXPECT_EQ(detail->draftTitle(), "Talk a");
        // This state is shared by the whole process, so a rename has to take it on beginning and
        // give it back on ending, which the last check of each case confirms.
        EXPECT_TRUE(PanelEscape::shared().ownedByField());
        detail->setDraftTitle(c.typed);
        if (c.escape) detail->cancelRename();
        detail->commitTitle();
        // Losing focus commits a second time after Return or Escape, and that must report nothing
        // more; a repeated report would make the list one entry too long.
        detail->commitTitle();  // the focus leaving afterwards
        EXPECT_EQ(reported, c.expected) << c.typed;
        EXPECT_FALSE(PanelEscape::shared().ownedByField());
    }
    note.title = "";
    const auto untitled = screen(note);
    untitled->beginRename();
    EXPECT_EQ(untitled->draftTitle(), "");
}

TEST_F(NoteScreen, CopiesAndWhatShowInFinderSelects) {
    auto note = file("a", twoVoices, {{2, "Bo"}});
    // The note has blocks as well as a summary, so the texts checked next also show that the
    // transcript wins over the summary.
    note.summary = "A short talk.";
    const auto detail = screen(note);
    EXPECT_EQ(detail->stampedText(), "[0:00] [speaker 1] Hello.\n\n[0:04] [Bo] Hi there.\n\n[0:09] [speaker 1] Shall we?");
    detail->copy(detail->cleanText());
    EXPECT_EQ(pasteboard->string(), "[speaker 1] Hello.\n\n[Bo] Hi there.\n\n[speaker 1] Shall we?");
    EXPECT_TRUE(detail->copied());
    // Checked without settling: the pasteboard, the copied flag and the spoken notice are all in
    // place when the copy call returns.
    EXPECT_EQ(announced, (std::vector<std::string>{"Transcript copied"}));
    detail->revealTranscript();
    EXPECT_EQ(revealed.back(), root / *note.transcript);

    // Without blocks the summary is copied; a transcript outside the store reveals the note.
    auto bare = file("b", std::nullopt);
    bare.summary = "Only a summary.";
    bare.transcript = "../../etc/passwd";
    const auto plain = screen(bare);
    EXPECT_EQ(plain->cleanText(), "Only a summary.");
    EXPECT_EQ(plain->stampedText(), "Only a summary.");
    plain->revealTranscript();
    EXPECT_EQ(revealed.back(), bare.path);
}

// The checks tell whether there is a text to copy without a caller having to build it. Each is
// compared with the text itself and not with a fixed answer, so a new case needs no expected
// value. The cases mix stamped, untimed, blank and absent transcripts with and without a summary,
// and end with a speaker tag that has no words after it.
TEST_F(NoteScreen, TheCopyChecksAgreeWithTheTextsTheyStandFor) {
    struct Case {
        std::optional<std::string> transcript;
        std::string summary;
    };
    const std::vector<Case> cases{{twoVoices, ""}, {twoVoices, "Sum."}, {"Untimed words only.", ""}, {"\n\n  \n", ""},
                                  {"", "Sum."}, {std::nullopt, ""}, {std::nullopt, "Sum."}, {"[speaker 1]", ""}};
    int n = 0;
    for (const auto& c : cases) {
        // A new id for every case, "c0" to "c7", keeps one case's files from being read by the
        // next.
        auto note = file("c" + std::to_string(n++), c.transcript);
        note.summary = c.summary;
        const auto detail = screen(note);
        SCOPED_TRACE(c.transcript.value_or("(none)") + " / " + c.summary);
        EXPECT_EQ(detail->hasCleanText(), !detail->cleanText().empty());
        EXPECT_EQ(detail->hasStampedText(), !detail->stampedText().empty());
    }
}

TEST_F(NoteScreen, OpenHandsOverOnlyPlainFilesOfTheStore) {
    auto note = file("a", twoVoices);
    const fs::path home = root / "notes/a";
    writeFile(home / "a.mov", "movie");
    writeFile(home / "run.mov", "#!/bin/sh\n");
    // The name matches an ordinary video and only the execute permission sets this file apart, so
    // the refusal must come from the file's mode and not from its extension.
    fs::permissions(home / "run.mov", fs::perms::owner_exec, fs::perm_options::add);
    // The reverse case: no execute permission is added, so the refusal must come from the kind of
    // file.
    writeFile(home / "launch.desktop", "[Desktop Entry]\nExec=sh\n");
    // Exists on purpose. The path "../outside.mov" leads from the store to this very file, so it
    // is refused for where it lies and not for being absent.
    writeFile(folder / "outside.mov", "movie");
    // The link lies inside the note's folder and points at a plain movie outside the store, so
    // checking the path's text alone would let it through.
    fs::create_symlink(folder / "outside.mov", home / "link.mov");
    struct Case {
        std::string video;
        bool opens;
    };
    for (const Case& c : {Case{"notes/a/a.mov", true}, Case{"notes/a/run.mov", false}, Case{"notes/a/launch.desktop", false},
                          Case{"notes/a/link.mov", false}, Case{"notes/a", false}, Case{"../outside.mov", false}}) {
        // The list belongs to the fixture and is shared by the screens of all six cases, so it has
        // to be emptied for the count to be about this one.
        opened.clear();
        note.video = c.video;
        const auto detail = screen(note);
        detail->openVideo();
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.video;
    }
}

TEST_F(NoteScreen, DeleteStopsThePlayerFirstAndAsksAboutTheAICopy) {
    auto clock = std::make_shared<platform::ManualScheduler>();
    NotePlayer player(harness::posedSoundServer(), queue, clock);
    // The player holds a different note from the one being deleted, so the test shows that
    // deleting stops the player whatever it has loaded.
    NoteSummary heard;
    heard.id = "heard";
    harness::putPlayerInPose(player, heard, {5, 10, {}}, *clock, queue);
    std::vector<std::string> deleted;
    // Starts as true so that the check fails if the callback never runs.
    bool playingWhenDeleted = true;
    NoteDetail::Inputs inputs;
    inputs.player = &player;
    inputs.onDelete = [&](const std::string& id) {
        deleted.push_back(id);
        // Read inside the callback, because the order matters: the player has to be quiet by the
        // time the files are to go, not just after the deletion.
        playingWhenDeleted = player.playing();
    };
    inputs.inAIFolder = true;
    const auto detail = screen(file("a", twoVoices), inputs);
    EXPECT_EQ(detail->deleteQuestion(), "Delete this recording, its transcript, its audio and its AI folder copy?");
    detail->askDelete();
    detail->confirmDelete();
    EXPECT_EQ(deleted, (std::vector<std::string>{"a"}));
    EXPECT_FALSE(playingWhenDeleted);
    EXPECT_FALSE(detail->confirmingDelete());
    inputs.inAIFolder = false;
    // The helper filled in the row on its own copy of the inputs, so the row is taken back from
    // the screen; without it the new inputs would name no note.
    inputs.row = detail->inputs().row;
    detail->setInputs(inputs);
    EXPECT_EQ(detail->deleteQuestion(), "Delete this recording, its transcript and its audio?");
}

TEST(NoteDetailTexts, OutcomesAndElapsedTimes) {
    // For the unchanged and labelled outcomes the first number counts voices and the second the
    // spans left out. The pairs cover both wordings, "1 span" with "is" and "2 spans" with "are",
    // and a zero, which drops the sentence. The texts given to a failure and to "not needed" are
    // passed on as they are.
    const std::vector<std::pair<SpeakerLabelling, std::string>> outcomes{
        {SpeakerLabelling::unchanged(1, 0), "One voice \u2014 left unlabelled."},
        {SpeakerLabelling::unchanged(2, 1), "No labels earned. 1 span could not be transcribed and is missing."},
        {SpeakerLabelling::labelled(3, 2), "Labelled 3 speakers. 2 spans could not be transcribed and are missing."},
        {SpeakerLabelling::labelled(1, 0), "Labelled 1 speaker."},
        {SpeakerLabelling::failed("no speech was recognised"), "Could not label: no speech was recognised"},
        {SpeakerLabelling::notNeeded("As it is."), "As it is."},
        {SpeakerLabelling::running(), "Labelling\u2026"},
        {SpeakerLabelling::cancelled(), "Stopped."},
    };
    for (const auto& [outcome, text] : outcomes) EXPECT_EQ(NoteDetail::describe(outcome), text);

    // The start itself does not matter, only its distance from the second time. Minutes are not
    // turned into hours, so 75 * 60 + 3 = 4503 seconds reads "75:03"; part seconds are cut, not
    // rounded, so 59.9 reads "0:59"; and an end before the start reads "0:00".
    const auto start = NoteDetail::Clock::time_point(std::chrono::seconds(1'700'000'000));
    for (const auto& [seconds, text] : std::vector<std::pair<double, std::string>>{
             {7, "0:07"}, {65, "1:05"}, {75 * 60 + 3, "75:03"}, {59.9, "0:59"}, {-5, "0:00"}})
        EXPECT_EQ(NoteDetail::elapsed(start, start + std::chrono::duration_cast<NoteDetail::Clock::duration>(std::chrono::duration<double>(seconds))), text)
            << seconds;
}

}  // namespace
}  // namespace quillbay

namespace quillbay {
namespace {

using namespace platform::ui;

// Searches the node and then its children, depth first, for a label that contains the text. Since
// part of a label is enough, a check that something is absent also rules out longer labels
// containing it.
bool noteDetailHasLabel(const AccessibilityNode& node, const std::string& part) {
    if (node.label.find(part) != std::string::npos) return true;
    for (const auto& child : node.children)
        if (noteDetailHasLabel(child, part)) return true;
    return false;
}

TEST_F(NoteScreen, APosedScreenShowsEverySection) {
    auto note = file("2024-03-05-1030-planning", twoVoices, {{1, "Ann"}});
    note.summary = "We planned the spring release and split the work.";
    note.people = {"Ann", "Bo"};
    note.topics = {"release"};
    note.media = "notes/2024-03-05-1030-planning/a.m4a";
    note.video = "notes/2024-03-05-1030-planning/a.mov";
    // Seven tasks are more than the card lists: the checks below find "Task 5" and no "Task 6".
    // The first one has a due text, and the second is marked "done" in lower case where the others
    // have "Done".
    for (int i = 0; i < 7; ++i) note.actionItems.push_back({"Task " + std::to_string(i + 1), i == 0 ? std::optional<std::string>("Friday") : std::nullopt, i == 1 ? "done" : "Done"});
    auto clock = std::make_shared<platform::ManualScheduler>();
    NotePlayer player(harness::posedSoundServer(), queue, clock);
    // The three starts are the stamps of the transcript, 0, 4 and 9 seconds, so the posed player
    // agrees with the blocks on screen.
    harness::putPlayerInPose(player, note, {4.5, 15, {0, 4, 9}}, *clock, queue);
    NoteDetail::Inputs inputs;
    inputs.player = &player;
    inputs.inAIFolder = true;
    auto poster = std::make_shared<Image>(132, 83, 1.0);
    for (auto& word : poster->words()) word = 0xff3060a0;
    // The 65 seconds given here are what the screen must show as "1:05".
    NoteVideoFacts facts{poster, 65, 2'400'000, std::make_pair(1920.0, 1080.0)};
    video = NoteVideoState::ready(facts);
    tarnwick::Person ann;
    ann.id = "p-ann";
    ann.name = "Ann";
    auto kept = std::make_shared<KeptVoices>();
    kept->kept.marks = {{1, tarnwick::VoiceSource::recognised}};
    // Neither listed note is the one on screen, so both count and the banner speaks of 2 other
    // notes.
    kept->change = {"batch-1", ann, {{"x", 1}, {"y", 2}}, {}};
    voices = kept;
    inputs.row.captured = LibraryDates::parse("2024-03-05T10:30:00+01:00");
    inputs.row.duration = "12m 5s";
    inputs.row.origin = NoteOrigin::call;
    inputs.row.waveform = {0.2, 0.5, 0.9, 0.4, 0.6, 0.3};
    const auto detail = screen(note, inputs);
    // The banner exists only after a recognition step has been answered, so one is taken and
    // settled before the view is built.
    detail->confirm(1);
    settle();
    EXPECT_EQ(detail->speakers(), (NoteDetail::Names{{1, "Ann"}}));

    ViewHost host(View(NoteDetailView{detail.get()}).padding(16).frame(FrameSpec().maxWidth(560).maxHeight(1000).alignment(Alignment::top())).environment(offscreenRender, true), {560, 1000});
    // The picture is saved for people to look at and is not compared with anything; the checks
    // rest on the accessibility tree.
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("note-detail-posed"));
    const auto tree = host.accessibilityTree();
    for (const std::string label : {"Back to the library", "Call, ", "In the AI folder", "Summary", "Task 5", "Screen recording", "1:05",
                                    "Transcript", "Ann was also recognised in 2 other notes.", "Copy transcript", "More actions",
                                    "Delete this recording"})
        EXPECT_TRUE(noteDetailHasLabel(tree, label)) << label;
    EXPECT_FALSE(noteDetailHasLabel(tree, "Task 6"));

    // Both questions are open in the same render, so the checks also show that asking the second
    // does not close the first. The host has to render again before its tree reflects them.
    detail->askDelete();
    detail->askEnhanced();
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("note-detail-confirming"));
    const auto asking = host.accessibilityTree();
    EXPECT_TRUE(noteDetailHasLabel(asking, "Delete this recording, its transcript, its audio and its AI folder copy?"));
    EXPECT_TRUE(noteDetailHasLabel(asking, "Speaker names will be cleared."));
}

TEST_F(NoteScreen, TheKeyboardWalksTheScreenAndSpaceOnTheTitleBeginsARename) {
    auto note = file("2024-03-05-1030-planning", twoVoices, {{1, "Ann"}});
    note.summary = "We planned the spring release and split the work.";
    note.media = "notes/2024-03-05-1030-planning/a.m4a";
    NotePlayer player(nullptr, queue);
    NoteDetail::Inputs inputs;
    inputs.player = &player;
    inputs.row.duration = "12m 5s";
    const auto detail = screen(note, inputs);
    ManualFrameClock clock;
    // The host is given a pointer to the clock and its view a pointer to the model, so both are
    // declared before it and go after it.
    ViewHost host(View(NoteDetailView{detail.get()}).padding(16), {560, 1000}, &clock);
    const auto walk = testsupport::expectAccessibleWalk(host);

    const auto title = std::find_if(walk.forward.begin(), walk.forward.end(),
                                    [](const testsupport::KeyboardStop& stop) { return stop.name.starts_with("Talk 2024-03-05-1030-planning"); });
    // Has to stop the test here: the loop below presses Tab until the title has the focus and has
    // no other way to end.
    ASSERT_NE(title, walk.forward.end()) << "Tab never reaches the title";
    while (host.focusedPath() != title->path) host.keyPressed({Key::tab, "\t", false, false, false});
    // Arriving on the title with Tab must not open the field by itself; it is the space bar that
    // does.
    EXPECT_FALSE(detail->editingTitle());
    EXPECT_TRUE(host.keyPressed({Key::space, " ", false, false, false}));
    EXPECT_TRUE(detail->editingTitle());
    EXPECT_EQ(detail->draftTitle(), "Talk 2024-03-05-1030-planning");
}

// A recording filed where no model runs has no transcript: its screen says why and what
// can make one, and the enhanced transcript it offers ends in the model layer's sentence,
// shown in the screen's menu, with the note's files as they were. A note with no recording
// says only that it has no transcript.
// The More menu's entries carry their symbols, and "Open note" says where it opens.
TEST_F(NoteScreen, TheMoreMenusEntriesShowTheirSymbolsAndOpenNoteItsToolTip) {
    // The transcript has neither stamps nor speaker tags, yet the copy with timecodes is among the
    // entries expected below.
    const auto detail = screen(file("2026-12-19-1100-thoughts", std::string("Ann: hello there.")));
    ViewHost host(View(NoteDetailView{detail.get()}).padding(16).frame(FrameSpec().maxWidth(560).maxHeight(900).alignment(Alignment::top())).environment(offscreenRender, true), {560, 900});
    host.update();
    // Kept in a variable because the search below returns a pointer to a node inside it.
    const AccessibilityNode tree = host.accessibilityTree();
    const AccessibilityNode* more = tree.find("More actions");
    ASSERT_NE(more, nullptr);
    std::vector<std::vector<std::string>> entries;
    // Clicks the middle of the button as laid out and receives the menu's items. Separators are
    // skipped, so the comparison fixes the order of the entries but not their grouping.
    for (const MenuItem& item : host.clickMenuAt({more->frame.midX(), more->frame.midY()}))
        if (!item.separator) entries.push_back({item.title, item.symbol, item.help});
    EXPECT_EQ(entries, (std::vector<std::vector<std::string>>{
                           {"Open note", "arrow.up.forward.square", "Open the note in your Markdown app"},
                           {"Copy with timecodes", "clock", ""},
                           {"Open folder", "folder", ""},
                           {"Add to AI folder", "folder.badge.plus", ""},
                           {"Enhanced transcript", "character.bubble", ""},
                       }));
    // Every symbol is one the symbol font draws.
    for (const auto& entry : entries) EXPECT_TRUE(platform::ui::symbolGlyphName(entry[1])) << entry[1];
}

TEST_F(NoteScreen, ARecordingWithoutATranscriptSaysWhyAndAFailedEnhancedTranscriptSaysWhatStoppedIt) {
    auto note = file("2026-12-19-1000-standup", std::nullopt);
    note.media = "notes/2026-12-19-1000-standup/2026-12-19-1000-standup.wav";
    // Makes a real recording, one second of a 440 Hz tone in stereo at 16 kHz, and needs the sox
    // program to be installed.
    const auto made = testsupport::runCommand({"sox", "-n", "-r", "16000", "-c", "2", (root / *note.media).string(), "synth", "1", "sine", "440"});
    ASSERT_EQ(made.status, 0) << made.error;
    // Taken once the note and its recording are in place, so any file the failed run adds, changes
    // or removes shows up as a difference.
    const auto before = updatetest::snapshotTree(root);

    const platform::ModelError unrunnable(platform::ModelError::Case::unsupportedBundle,
                                          "/models/nemotron-multilingual/multilingual/2240ms/encoder.mlmodelc");
    SpeakerLabeller::Effects jobs = SpeakerLabeller::Effects::live();
    std::vector<std::string> asked;
    // A text returned from here is the reason the models cannot run, and it ends the run before
    // any audio is looked at.
    jobs.warm = [&] {
        asked.push_back("warm");
        return std::optional<std::string>(unrunnable.description());
    };
    // Stands in only to log a call that must not come; the list checked below holds "warm" alone.
    jobs.segments = [&](const fs::path&, std::int64_t, const SpeakerLabeller::Terms&, const platform::CancellationToken&) {
        asked.push_back("segments");
        return std::optional<SpeakerLabeller::Result>();
    };
    SpeakerLabeller labeller(jobs, queue);
    NoteDetail::Inputs inputs;
    inputs.labeller = &labeller;
    const auto detail = screen(note, inputs);
    ViewHost host(View(NoteDetailView{detail.get()}).padding(16).frame(FrameSpec().maxWidth(560).maxHeight(900).alignment(Alignment::top())).environment(offscreenRender, true), {560, 900});
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("note-detail-no-transcript"));
    EXPECT_TRUE(noteDetailHasLabel(host.accessibilityTree(),
                                   "No transcript yet. The recording is safe \u2014 an enhanced transcript can be made from \u22ef below."));

    labeller.start(detail->inputs().row.note, root);
    // The labeller was not given the fixture's executor, so settling cannot wait for it. The main
    // queue is pumped until an outcome arrives or the time limit passes.
    ASSERT_TRUE(queue.runUntil([&] { return labeller.lastOutcome().has_value(); }, 30.0));
    settle();
    host.update();
    EXPECT_EQ(asked, std::vector<std::string>{"warm"});
    const AccessibilityNode tree = host.accessibilityTree();
    const AccessibilityNode* more = tree.find("More actions");
    ASSERT_NE(more, nullptr);
    std::vector<std::pair<std::string, bool>> told;
    // The outcome appears in the menu as an entry that cannot be chosen, so its enabled state is
    // collected with its title.
    for (const MenuItem& item : host.clickMenuAt({more->frame.midX(), more->frame.midY()}))
        if (item.title.starts_with("Could not label")) told.emplace_back(item.title, item.enabled);
    EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{"Could not label: " + unrunnable.description(), false}}));
    EXPECT_EQ(unrunnable.description(),
              "No model backend on this system can run the model bundle at /models/nemotron-multilingual/multilingual/2240ms/encoder.mlmodelc.");
    EXPECT_EQ(updatetest::snapshotTree(root), before);

    // Filed after the snapshots were compared, because this note adds files to the same store.
    const auto plain = file("2026-12-19-1100-thoughts", std::nullopt);
    const auto typed = screen(plain);
    ViewHost other(View(NoteDetailView{typed.get()}).padding(16).frame(FrameSpec().maxWidth(560).maxHeight(900).alignment(Alignment::top())).environment(offscreenRender, true), {560, 900});
    EXPECT_TRUE(noteDetailHasLabel(other.accessibilityTree(), "This note has no transcript."));
    EXPECT_FALSE(noteDetailHasLabel(other.accessibilityTree(), "No transcript yet."));
}

// The cards scroll in a column that the panel gives its content width: every element of
// the screen-recording card and of the cards below it lies inside that column (a card's
// surface reaches the 8 points its padding lends it on either side, its content stays in
// the column), whatever the buttons the recording offers.
TEST_F(NoteScreen, TheCardsBelowTheHeadKeepInsideTheColumnTheyAreGiven) {
    auto note = file("2026-08-15-1330-checkout-bug-walkthrough",
                     "[0:00] Okay, so this is the basket page. If I remove the last item, watch the total up here.\n"
                     "[0:09] It stays at forty-eight pounds until I refresh the page.\n");
    note.people = {"Odile"};
    // Real topics and people give the card below the video something to lay out, so its contents
    // are measured too.
    note.topics = {"bug", "checkout"};
    note.video = "notes/2026-08-15-1330-checkout-bug-walkthrough/screen.mov";
    auto poster = std::make_shared<Image>(132, 83, 1.0);
    NoteVideoFacts facts{poster, 318.4, 48'734'912, std::make_pair(3024.0, 1964.0)};
    NoteDetail::Inputs inputs;
    inputs.row.origin = NoteOrigin::screen;
    // Agrees with the video's 318.4 seconds: 5 * 60 + 18, with the fraction cut.
    inputs.row.duration = "5m 18s";
    struct Case {
        const char* name;
        NoteVideoState state;
        std::vector<std::string> buttons;  // the card's, each of which must be shown
    };
    const std::vector<Case> cases{
        {"ready", NoteVideoState::ready(facts), {"Play the screen recording", "Open video", "Show in File Manager", "Open the note's folder"}},
        {"unreadable", NoteVideoState::unreadable(facts), {"Open video", "Show in File Manager", "Open the note's folder"}},
        {"missing", NoteVideoState::missing(), {"Open folder"}},
    };
    // The panel's content width (its least open body less the insets either side, with a
    // notch or without), then narrower ones.
    for (const double width : {438.0, 380.0, 340.0})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(width));
            // Set before the screen is made, since the video state is read through the effects as
            // the screen loads.
            video = c.state;
            const auto detail = screen(note, inputs);
            ViewHost host(View(NoteDetailView{detail.get()})
                              .frame(FrameSpec().minWidth(width).maxWidth(width).maxHeight(640).alignment(Alignment::top()))
                              .environment(offscreenRender, true),
                          {width, 640});
            const std::vector<ElementFrame> frames = host.frames();
            const auto screenFrame = std::find_if(frames.begin(), frames.end(), [](const ElementFrame& f) { return f.kind == "NoteDetailView"; });
            ASSERT_NE(screenFrame, frames.end());
            // With the screen's frame starting at 0 and exactly as wide as asked, the checks below
            // can compare positions with 0 and the width directly.
            ASSERT_EQ(screenFrame->frame, (Rect{0, 0, width, 640}));
            const double lent = 8;  // the cards' surfaces reach this far past the column
            const double slack = 0.01;
            int drawn = 0;
            std::vector<std::string> outside;
            for (const ElementFrame& f : frames) {
                // Elements of one screen share the start of its path, which picks them out of the
                // flat list; those without width take up no room and are passed over.
                if (!f.path.starts_with(screenFrame->path) || f.frame.width <= 0) continue;
                // What is read or pressed must stay in the column, while other elements may use
                // the lent points. At a width of 438, a text may run from 0 to 438 and a card's
                // surface from -8 to 446.
                const bool content = f.kind == "text" || f.kind == "symbol" || f.kind == "bitmap" || f.kind == "button";
                const double reach = content ? 0 : lent;
                drawn += content;
                if (f.frame.x < -reach - slack || f.frame.maxX() > width + reach + slack)
                    outside.push_back(f.kind + " " + f.path + " from " + std::to_string(f.frame.x) + " to " + std::to_string(f.frame.maxX()));
            }
            // Guards against an empty success: were the paths or the kinds to stop matching,
            // nothing would be found outside because nothing had been measured.
            EXPECT_GT(drawn, 20);
            // Compared as a list, not as a count, so a failure prints every element that sticks
            // out and how far.
            EXPECT_EQ(outside, std::vector<std::string>{});
            const AccessibilityNode tree = host.accessibilityTree();
            const AccessibilityNode* below = tree.find("About this note");
            ASSERT_NE(below, nullptr);
            std::vector<Rect> shown;
            for (const std::string& label : c.buttons) {
                SCOPED_TRACE(label);
                const AccessibilityNode* button = tree.find(label);
                ASSERT_NE(button, nullptr);
                EXPECT_EQ(button->role, AccessibilityRole::button);
                EXPECT_GE(button->frame.x, -slack);
                EXPECT_LE(button->frame.maxX(), width + slack);
                // Wrapped buttons make the card taller; they stay above the card below.
                EXPECT_LE(button->frame.maxY(), below->frame.y);
                // Two buttons are apart when one ends before the other begins, either across or
                // down. Touching edges are allowed, and testing both directions lets buttons wrap
                // onto a second row.
                for (const Rect& other : shown)
                    EXPECT_TRUE(button->frame.maxX() <= other.x || other.maxX() <= button->frame.x || button->frame.maxY() <= other.y ||
                                other.maxY() <= button->frame.y);
                // Added only after the comparison, so a button is checked against the earlier ones
                // and not against itself.
                shown.push_back(button->frame);
            }
        }
}

}  // namespace
}  // namespace quillbay
