// The library model's navigation, posed states, diagnostics, store-action runs and smaller
// actions, over temporary stores and the real in-process store actions.

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/concurrency/scheduler.hpp"
#include "quillbay/ai/model/ask-ai-words.hpp"
#include "quillbay/harness/posed-library.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/library/model/panel-library.hpp"
#include "quillbay/note/model/note-player.hpp"
#include "quillbay/note/model/speaker-labeller.hpp"
#include "quillbay/program/trace.hpp"
#include "support/environment.hpp"
#include "support/gate.hpp"
#include "support/support.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/store-fixtures.hpp"
#include "tarnwick/store/store.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using testsupport::Gate;
using testsupport::OpenOnExit;
using testsupport::TemporaryFolder;
using Kind = Library::ToastMessage::Kind;
using Stream = Library::LogLine::Stream;

// Counts the feature checks of the models, each waiting until the gate opens.
class GatedProvisioning : public transcription::ModelProvisioning {
public:
    // Passes the gate before counting, so checks rises only once the gate is open. The answer is
    // no for every feature, so a check finds no model on disk.
    bool isDownloaded(transcription::ModelFeature) const override {
        gate.pass();
        ++checks;
        return false;
    }
    void download(transcription::ModelFeature, const Progress&) const override {}
    mutable Gate gate;
    // Atomic, so that checks made on other threads can add to it while a test reads it; mutable,
    // because the overridden methods are const.
    mutable std::atomic<int> checks{0};
};

// A store with notes under a temporary home, the library over it with the test's clock,
// queue, toast clock and trace, and what its effects were asked to do.
struct LibraryRig {
    // Comes first because members are made in order and destroyed in reverse: the home variable,
    // the store's path and the trace file are built from this folder, and it goes only after them.
    TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable home{"HOME", (folder / "home").string()};
    testsupport::ScopedEnvironmentVariable zone{"TZ", "UTC"};
    fs::path root = folder / "store";
    // One queue for the whole process, so work left over from one rig could run in the next test.
    // The destructor drains it for that reason.
    platform::MainQueue& queue = platform::MainQueue::shared();
    // Time stands still until a test advances it, which lets the toast tests count in exact tenths
    // of a second.
    std::shared_ptr<platform::ManualScheduler> clock = std::make_shared<platform::ManualScheduler>();
    LibraryDates dates{platform::Calendar("en_US", *platform::TimeZone::named("UTC"))};
    program::TraceFile trace{folder / "trace.txt"};
    std::shared_ptr<GatedProvisioning> provisioning = std::make_shared<GatedProvisioning>();

    std::vector<std::string> forgotten;  // read on the main thread only once posted there
    std::mutex forgottenLock;
    std::vector<fs::path> opened;
    std::optional<std::string> labelling;
    // Has to be set before an ask gets through to the effect, since calling an empty std::function
    // throws.
    std::function<AskAI::Outcome(const AIScope&)> askAnswer;
    std::vector<AIScope> asked;
    // Looked up anew at each run, so a test can set it after the rig is made and change it between
    // runs.
    LibraryEffects::RunAction runAction;  // none: the real store action
    // Counts status reads, which is how tests notice that a refresh took place.
    int reads = 0;

    std::unique_ptr<Library> library;
    std::vector<std::optional<Library::ToastMessage>> toasts;  // every toast the library showed

    // adjust changes the effects before the library is made.
    explicit LibraryRig(std::string numberLocale = "en_US", const std::function<void(LibraryEffects&)>& adjust = {}) {
        fs::create_directories(folder / "home");
        tarnwick::Store(root).ensureLayout();
        for (const std::string id : {"a", "b", "c"}) tarnwick::testing::putNested(root, id, "src-" + id, "Words of " + id + ".");
        LibraryEffects effects;
        // The effects capture this rig by its address, so the rig has to stay where it was made,
        // and the library must be gone before the members they use. The destructor sees to the
        // second by resetting the library first.
        effects.readStatus = [this](const fs::path& at) -> LibraryEffects::StatusResult {
            ++reads;
            return QuillCLI::status(at, Library::noteLimit);
        };
        effects.runAction = [this](const QuillCLI::Action& action, const fs::path& at, const std::function<bool()>& isCancelled,
                                   const QuillCLI::Lines& log, const QuillCLI::Lines& error) {
            return runAction ? runAction(action, at, isCancelled, log, error) : QuillCLI::run(action, at, isCancelled, log, error);
        };
        effects.forgetVoices = [this](const fs::path&, const std::string& id) {
            {
                // The inner braces let go of the lock before the post below, so a test woken by it
                // finds the lock free.
                std::lock_guard guard(forgottenLock);
                forgotten.push_back(id);
            }
            // Called on a thread of the library's own: wakes a test waiting on the queue for it.
            queue.post([] {});
        };
        // The scope is noted and the answer worked out within the call, but done runs only when
        // the queue is turned. Tests can therefore read asked straight after askAI, and need
        // runPending before they look for the toast.
        effects.askAI = [this](const AIScope& scope, std::function<void(AskAI::Outcome)> done) {
            asked.push_back(scope);
            queue.post([done, outcome = askAnswer(scope)] { done(outcome); });
        };
        effects.openFolder = [this](const fs::path& path) {
            opened.push_back(path);
            return true;
        };
        effects.labellingNoteID = [this] { return labelling; };
        // The fraction is there on purpose: .750 would round up to 12:00:01, so the diagnostics
        // test, which expects 12:00:00, shows that seconds are cut and not rounded.
        effects.now = [] { return *LibraryDates::parse("2025-03-09T12:00:00.750Z"); };
        effects.dates = [this]() -> const LibraryDates& { return dates; };
        effects.numberLocale = std::move(numberLocale);
        effects.scheduler = clock;
        effects.trace = &trace;
        effects.provisioning = provisioning;
        // Runs after the defaults are set, so that it can replace or clear them, and before the
        // effects are moved into the library, after which changes here would have no effect.
        if (adjust) adjust(effects);
        library = std::make_unique<Library>(QuillStore{root, true}, std::move(effects));
        // Adds an entry only when the toast differs from the last one noted, so notifications
        // about other things leave no repeats. The first notification adds an entry even if no
        // toast is up, as an empty optional.
        library->subscribe([this] {
            if (toasts.empty() || toasts.back() != library->toast()) toasts.push_back(library->toast());
        });
    }
    // The gate opens first, so that no model check is left waiting in it while the library is
    // taken down. Only then is the library reset, while the clock, trace and other members it uses
    // still exist.
    ~LibraryRig() {
        provisioning->gate.open();
        library.reset();
        // Work still running posts into the shared queue; let it land on nothing.
        queue.runFor(0.2);
    }

    // Turns the queue until done holds, for 30 seconds at the longest. The assertion returns from
    // this helper only, not from the test that called it, so after a timeout the test goes on,
    // already marked as failed.
    void settle(const std::function<bool()>& done) { ASSERT_TRUE(queue.runUntil(done, 30.0)); }
    // Waits for the run alone. The refresh that follows a run may still be under way, so tests
    // that need the new document or the forgotten voices settle for those separately.
    void finishRun() {
        settle([&] { return !library->run().running; });
    }
    std::vector<std::string> lineTexts() const {
        std::vector<std::string> texts;
        for (const auto& line : library->run().lines) texts.push_back(line.text);
        return texts;
    }
    std::vector<std::string> documentIDs() const {
        std::vector<std::string> ids;
        for (const auto& note : library->notes()) ids.push_back(note.id);
        return ids;
    }
    // Hands out a copy made under the lock, so the caller can compare it while the library's
    // thread goes on adding.
    std::vector<std::string> forgottenIDs() {
        std::lock_guard guard(forgottenLock);
        return forgotten;
    }
};

// Gives an optional, the type toast() is compared as, so that one EXPECT_EQ covers both whether a
// toast is up and what it says.
std::optional<Library::ToastMessage> toastOf(std::string text, Kind kind) { return Library::ToastMessage{std::move(text), kind}; }

// ---- navigation, posed libraries, diagnostics ---------------------------------------

// The library's player gives its notes' audio to a posed output.
void posedOutput(LibraryEffects& effects) { effects.soundServer = harness::posedSoundServer(); }

// The library's player playing the note at seconds of a minute's audio, through its own calls.
void playAt(LibraryRig& rig, const std::string& id, double seconds, std::vector<double> starts = {}) {
    // Only the id is filled in. The pose gives position, length and block starts directly, so no
    // audio file is needed: playAt(rig, "a", 24, {12}) stands at 24 of 60 seconds with one block
    // that began at 12.
    NoteSummary note;
    note.id = id;
    harness::putPlayerInPose(rig.library->player(), note, {seconds, 60, std::move(starts)}, *rig.clock, rig.queue);
}

TEST(LibraryNavigation, OpenCloseAndBackToTheIndex) {
    LibraryRig rig("en_US", posedOutput);
    Library& library = *rig.library;
    int notified = 0;
    library.subscribe([&] { ++notified; });
    library.open("a");
    // Later counts are compared with this one and not with a fixed number, so the test holds
    // however many notifications one opening sends.
    const int afterFirst = notified;
    EXPECT_GT(afterFirst, 0);
    library.open("a");
    EXPECT_EQ(notified, afterFirst) << "the same note again changes nothing";
    EXPECT_EQ(library.screen(), Library::Screen::note);
    NotePlayer& player = library.player();
    EXPECT_EQ(&library.player(), &player) << "one player for every note screen";
    // Puts the player past the start of a block, so that progress and current block both have
    // something to lose. Without this the zero and the empty block checked after closeNote would
    // prove nothing.
    playAt(rig, "a", 24, {12});
    library.open("a");
    EXPECT_TRUE(player.playing()) << "opening does not stop the player";

    library.closeNote();
    EXPECT_EQ(library.screen(), Library::Screen::notes);
    EXPECT_EQ(library.openNoteID(), std::nullopt);
    EXPECT_EQ(library.lastOpenedNoteID(), "a") << "the row the user came back from";
    EXPECT_FALSE(player.playing());
    EXPECT_EQ(player.progress(), 0);
    EXPECT_EQ(player.currentBlockStart(), std::nullopt);

    library.open("b");
    playAt(rig, "b", 42);
    // Goes further than closeNote: both close the note and stop the player, but this one also
    // forgets which note was open last.
    library.showIndex();
    EXPECT_EQ(library.openNoteID(), std::nullopt);
    EXPECT_EQ(library.lastOpenedNoteID(), std::nullopt);
    EXPECT_EQ(library.screen(), Library::Screen::notes);
    EXPECT_FALSE(player.playing());
    // The trace has to be flushed before the file is read, or the line looked for might not be in
    // it yet.
    rig.trace.flush();
    const std::string traced = testsupport::readFile(rig.folder / "trace.txt");
    // Only the tail is compared, which leaves out whatever the line begins with. It names the
    // screen and note as they were before the index came back, so they must be read before being
    // cleared.
    EXPECT_TRUE(traced.ends_with("  library: showing the index (was note, note b)\n")) << traced;

    // Without a trace file nothing is written, and the index still comes back.
    program::TraceFile silent{std::nullopt};
    EXPECT_FALSE(silent.enabled());
}

TEST(LibraryNavigation, ThePanelsRequestsReachTheLibraryAndAreTraced) {
    LibraryRig rig("en_US", posedOutput);
    Library& library = *rig.library;
    std::vector<std::string> traced;
    // The wrapper passes each request on to the library and gives one line about it to the
    // callback, which collects them in order.
    TracingPanelLibrary panel(&library, [&](const std::string& line) { traced.push_back(line); });

    library.open("a");
    playAt(rig, "a", 30, {3});
    panel.stopPlayer();
    EXPECT_FALSE(library.player().playing());
    EXPECT_EQ(library.screen(), Library::Screen::note) << "stopping playback leaves the note on screen";

    panel.showIndex();
    EXPECT_EQ(library.screen(), Library::Screen::notes);
    EXPECT_EQ(library.lastOpenedNoteID(), std::nullopt);

    panel.report("Transcribe", "the inbox is gone");
    EXPECT_EQ(library.screen(), Library::Screen::log);
    EXPECT_EQ(library.run().label, "Transcribe");
    // An assertion and not an expectation, because the next line indexes into the list.
    ASSERT_EQ(library.run().lines.size(), 1u);
    EXPECT_EQ(library.run().lines[0].text, "the inbox is gone");

    // Exactly three lines, in the order of the calls. Opening the note and posing the player went
    // to the library directly, past the wrapper, and so left none.
    EXPECT_EQ(traced, (std::vector<std::string>{"library: stop the note player", "library: back to the notes list",
                                                "library: Transcribe: the inbox is gone"}));

    // Without a model the requests are only traced.
    TracingPanelLibrary alone(nullptr, [&](const std::string& line) { traced.push_back(line); });
    alone.stopPlayer();
    alone.showIndex();
    // The three lines from before and two new ones, so a null library neither stops the call nor
    // silences its line.
    EXPECT_EQ(traced.size(), 5u);
}

TEST(LibraryNavigation, APosedLibraryShowsItsFixedState) {
    StatusDocument document;
    for (const std::string id : {"standup", "retro", "review"}) {
        NoteSummary note;
        note.id = id;
        note.title = id;
        note.captured = "2025-03-09T10:00:00Z";
        // The text the query is tried against. With "re" as the query, "retro" and "review" match
        // and "standup" does not.
        note.haystack = id;
        document.notes.push_back(note);
    }
    harness::LibraryPose pose;
    pose.document = document;
    pose.query = "re";
    pose.loading = true;
    pose.openNoteID = "retro";
    pose.posedToast = Library::ToastMessage{"Deleted", Kind::success};
    pose.inboxWaiting = 3;
    pose.aiFolderMembers = {"retro"};
    LibraryRig rig;
    // A fresh set of effects, not those of the rig's own library. The rig only lends its folder,
    // clock, queue and provisioning here, and its library stays idle.
    LibraryEffects effects;
    effects.scheduler = rig.clock;
    effects.provisioning = rig.provisioning;
    auto library = harness::libraryInPose(pose, QuillStore{rig.root, true}, effects);

    std::vector<std::string> matched;
    for (const auto& note : library->matches()) matched.push_back(note.id);
    EXPECT_EQ(matched, (std::vector<std::string>{"retro", "review"}));
    EXPECT_TRUE(library->loading()) << "as posed, beside a document";
    EXPECT_EQ(library->lastOpenedNoteID(), "retro") << "the open note when none is given";
    EXPECT_EQ(library->inboxWaiting(), 3);
    EXPECT_EQ(library->aiFolderMembers(), (std::set<std::string>{"retro"}));
    EXPECT_FALSE(library->syncsAIFolder());
    // Ten seconds is far beyond the two and a bit that an ordinary toast stays, and turning the
    // queue lets in anything that came due.
    rig.clock->advance(platform::Scheduler::seconds(10));
    rig.queue.runPending();
    EXPECT_EQ(library->toast(), toastOf("Deleted", Kind::success)) << "a posed toast has no timer";

    using transcription::ModelFeature;
    using transcription::ModelState;
    // The posed states differ from what the rig's provisioning would say, which answers no for
    // every feature: one model is there, one is 42 % of the way, and three are waiting.
    EXPECT_EQ(library->models().state(ModelFeature::live), ModelState::downloaded());
    EXPECT_EQ(library->models().state(ModelFeature::enhanced), ModelState::downloading(0.42));
    for (auto feature : {ModelFeature::speakerLabels, ModelFeature::vocabulary, ModelFeature::speakerRecognition})
        EXPECT_EQ(library->models().state(feature), ModelState::awaiting());
    EXPECT_EQ(rig.provisioning->checks, 0) << "no model file is looked at";
}

TEST(LibraryNavigation, PosedPeopleStateAndThePeopleModelMadeOnce) {
    LibraryRig rig;
    harness::LibraryPose pose;
    harness::PeoplePose people;
    people.enabled = true;
    people.pendingScanCount = 4;
    pose.people = people;
    LibraryEffects effects;
    effects.scheduler = rig.clock;
    effects.provisioning = rig.provisioning;
    auto library = harness::libraryInPose(pose, QuillStore{rig.root, true}, effects);

    // The posed people state, made on the first read and kept.
    PeopleModel& model = library->people();
    EXPECT_TRUE(model.enabled());
    EXPECT_EQ(model.pendingScanCount(), 4);
    // The address is compared, not the contents: a second model made from the same pose would look
    // equal but lose whatever was done to the first.
    EXPECT_EQ(&library->people(), &model);
    EXPECT_EQ(library->people().pendingScanCount(), 4);

    // The effects make the model once, on the first read.
    int made = 0;
    LibraryEffects making;
    making.scheduler = rig.clock;
    making.provisioning = rig.provisioning;
    // Takes people by copy and the counter by reference, so the lambda can be kept by the library
    // while the count stays readable here.
    making.makePeople = [&made, people] {
        ++made;
        return harness::peopleInPose(people);
    };
    Library other(QuillStore{rig.root, true}, making);
    // Building the library must not make the model yet; the count goes to 1 with the first read
    // below and stays there at the second.
    EXPECT_EQ(made, 0);
    PeopleModel& first = other.people();
    EXPECT_EQ(&other.people(), &first);
    EXPECT_EQ(made, 1);
}

TEST(LibraryNavigation, DiagnosticsOfANewALoadedAndARunningLibrary) {
    Gate gate;  // holds the run below; it outlives the rig, which waits for the run to end
    LibraryRig rig;
    // Declared after the rig and therefore destroyed before it. If an assertion below returns
    // early, the gate opens first and the held run can end; in the other order the rig would wait
    // for a run still stuck in the gate.
    OpenOnExit opener{gate};
    // The whole text is compared, so this fixes the order of the keys too. With no document loaded
    // and no run started, the keys for the store, the load time and the last command are left out,
    // not written as null.
    EXPECT_EQ(rig.library->diagnostics().dump(),
              R"json({"screen":"notes","loading":false,"query":"","matches":0,"sections":[],"inbox_waiting":0,"open_blocker":"(none)"})json");

    rig.library->refresh();
    rig.settle([&] { return rig.library->document().has_value(); });
    rig.library->setOpenBlocker("voice-memos");
    // Takes whatever arguments the effect passes and stays in the gate, so the diagnostics below
    // are taken while the run is certain to be in flight.
    rig.runAction = [&](auto&&...) {
        gate.pass();
        return 0;
    };
    rig.library->start(QuillCLI::IngestRecordings{}, false);
    const platform::JsonValue running = rig.library->diagnostics();
    EXPECT_EQ(running.find("screen")->asString(), "log");
    EXPECT_EQ(running.find("note_count")->asInt64(), 3);
    EXPECT_EQ(running.find("notes_returned")->asInt64(), 3);
    EXPECT_EQ(running.find("store_root")->asString(), rig.root.string());
    EXPECT_TRUE(running.find("store_exists")->asBool());
    EXPECT_EQ(running.find("open_blocker")->asString(), "voice-memos");
    EXPECT_EQ(running.find("loaded_at")->asString(), "2025-03-09T12:00:00Z") << "whole seconds, UTC";
    EXPECT_EQ(running.find("last_command")->asString(), rig.library->run().command);
    EXPECT_TRUE(running.find("last_command_running")->asBool());
    EXPECT_EQ(running.find("last_command_exit")->asInt64(), -999);
    // The one line is the command itself, since the held action has logged nothing yet.
    EXPECT_EQ(running.find("last_command_lines")->asInt64(), 1);
    EXPECT_EQ(running.find("load_error"), nullptr);
    // The size is asserted before element 0 is read. All three notes fall under one heading, and
    // only the count at its end is checked, not its wording.
    ASSERT_EQ(running.find("sections")->asArray().size(), 1u);
    EXPECT_TRUE(running.find("sections")->asArray()[0].asString().ends_with(" (3)"));
    // Has to come before finishRun, which would otherwise wait its full 30 seconds for a run that
    // cannot end.
    gate.open();
    rig.finishRun();
}

// ---- store-action runs --------------------------------------------------------------

TEST(LibraryRuns, AQuietDeletionOfTheOpenNoteEndsInAToastAndARefresh) {
    LibraryRig rig;
    rig.library->open("a");
    // The second argument makes the run quiet: it leaves the screen alone and ends in a toast if
    // it succeeds. No runAction is set, so the real deletion works on the temporary store.
    rig.library->start(QuillCLI::Delete{{"a"}}, true);
    EXPECT_TRUE(rig.library->run().running);
    EXPECT_EQ(rig.library->run().label, "Delete");
    EXPECT_EQ(rig.lineTexts().front(), "$ " + rig.library->run().command);
    EXPECT_EQ(rig.library->screen(), Library::Screen::note) << "a quiet run leaves the window where it is";

    // A second start while it runs is refused and changes nothing.
    const std::string command = rig.library->run().command;
    // Asks for a loud run on purpose. Had the refused start passed its loudness on to the run in
    // flight, the screen would change to the log and the closing toast would be missing.
    rig.library->start(QuillCLI::IngestRecordings{}, false);
    EXPECT_EQ(rig.library->toast(), toastOf("Delete is still running — try again when it finishes", Kind::failure));
    EXPECT_EQ(rig.library->run().command, command);
    EXPECT_EQ(rig.library->screen(), Library::Screen::note);

    rig.finishRun();
    EXPECT_EQ(rig.library->run().exitCode, 0);
    EXPECT_EQ(rig.lineTexts().back(), "done");
    EXPECT_EQ(rig.library->toast(), toastOf("Deleted", Kind::success)) << "the refusal did not make the run loud";
    EXPECT_EQ(rig.library->screen(), Library::Screen::notes);
    EXPECT_EQ(rig.library->openNoteID(), std::nullopt);
    EXPECT_FALSE(fs::exists(rig.root / "notes" / "a"));
    // Nothing has loaded a document in this test so far, so its appearance alone shows that the
    // end of the run set off a refresh.
    rig.settle([&] { return rig.library->document().has_value(); });
    EXPECT_EQ(rig.documentIDs(), (std::vector<std::string>{"b", "c"})) << "refreshed after the run";
    // Voices are forgotten on a thread of the library's own, which may finish after the run does.
    // The empty post in the rig's effect wakes this wait.
    rig.settle([&] { return !rig.forgottenIDs().empty(); });
    EXPECT_EQ(rig.forgottenIDs(), (std::vector<std::string>{"a"}));
}

TEST(LibraryRuns, OnlyNotesReallyGoneLoseTheirVoices) {
    LibraryRig rig;
    // A deletion that manages only the first of its two notes.
    rig.runAction = [&](const QuillCLI::Action&, const fs::path& at, auto&&, const QuillCLI::Lines& log, const QuillCLI::Lines& error) {
        // Removes the folder of "a" and leaves that of "b", then fails. Which voices go must
        // therefore be decided by what is left on disk: neither the ids asked for nor the exit
        // code gives the right answer.
        fs::remove_all(at / "notes" / "a");
        log("deleted a");
        error("could not delete b");
        return 1;
    };
    rig.library->start(QuillCLI::Delete{{"a", "b"}}, true);
    rig.finishRun();
    EXPECT_EQ(rig.library->screen(), Library::Screen::log) << "a quiet run that fails shows its log";
    EXPECT_EQ(rig.library->toast(), std::nullopt);
    EXPECT_EQ(rig.lineTexts(), (std::vector<std::string>{"$ " + rig.library->run().command, "deleted a", "could not delete b", "exited 1"}));
    // Index 2 is the text given to the error callback and index 3 the closing line, which the
    // library adds itself and marks as its own.
    EXPECT_EQ(rig.library->run().lines[2].stream, Stream::stderr);
    EXPECT_EQ(rig.library->run().lines[3].stream, Stream::system);
    rig.settle([&] { return !rig.forgottenIDs().empty(); });
    // Waiting for "a" is not enough to show that "b" is spared, so a little more time is given for
    // an unwanted second entry to turn up.
    rig.queue.runFor(0.2);
    EXPECT_EQ(rig.forgottenIDs(), (std::vector<std::string>{"a"}));
}

TEST(LibraryRuns, AFailingQuietIngestShowsTheLogWithItsExitCode) {
    LibraryRig rig;  // no Voice Memos library under the home folder
    // The real action runs and finds nothing to read under the temporary home. Its exit code of 2
    // has to come through unchanged, both in the run and in its last line.
    rig.library->start(QuillCLI::IngestVoiceMemos{}, true);
    EXPECT_EQ(rig.library->run().label, "Ingest Voice Memos");
    rig.finishRun();
    EXPECT_EQ(rig.library->run().exitCode, 2);
    EXPECT_EQ(rig.lineTexts().back(), "exited 2");
    EXPECT_EQ(rig.library->screen(), Library::Screen::log);
    EXPECT_EQ(rig.library->toast(), std::nullopt);
    EXPECT_TRUE(rig.forgottenIDs().empty());
}

TEST(LibraryRuns, ACancelledIngestEndsWith130AndLeavesTheRecording) {
    LibraryRig rig;
    tarnwick::testing::makeAudio(rig.root / "inbox" / "one.wav", 0.5);
    testsupport::writeFile(rig.root / "inbox" / "one.json", R"({"id": "rec-one", "started_at": "2025-03-07T14:15:00Z"})");
    tarnwick::testing::setModified(rig.root / "inbox" / "one.wav", 1e9);
    Gate gate;
    rig.runAction = [&](const QuillCLI::Action& action, const fs::path& at, const std::function<bool()>& isCancelled,
                        const QuillCLI::Lines& log, const QuillCLI::Lines& error) {
        // Holds the action back until cancel() has been called, so the real ingest sees the flag
        // from its first look. Without the gate the recording might be transcribed before the
        // cancellation arrived.
        gate.pass();
        return QuillCLI::run(action, at, isCancelled, log, error);
    };
    rig.library->start(QuillCLI::IngestRecordings{}, false);
    EXPECT_EQ(rig.library->screen(), Library::Screen::log) << "a loud run shows its log at once";
    EXPECT_EQ(rig.library->run().label, "Transcribe the inbox");
    rig.library->cancel();
    // Only after cancel(): the order of these two lines is what makes the result the same each
    // time.
    gate.open();
    rig.finishRun();
    EXPECT_EQ(rig.library->run().exitCode, 130);
    EXPECT_EQ(rig.lineTexts().back(), "exited 130");
    EXPECT_TRUE(fs::exists(rig.root / "inbox" / "one.wav"));
    EXPECT_EQ(rig.library->toast(), std::nullopt) << "a loud run ends without a toast";
}

TEST(LibraryRuns, AnEmptyDeletionAndAReportFinishAtOnce) {
    LibraryRig rig;
    bool ran = false;
    rig.runAction = [&](auto&&...) {
        ran = true;
        return 0;
    };
    // With no ids there is nothing to run, so the run is over within the call, with exit code -1
    // and a single line. It shows the log although it was asked to be quiet.
    rig.library->start(QuillCLI::Delete{}, true);
    EXPECT_FALSE(rig.library->run().running);
    EXPECT_EQ(rig.library->run().exitCode, -1);
    EXPECT_EQ(rig.lineTexts(), (std::vector<std::string>{"nothing to delete"}));
    EXPECT_EQ(rig.library->screen(), Library::Screen::log);
    // Gives an action started by mistake the time to set ran before it is checked.
    rig.queue.runFor(0.1);
    EXPECT_FALSE(ran);

    // Leaves the log first, so that the check after the report shows that the report itself
    // brought it back.
    rig.library->setScreen(Library::Screen::notes);
    rig.library->report("Import", "Nothing usable was dropped.\nTry audio files.");
    EXPECT_EQ(rig.library->run().label, "Import");
    EXPECT_EQ(rig.library->run().command, "");
    EXPECT_EQ(rig.library->run().exitCode, 0);
    EXPECT_EQ(rig.lineTexts(), (std::vector<std::string>{"Nothing usable was dropped.\nTry audio files."})) << "not split";
    EXPECT_EQ(rig.library->screen(), Library::Screen::log);

    // While a run is in flight a report is a toast, and the run is left alone.
    Gate gate;
    rig.runAction = [&](auto&&...) {
        gate.pass();
        return 0;
    };
    // Loud, so the log is already on screen and the report has no screen change of its own to
    // make; what tells the two cases apart is the toast and the untouched run.
    rig.library->start(QuillCLI::Delete{{"c"}}, false);
    rig.library->report("Import", "Nothing usable was dropped.");
    EXPECT_EQ(rig.library->toast(), toastOf("Nothing usable was dropped.", Kind::failure));
    EXPECT_TRUE(rig.library->run().running);
    rig.library->cancel();  // a deletion does not look at the flag
    gate.open();
    rig.finishRun();
    EXPECT_EQ(rig.library->run().exitCode, 0);
}

TEST(LibraryRuns, OutputIsSplitAtEveryLineBreakAndTheNewestLinesKept) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;  // one log call each
        std::vector<std::string> lines;  // between the command line and "done"
    };
    // The expected lines fit one rule: breaks at the end of a text are dropped, and the rest is
    // split at each break. So "a\n" gives "a", and "\n" and "" give one empty line each.
    // "\r\n\r\n\n\r" holds four breaks and nothing else, and is one empty line as well. In
    // "p\n\rq" the two breaks stand inside the text and leave an empty line between them.
    const std::vector<Case> cases = {
        {"two line feeds", {"a\n\nb"}, {"a", "", "b"}},
        {"CR LF is one break", {"x\r\ny"}, {"x", "y"}},
        {"CR, VT and FF", {"x\ry\vz\fw"}, {"x", "y", "z", "w"}},
        {"NEL, LS and PS", {"x\u0085y\u2028z\u2029w"}, {"x", "y", "z", "w"}},
        {"a lone break after an empty line", {"a\n", "\n"}, {"a", ""}},
        {"an empty text", {""}, {""}},
        {"blank runs", {"\r\n\r\n\n\r", "b"}, {"", "b"}},
        {"LF CR is two breaks", {"p\n\rq"}, {"p", "", "q"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so that no lines or toasts carry over from the last one.
        LibraryRig rig;
        rig.runAction = [&](const QuillCLI::Action&, const fs::path&, auto&&, const QuillCLI::Lines& log, auto&&) {
            for (const auto& text : c.texts) log(text);
            return 0;
        };
        rig.library->start(QuillCLI::IngestRecordings{}, false);
        rig.finishRun();
        std::vector<std::string> lines = rig.lineTexts();
        // The range below drops the first and the last line, which needs at least two lines to be
        // there.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "done");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), c.lines);
    }

    LibraryRig rig;
    rig.runAction = [&](const QuillCLI::Action&, const fs::path&, auto&&, const QuillCLI::Lines& log, auto&&) {
        for (int i = 1; i <= 401; ++i) log("line " + std::to_string(i));
        return 0;
    };
    rig.library->start(QuillCLI::IngestRecordings{}, false);
    rig.finishRun();
    const auto lines = rig.lineTexts();
    ASSERT_EQ(lines.size(), 400u);
    EXPECT_EQ(lines.front(), "line 3") << "the command line and the two oldest lines gave way";
    EXPECT_EQ(lines[lines.size() - 2], "line 401");
    EXPECT_EQ(lines.back(), "done");
}

// ---- toasts, the AI folder, Ask AI, renaming, the store folder, the models ----------

TEST(LibraryActions, AToastStaysItsTimeAfterTheLastFlash) {
    LibraryRig rig;
    const AIMode mode = AIApp::catalogue().front().modes.front();
    int answer = 0;
    rig.askAnswer = [&](const AIScope&) -> AskAI::Outcome {
        ++answer;
        // The second ask alone fails. The others give equal outcomes and so the same message,
        // which the part about repeated toasts depends on.
        if (answer == 2) return AskAI::NotReady{AINotReady::of(AINotReady::Reason::noteMissing), mode};
        return AskAI::Copied{mode, AskAI::Copied::Transcript{}};
    };
    // Moves the toast clock and then turns the queue, so that work which came due is carried out
    // before the next check.
    const auto advance = [&](double seconds) {
        rig.clock->advance(platform::Scheduler::seconds(seconds));
        rig.queue.runPending();
    };
    rig.library->askAI("a");
    rig.queue.runPending();
    const auto copied = rig.library->toast();
    ASSERT_TRUE(copied);
    advance(1.0);
    rig.library->askAI("b");
    rig.queue.runPending();
    EXPECT_EQ(rig.library->toast(), toastOf("That recording isn't in your library any more.", Kind::failure));
    // The first toast came at 0 s and the second at 1.0 s, so this is 3.1 s. A timer left over
    // from the first would have cleared the toast at 2.2 s; the second has until 3.2 s, and the
    // next step, to 3.3 s, passes that.
    advance(2.1);
    EXPECT_TRUE(rig.library->toast()) << "2.2 s after the second flash, not the first";
    advance(0.2);
    EXPECT_EQ(rig.library->toast(), std::nullopt);

    // The same message again keeps it shown and starts its time afresh.
    rig.library->askAI("a");
    rig.queue.runPending();
    advance(2.0);
    const std::size_t shown = rig.toasts.size();
    rig.library->askAI("a");
    rig.queue.runPending();
    EXPECT_EQ(rig.toasts.size(), shown) << "no change to tell";
    // Now 4.0 s since the message first appeared but 2.0 s since it was repeated, so it is still
    // up. Another 0.3 s makes 2.3 s and ends it.
    advance(2.0);
    EXPECT_EQ(rig.library->toast(), copied);
    advance(0.3);
    EXPECT_EQ(rig.library->toast(), std::nullopt);
    EXPECT_EQ(rig.asked.front(), AIScope::recording("a"));
}

TEST(LibraryActions, AskAIOutcomesBecomeToastsInTheUsersNumbers) {
    const auto& catalogue = AIApp::catalogue();
    const AIMode& mode = catalogue.front().modes.front();
    // Built with the same function as the toast, so the cases follow the catalogue if its modes
    // change.
    const std::string suggestion = AskAIWords::switchSuggestion(mode, catalogue);
    using Reason = AINotReady::Reason;
    struct Case {
        AskAI::Outcome outcome;
        // For us, an empty value means that no toast is expected. For de, it means the same result
        // as us; only the cases that differ or repeat the text spell it out.
        std::optional<Library::ToastMessage> us, de;
    };
    const auto notReady = [&](AINotReady reason) { return AskAI::Outcome(AskAI::NotReady{reason, mode}); };
    const auto failure = [](std::string text) { return toastOf(std::move(text), Kind::failure); };
    const AskAI::Copied copied{mode, AskAI::Copied::Prompt{"/store/for-ai"}};
    // The locale changes the digit grouping and nothing else: 212345 reads 212,345 in en_US and
    // 212.345 in de_DE, while the sentence around it stays in English.
    const std::vector<Case> cases = {
        {copied, toastOf(AskAIWords::copied(copied), Kind::success), toastOf(AskAIWords::copied(copied), Kind::success)},
        {notReady(AINotReady::tooLongToPaste(212345)),
         failure("That's 212,345 characters, too long to paste into a chat. " + suggestion),
         failure("That's 212.345 characters, too long to paste into a chat. " + suggestion)},
        {notReady(AINotReady::tooLongToPaste(1234567)),
         failure("That's 1,234,567 characters, too long to paste into a chat. " + suggestion),
         failure("That's 1.234.567 characters, too long to paste into a chat. " + suggestion)},
        {notReady(AINotReady::of(Reason::stillTranscribing)),
         failure("Enhanced transcript is still making this transcript. Try again when it's done."), std::nullopt},
        {notReady(AINotReady::of(Reason::noTranscript)),
         failure("This recording has no transcript. Enhanced transcript, in the note's ⋯ menu, can make one."), std::nullopt},
        {notReady(AINotReady::of(Reason::noteMissing)), failure("That recording isn't in your library any more."), std::nullopt},
        {notReady(AINotReady::of(Reason::aiFolderEmpty)),
         failure("The AI folder is empty. Add recordings to it from the Library first."), std::nullopt},
        {notReady(AINotReady::of(Reason::libraryEmpty)), failure("Your library is empty. Make a recording first."), std::nullopt},
        {notReady(AINotReady::of(Reason::needsLocalFolderApp)),
         failure(mode.name + " can't open a folder on this computer. " + suggestion), std::nullopt},
        {AskAI::Choosing{}, std::nullopt, std::nullopt},
        {AskAI::Busy{}, std::nullopt, std::nullopt},
    };
    for (const std::string locale : {"en_US", "de_DE"}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(locale + " case " + std::to_string(i));
            LibraryRig rig(locale);
            rig.askAnswer = [&](const AIScope&) { return cases[i].outcome; };
            rig.library->askAI("a");
            rig.queue.runPending();
            // A second turn takes in anything that the work of the first one posted.
            rig.queue.runPending();
            const auto& expected = locale == "de_DE" && cases[i].de ? cases[i].de : cases[i].us;
            EXPECT_EQ(rig.library->toast(), expected);
        }
    }

    // While the speaker labeller re-transcribes the note, nothing is asked.
    LibraryRig rig;
    rig.askAnswer = [&](const AIScope&) -> AskAI::Outcome { return AskAI::Busy{}; };
    rig.labelling = "a";
    rig.library->askAI("a");
    // Checked without turning the queue: the refusal is made inside askAI, before the effect is
    // asked.
    EXPECT_EQ(rig.library->toast(), failure("Enhanced transcript is still making this transcript. Try again when it's done."));
    EXPECT_TRUE(rig.asked.empty());
    rig.library->askAI("b");
    EXPECT_EQ(rig.asked, (std::vector<AIScope>{AIScope::recording("b")})) << "another note goes ahead";
}

TEST(LibraryActions, TheLibrarysOwnLabellerHoldsBackAskAIAndRefreshesOnceDone) {
    Gate release;
    LibraryRig rig("en_US", [&](LibraryEffects& effects) {
        // Clears the rig's own answer, so that the library has to ask the labeller it makes itself
        // which note is being worked on.
        effects.labellingNoteID = {};
        effects.makeLabeller = [&](platform::MainQueue& queue) {
            SpeakerLabeller::Effects job;
            job.samples = [](const fs::path&, std::int64_t, double) { return std::optional<std::vector<float>>(); };
            job.channelCount = [](const fs::path&) { return std::optional<std::int64_t>(1); };
            // Keeps the job running until the test opens the gate, then ends it with an error
            // text. The job thus stops before any samples are needed, and four bytes are enough
            // for the audio file below.
            job.warm = [&] {
                release.pass();
                return std::optional<std::string>("the models are missing");
            };
            return std::make_unique<SpeakerLabeller>(job, queue);
        };
    });
    // Opened before the rig goes, so that its labeller's job ends even when an assertion
    // below returns early.
    OpenOnExit opener{release};
    rig.askAnswer = [](const AIScope&) -> AskAI::Outcome { return AskAI::Busy{}; };
    testsupport::writeFile(rig.root / "notes/a/a.wav", "RIFF");
    NoteSummary note;
    note.id = "a";
    note.media = "notes/a/a.wav";
    SpeakerLabeller& labeller = rig.library->labeller();
    labeller.start(note, rig.root);
    ASSERT_TRUE(labeller.running());

    rig.library->askAI("a");
    EXPECT_EQ(rig.library->toast(), toastOf("Enhanced transcript is still making this transcript. Try again when it's done.", Kind::failure));
    EXPECT_TRUE(rig.asked.empty());

    // Taken before the gate opens, so that the wait below counts only a refresh that comes after
    // the job's end. That refresh is expected even though the job fails.
    const int reads = rig.reads;
    release.open();
    rig.settle([&] { return !labeller.running() && rig.reads > reads; });
    EXPECT_EQ(labeller.outcome("a"), SpeakerLabelling::failed("the models are missing"));
    rig.library->askAI("a");
    EXPECT_EQ(rig.asked, (std::vector<AIScope>{AIScope::recording("a")})) << "the job is over";
}

TEST(LibraryActions, AIFolderJobsApplyInCallOrder) {
    LibraryRig rig;
    // Starts with the empty set that the folder begins with, so the wait for five entries means
    // four changes. The subscriber adds a set only when it differs from the last one.
    std::vector<std::set<std::string>> seen{{}};
    rig.library->subscribe([&] {
        if (seen.empty() || seen.back() != rig.library->aiFolderMembers()) seen.push_back(rig.library->aiFolderMembers());
    });
    rig.library->setInAIFolder("a", true);
    rig.library->setInAIFolder("a", false);  // ignored: "a" is under way
    rig.library->setInAIFolder("b", true);
    rig.library->emptyAIFolder();
    rig.library->setInAIFolder("c", true);
    // The calls return before their jobs are done, so the notes named in them are still marked as
    // changing. Emptying the folder adds no id of its own.
    EXPECT_EQ(rig.library->aiFolderChanging(), (std::set<std::string>{"a", "b", "c"}));
    rig.settle([&] { return rig.library->aiFolderChanging().empty() && seen.size() == 5; });
    rig.queue.runFor(0.2);
    // One step for each accepted job, in the order of the calls: "a" in, "b" in, emptied, "c" in.
    // Had the removal of "a" been taken, an extra empty set would stand between the first two.
    EXPECT_EQ(seen, (std::vector<std::set<std::string>>{{}, {"a"}, {"a", "b"}, {}, {"c"}}));
    EXPECT_EQ(rig.library->toast(), toastOf("Added to the AI folder", Kind::success));
    // Read from the store itself, so the members on disk are compared as well as those the library
    // holds.
    EXPECT_EQ(tarnwick::AIFolder(tarnwick::Store(rig.root)).members(), (std::vector<std::string>{"c"}));

    // A job that fails leaves the members as they were.
    rig.library->setInAIFolder("nowhere", true);
    rig.settle([&] { return rig.library->aiFolderChanging().empty(); });
    ASSERT_TRUE(rig.library->toast());
    EXPECT_TRUE(rig.library->toast()->text.starts_with("Could not add it to the AI folder: ")) << rig.library->toast()->text;
    EXPECT_EQ(rig.library->toast()->kind, Kind::failure);
    EXPECT_EQ(rig.library->aiFolderMembers(), (std::set<std::string>{"c"}));

    rig.library->setInAIFolder("c", false);
    rig.settle([&] { return rig.library->aiFolderChanging().empty(); });
    EXPECT_EQ(rig.library->toast(), toastOf("Taken out of the AI folder", Kind::success));
    EXPECT_TRUE(rig.library->aiFolderMembers().empty());
}

TEST(LibraryActions, AStoreWithoutAnAIFolderIsLeftUntouched) {
    LibraryRig rig;
    // Sets only what the library holds in memory; nothing on disk matches it. Emptying has to
    // clear this without making the folder just to find it empty, and without a toast.
    rig.library->setAIFolderMembers({"stale"});
    rig.library->emptyAIFolder();
    rig.settle([&] { return rig.library->aiFolderMembers().empty(); });
    EXPECT_FALSE(fs::exists(rig.root / "for-ai"));
    EXPECT_EQ(rig.library->toast(), std::nullopt);

    // The same stale member again, this time cleared by reading the store and not by a request to
    // empty it.
    rig.library->setAIFolderMembers({"stale"});
    rig.library->refreshAIFolder();
    rig.settle([&] { return rig.library->aiFolderMembers().empty(); });
    EXPECT_FALSE(fs::exists(rig.root / "for-ai"));
}

TEST(LibraryActions, RenamingAndTheStoreFolder) {
    LibraryRig rig;
    rig.library->retitle("zz", "New title");
    // A rename that fails still reads the store again, so the count reaches 1 here and 2 after the
    // next one.
    rig.settle([&] { return rig.library->toast().has_value() && rig.reads == 1; });
    EXPECT_EQ(rig.library->toast(), toastOf("Could not rename: no note with id 'zz'", Kind::failure));

    rig.library->retitle("b", "Budget review");
    rig.settle([&] { return rig.reads == 2 && rig.library->document().has_value(); });
    // The document from the first read is already there, so having one says nothing about the
    // rename. Only the new title shows that the second read has been taken in.
    rig.settle([&] {
        return std::any_of(rig.library->notes().begin(), rig.library->notes().end(),
                           [](const NoteSummary& note) { return note.title == "Budget review"; });
    });

    fs::remove_all(rig.root);
    // The whole store was just removed, so the folder has to be made again before it is opened.
    rig.library->openStoreFolder();
    EXPECT_TRUE(fs::is_directory(rig.root));
    EXPECT_EQ(rig.opened, (std::vector<fs::path>{rig.root}));

    testsupport::writeFile(rig.folder / "plain", "a file");
    LibraryEffects effects;
    effects.openFolder = [&](const fs::path& path) {
        rig.opened.push_back(path);
        return true;
    };
    effects.scheduler = rig.clock;
    // The store's parent is a plain file, so the folder cannot be created. The system's own reason
    // ends the toast, and the openFolder effect must not be called.
    Library underAFile(QuillStore{rig.folder / "plain" / "store", true}, effects);
    underAFile.openStoreFolder();
    ASSERT_TRUE(underAFile.toast());
    EXPECT_EQ(underAFile.toast()->text, "Could not create " + (rig.folder / "plain" / "store").string() + ": Not a directory");
    EXPECT_EQ(rig.opened.size(), 1u) << "nothing is opened";
}

TEST(LibraryActions, OverlappingModelChecksShareOne) {
    LibraryRig rig;
    int done = 0;
    rig.library->checkModels([&] { ++done; });
    // The gate is still shut, so the first check cannot have ended and this call joins it. Both
    // callbacks are run, yet each feature is looked at once.
    rig.library->checkModels([&] { ++done; });
    EXPECT_TRUE(rig.library->checkingModels());
    rig.provisioning->gate.open();
    rig.settle([&] { return done == 2; });
    EXPECT_FALSE(rig.library->checkingModels());
    EXPECT_EQ(rig.provisioning->checks, 5) << "one look at each of the five features";
    // The gate stays open from here on. With no check under way, this call starts a new one and
    // looks at the five features again, which takes the count from 5 to 10.
    rig.library->checkModels([&] { ++done; });
    rig.settle([&] { return done == 3; });
    EXPECT_EQ(rig.provisioning->checks, 10);
}

}  // namespace
}  // namespace quillbay
