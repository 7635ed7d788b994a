/*
 * Checks the people page's model in a fixed pose, then over a real voice service on a temporary
 * store, and last the timing of the clip player it uses. In the live tests the model's background
 * work lands in a deque and its results in a main queue, and neither moves until the test says so.
 * That lets a test finish requests out of order and see whether stale results are dropped. Time
 * works the same way: where a delay matters, a manual scheduler is advanced by hand and the main
 * queue drained after it.
 */
#include "quillbay/library/model/people-model.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "pipeline/voice-fingerprinter.hpp"
#include "platform/capture/fake-sound-server.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "quillbay/harness/posed-people.hpp"
#include "support/audio-tools.hpp"
#include "support/gate.hpp"
#include "support/support.hpp"
#include "tarnwick/store/note.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/voices/voice-store.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using Question = PeopleModel::Question;
using tarnwick::PersonSummary;
using tarnwick::UnknownVoice;
using tarnwick::VoiceRef;

// The two lists hold note ids: where the person was named, and where the voice was recognised. A
// note may stand in both.
PersonSummary personIn(const std::string& id, const std::string& name, std::vector<std::string> named,
                       std::vector<std::string> recognised = {}) {
    PersonSummary summary;
    summary.person.id = id;
    summary.person.name = name;
    summary.named = std::move(named);
    summary.recognised = std::move(recognised);
    return summary;
}

// The lead is the sole member, and the voice's id comes from it: note "n1" and speaker 2 give
// "n1#2". The notes are set separately, so a voice can count as heard in several notes without
// more members.
UnknownVoice voiceOf(const std::string& note, std::int64_t speaker, std::vector<std::string> notes) {
    UnknownVoice voice;
    voice.lead = {note, speaker};
    voice.members = {voice.lead};
    voice.notes = std::move(notes);
    return voice;
}

TEST(PeopleModelPosed, AskingBeforeARenameAndTheDerivedLists) {
    harness::PeoplePose posed;
    posed.summaries = {personIn("p1", "Robin", {"n1"}), personIn("p2", "Sam", {"n1"}, {"n2", "n1"}), personIn("p3", "Kit", {"n3"})};
    // Out of order and mixed across notes on purpose: asking for p2 in n2 must pick 3 and 1, leave
    // out n1's 4, and return them sorted as 1, 3.
    posed.recognisedSpeakers = {{"p2", {{"n2", 3}, {"n1", 4}, {"n2", 1}}}};
    posed.unknownVoices = {voiceOf("n1", 2, {"n1", "n2"}), voiceOf("n3", 1, {"n3"})};
    // The model belongs to this holder, so the reference below is good only while the holder
    // lives.
    const auto held = harness::peopleInPose(posed);
    PeopleModel& model = *held;
    EXPECT_TRUE(model.loaded());

    struct Case {
        std::string id, typed;
        std::optional<Question> asked;
    };
    // In turn: blank text and an unchanged name do nothing; " robin " is trimmed and matches Robin
    // despite its case, so a merge is asked; p2 is known from n1 and n2, with n1 counted once
    // though it is in both lists, so the rename asks with 2; p3 has one note and needs no
    // question; an unknown id is ignored.
    for (const Case& c : {Case{"p3", "   ", std::nullopt}, Case{"p3", "Kit", std::nullopt}, Case{"p3", " robin ", Question::merge("robin", "Robin")},
                          Case{"p2", "Samuel", Question::rename("Samuel", 2)}, Case{"p3", "Kitty", std::nullopt},
                          Case{"missing", "Who", std::nullopt}}) {
        // Cleared each time, so a question left by one case cannot pass for the next one's.
        model.setQuestion(std::nullopt);
        model.requestRename(c.id, c.typed);
        EXPECT_EQ(model.question(), c.asked) << c.id << " " << c.typed;
    }
    EXPECT_EQ(model.recognisedSpeakers("p2", "n2"), (std::vector<std::int64_t>{1, 3}));
    EXPECT_TRUE(model.recognisedSpeakers("p1", "n2").empty());
    // By default a voice heard in a single note is only counted, not shown: n1#2 has two notes and
    // appears, n3#1 has one and waits for the switch below.
    EXPECT_EQ(model.shownUnknownVoices().size(), 1u);
    EXPECT_EQ(model.singleNoteUnknownCount(), 1);
    model.setShowsAllUnknownVoices(true);
    EXPECT_EQ(model.shownUnknownVoices().size(), 2u);

    // Once in its pose, what the model hands its service never comes back: the people stay,
    // and only what the model sets at once moves (the deleted person's page closes, the
    // voice being named is marked so and its clip stopped).
    model.setOpenPersonID("p1");
    model.refresh();
    model.startScan();
    model.deletePerson("p1", true);
    // Comes before the naming so that there is a playing clip for the naming to stop.
    model.togglePlaying(posed.unknownVoices[0]);
    model.nameVoice(posed.unknownVoices[0], "Ann");
    EXPECT_EQ(model.summaries().size(), 3u);
    EXPECT_EQ(model.openPersonID(), std::nullopt);
    EXPECT_FALSE(model.playingVoiceID());
    EXPECT_EQ(model.namingVoiceIDs(), (std::set<std::string>{posed.unknownVoices[0].id()}));
    EXPECT_FALSE(model.scan());
}

// A live model over a temporary store's real service, its work held until the test runs it.
class PeopleLive : public ::testing::Test {
protected:
    // Declared first because the members below build their paths from it, and members are created
    // in this order and destroyed in reverse, so the folder outlasts the service.
    testsupport::TemporaryFolder folder;
    fs::path root = folder / "store";
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    pipeline::VoiceFingerprinter fingerprinter{folder / "models"};
    pipeline::VoiceRecognitionService service{root, tarnwick::VoiceStore{folder / "voices", std::nullopt}, defaults, fingerprinter};
    platform::MainQueue queue;
    std::deque<std::function<void()>> jobs;

    PeopleModel::Effects effects() {
        PeopleModel::Effects e;
        // Only stores the job. A test can then look at how many were queued before any has run.
        e.background = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
        e.mainQueue = &queue;
        return e;
    }
    // The job is taken out before it is called, since running it may queue another and shift the
    // deque. Draining the main queue afterwards delivers the result to the model. An index past
    // the end throws.
    void runJob(std::size_t index) {
        auto job = std::move(jobs.at(index));
        jobs.erase(jobs.begin() + static_cast<long>(index));
        job();
        queue.runPending();
    }
    // Oldest first, until none is left, including jobs queued by the results of earlier ones.
    void runAll() {
        while (!jobs.empty()) runJob(0);
    }
    void noteWithAudio(const std::string& id) {
        tarnwick::Note note;
        note.id = id;
        note.type = "memo";
        note.source = "inbox";
        note.captured = tarnwick::NoteTimestamp::fromISO("2024-03-05T10:30:00+01:00");
        note.title = id;
        note.sourceUUID = "uuid-" + id;
        note.engine = "none";
        note.quality = "pending";
        note.media = "notes/" + id + "/" + id + ".wav";
        fs::create_directories(root / "notes" / id);
        // Four bytes are enough for a note that only has to have an audio file; a test that plays
        // sound must write a real one over it.
        testsupport::writeFile(root / *note.media, "RIFF");
        testsupport::writeFile(root / "notes" / id / (id + ".md"), note.toMarkdown());
    }
};

// A voice the service keeps for speaker 1 of a note: far from every other such voice.
tarnwick::Fingerprint voicePrint(int which) {
    // Each voice fills its own block of 64 values: 0 sets 0 to 63, and 1 sets 64 to 127. Two
    // different voices share no nonzero position, so their dot product is 0. Only 0 to 3 fit into
    // the 256 values.
    std::vector<float> embedding(256, 0.0f);
    for (std::size_t i = 0; i < 64; ++i) embedding[static_cast<std::size_t>(which) * 64 + i] = 1.0f;
    return {embedding, 5, "mic"};
}

TEST_F(PeopleLive, RenamingAPersonAsksAboutAnotherPersonsNameAndSeveralNotes) {
    defaults->setBool(tarnwick::VoiceSettings::enabledKey, true);
    for (const char* id : {"n1", "n2", "n3"}) noteWithAudio(id);
    // Saves a note in which "mic:0" is speaker 1, with a print made from the given voice. Using
    // the same voice number again stands for the same person speaking in another note.
    const auto save = [&](const std::string& note, int voice) {
        return service.noteSaved(note, {{"mic:0", 1}},
                                 [&] { return pipeline::VoiceFingerprinter::Fingerprints{{"mic:0", voicePrint(voice)}}; });
    };
    save("n1", 0);
    ASSERT_TRUE(service.renameSpeaker("n1", 1, "Robin"));
    EXPECT_EQ(save("n2", 0).recognised.size(), 1u) << "Robin's voice, heard again";
    // A different voice, so Sam is known from n3 alone, while Robin is named in n1 and recognised
    // in n2.
    save("n3", 1);
    ASSERT_TRUE(service.renameSpeaker("n3", 1, "Sam"));

    PeopleModel model(service, defaults, effects());
    int notesChanged = 0;
    model.setOnNotesChanged([&] { ++notesChanged; });
    model.refresh();
    runAll();
    // Searches the summaries as they are at the call, so it sees renames once the jobs have run.
    // An unknown name gives an empty string, which the assertions check for.
    const auto idOf = [&](const std::string& name) {
        for (const auto& summary : model.summaries())
            if (summary.person.name == name) return summary.person.id;
        return std::string();
    };
    ASSERT_FALSE(idOf("Robin").empty());
    ASSERT_FALSE(idOf("Sam").empty());

    // Named in one note and recognised in another: asked, with the count.
    model.requestRename(idOf("Robin"), "Robin Hood");
    EXPECT_EQ(model.question(), Question::rename("Robin Hood", 2));
    // Asking must not start the work: nothing is queued until the rename is confirmed.
    EXPECT_TRUE(jobs.empty());
    // Known from one note only: renamed at once.
    model.setQuestion(std::nullopt);
    model.requestRename(idOf("Sam"), "Samuel ");
    EXPECT_FALSE(model.question());
    runAll();
    EXPECT_FALSE(idOf("Samuel").empty());
    EXPECT_EQ(notesChanged, 1);

    // Another person's name in other letters: asked to merge, and merged into them.
    const std::string samuel = idOf("Samuel");
    // The page is open on the person about to disappear in the merge, so the test can see where it
    // goes. The id was copied beforehand for the same reason.
    model.setOpenPersonID(samuel);
    model.requestRename(samuel, " robin ");
    EXPECT_EQ(model.question(), Question::merge("robin", "Robin"));
    // Stands for the answer to the question: it closes it and starts the merge without asking
    // again.
    model.rename(samuel, "robin");
    EXPECT_FALSE(model.question());
    runAll();
    ASSERT_EQ(model.summaries().size(), 1u);
    EXPECT_EQ(model.openPersonID(), model.summaries()[0].person.id) << "the page follows the person who has the name";
    EXPECT_NE(model.openPersonID(), samuel);
}

TEST_F(PeopleLive, OnlyTheLatestRefreshIsApplied) {
    noteWithAudio("n1");
    defaults->setBool(tarnwick::VoiceSettings::enabledKey, true);
    PeopleModel model(service, defaults, effects());
    model.refresh();
    model.refresh();
    // Each refresh queues a job of its own, which lets the newer one finish first.
    ASSERT_EQ(jobs.size(), 2u);
    runJob(1);  // the second, while recognition is on: one note to scan
    EXPECT_EQ(model.pendingScanCount(), 1);
    EXPECT_TRUE(model.loaded());
    // Turned off between the two jobs so that a stale result would show: if the late one were
    // applied, the count would fall from 1 to 0.
    defaults->setBool(tarnwick::VoiceSettings::enabledKey, false);
    runJob(0);  // the first, late, would read none
    EXPECT_EQ(model.pendingScanCount(), 1);
}

TEST_F(PeopleLive, TheSwitchAndItsQuestion) {
    PeopleModel model(service, defaults, effects());
    // Turning on only raises the question; the stored setting stays off until it is answered.
    model.setEnabled(true);
    EXPECT_EQ(model.question(), Question::enable());
    EXPECT_FALSE(tarnwick::VoiceSettings::isEnabled(*defaults));
    // Turning off withdraws the question about turning on, but leaves any other open question
    // alone, as the deletion below shows.
    model.setEnabled(false);
    EXPECT_FALSE(model.question());
    model.setQuestion(Question::deleteAll());
    model.setEnabled(false);
    EXPECT_EQ(model.question(), Question::deleteAll());
    runAll();

    // A scan needs recognition on, and none of its own or another's running.
    model.startScan();
    EXPECT_FALSE(model.scan());
}

TEST_F(PeopleLive, NamingAVoiceSendsOneRenameAndAMissingClipIsMarked) {
    defaults->setBool(tarnwick::VoiceSettings::enabledKey, true);
    PeopleModel model(service, defaults, effects());
    const UnknownVoice first = voiceOf("n1", 2, {"n1", "n2"});
    const UnknownVoice second = voiceOf("n2", 1, {"n2", "n3"});
    model.nameVoice(first, "   ");
    EXPECT_TRUE(jobs.empty());
    // The first call trims the name and queues the rename. The second finds this voice already
    // being named and adds nothing, so one job is left.
    model.nameVoice(first, " Ann ");
    model.nameVoice(first, "Ann");
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_EQ(model.namingVoiceIDs(), (std::set<std::string>{"n1#2"}));
    runAll();
    // The mark goes once the job is done, even though this store holds no such note.
    EXPECT_TRUE(model.namingVoiceIDs().empty());

    // The first clip's fetch is superseded by the second's; neither note has audio.
    model.togglePlaying(first);
    EXPECT_EQ(model.playingVoiceID(), "n1#2");
    model.togglePlaying(second);
    EXPECT_EQ(model.playingVoiceID(), "n2#1");
    runJob(0);  // the first's clip: dropped
    EXPECT_EQ(model.playingVoiceID(), "n2#1");
    EXPECT_FALSE(model.noAudioVoiceID());
    // The second voice's job has moved to index 0. It is the current request, so its missing clip
    // ends the playing state and marks the voice.
    runJob(0);
    EXPECT_FALSE(model.playingVoiceID());
    EXPECT_EQ(model.noAudioVoiceID(), "n2#1");
    model.togglePlaying(second);
    model.togglePlaying(second);  // the one fetching: stopped
    EXPECT_FALSE(model.playingVoiceID());
}

TEST_F(PeopleLive, AClipFetchedForASupersededRequestIsNeverPlayed) {
    defaults->setBool(tarnwick::VoiceSettings::enabledKey, true);
    auto server = std::make_shared<platform::FakeSoundServer>();
    server->addSink(platform::fakeSoundDevice("speakers", 48000, 2));
    server->setDefaultSink("speakers");
    for (const std::string id : {"n1", "n2"}) {
        noteWithAudio(id);
        tarnwick::Note note = *tarnwick::Store(root).noteById(id);
        // Replaces the placeholder bytes with eight seconds of real stereo sound at 16 kHz.
        testsupport::runTool({"sox", "-n", "-r", "16000", "-c", "2", (root / *note.media).string(), "synth", "8", "sine", "300"});
        note.transcript = "notes/" + id + "/" + id + ".txt";
        // Speaker 1 talks alone from 0:00 until speaker 2 starts at 0:03, which gives the three
        // second clip expected below.
        testsupport::writeFile(root / *note.transcript, "[0:00] [speaker 1] Hello there.\n\n[0:03] [speaker 2] Hi.\n");
        testsupport::writeFile(root / "notes" / id / (id + ".md"), note.toMarkdown());
    }
    // Without this, the missing stream below could simply mean that there was no clip, not that
    // the late one was dropped.
    ASSERT_TRUE(service.clip({"n1", 1})) << "the first voice has a clip to play";
    auto e = effects();
    e.soundServer = server;
    PeopleModel model(service, defaults, e);
    const UnknownVoice first = voiceOf("n1", 1, {"n1", "n2"});
    const UnknownVoice second = voiceOf("n2", 1, {"n2", "n1"});

    model.togglePlaying(first);
    model.togglePlaying(second);
    ASSERT_EQ(jobs.size(), 2u);
    runJob(0);  // the first's clip, fetched after the second was asked for
    EXPECT_TRUE(server->playbackStreams().empty());
    EXPECT_EQ(model.playingVoiceID(), "n2#1");
    runJob(0);
    const auto streams = server->playbackStreams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_TRUE(streams[0].playing);
    // Frames are counted at the speaker's rate, not the file's: 3 × 48000 = 144000, with two
    // allowed for resampling.
    EXPECT_NEAR(double(streams[0].scheduledFrames), 3 * 48000, 2) << "the three seconds the voice speaks alone";
    EXPECT_EQ(model.playingVoiceID(), "n2#1");
    model.stopPlaying();
    EXPECT_FALSE(server->playbackStreams()[0].open);
}

TEST_F(PeopleLive, AScanStartedElsewhereIsReadAgainEveryTwoSecondsUntilItEnds) {
    noteWithAudio("n1");
    defaults->setBool(tarnwick::VoiceSettings::enabledKey, true);
    testsupport::Gate gate;
    // Holds a scan open on another thread: its work function waits at the gate, so the service
    // stays busy until the test opens it.
    std::jthread elsewhere([&] {
        service.runScan([](const pipeline::VoiceScanProgress&) {},
                        [&](const pipeline::VoiceScan::Job&, const platform::CancellationToken&) {
                            gate.pass();
                            return std::optional<std::map<std::int64_t, tarnwick::Fingerprint>>();
                        });
    });
    // Declared after the thread, so it is destroyed first. If an assertion leaves the test early,
    // the gate opens before the thread's destructor joins; otherwise that join would wait forever.
    const testsupport::OpenOnExit letGo{gate};
    ASSERT_TRUE(gate.awaitArrival()) << "the scan never reached its note";

    auto clock = std::make_shared<platform::ManualScheduler>();
    auto e = effects();
    e.scheduler = clock;
    PeopleModel model(service, defaults, e);
    // The scheduler's callbacks reach the model through the main queue, so time alone is not
    // enough and the queue is drained after each step.
    const auto advance = [&](double seconds) {
        clock->advance(std::chrono::duration_cast<platform::Scheduler::Duration>(std::chrono::duration<double>(seconds)));
        queue.runPending();
    };
    model.refresh();
    runAll();
    EXPECT_TRUE(model.serviceScanning());
    advance(1.9);
    EXPECT_TRUE(jobs.empty()) << "not before two seconds";
    advance(0.1);
    EXPECT_EQ(jobs.size(), 1u);
    // This refresh still finds the scan running, so it sets up the next one two seconds later.
    runAll();
    advance(2.0);
    EXPECT_EQ(jobs.size(), 1u) << "again while it runs";

    gate.open();
    // Joined before the waiting refresh runs, so that refresh is certain to find the scan over and
    // plans no further one.
    elsewhere.join();
    runAll();
    EXPECT_FALSE(model.serviceScanning());
    advance(4.0);
    EXPECT_TRUE(jobs.empty()) << "no more once it ended";
}

TEST(VoiceClipPlayerTiming, AClipEndsAfterItsLengthAtLeastATenthAndATail) {
    testsupport::TemporaryFolder folder;
    const fs::path audio = folder / "voice.wav";
    testsupport::runTool({"sox", "-n", "-r", "16000", "-c", "1", audio.string(), "synth", "3", "sine", "440"});
    auto server = std::make_shared<platform::FakeSoundServer>();
    auto clock = std::make_shared<platform::ManualScheduler>();
    platform::MainQueue queue;
    VoiceClipPlayer player(server, queue, clock);
    const auto advance = [&](double seconds) {
        clock->advance(std::chrono::duration_cast<platform::Scheduler::Duration>(std::chrono::duration<double>(seconds)));
        queue.runPending();
    };

    struct Case {
        double start, length, endsAt;
    };
    // A clip shorter than a tenth plays a tenth; the tail is 0.3 s; a start before 0 is 0.
    for (const Case& c : {Case{1.0, 0.05, 0.4}, Case{0.5, 1.0, 1.3}, Case{-2.0, 0.2, 0.5}}) {
        int ended = 0;
        player.play(pipeline::VoiceClip{audio, c.start, c.length}, [&] { ++ended; });
        ASSERT_TRUE(player.playing()) << c.length;
        // The end is max(length, 0.1) + 0.3: 0.05 gives 0.4, 1.0 gives 1.3 and 0.2 gives 0.5,
        // wherever the clip starts. Looking 0.01 before and 0.01 after pins the moment from both
        // sides.
        advance(c.endsAt - 0.01);
        EXPECT_EQ(ended, 0) << c.length;
        EXPECT_TRUE(player.playing()) << c.length;
        advance(0.02);
        EXPECT_EQ(ended, 1) << c.length;
        EXPECT_FALSE(player.playing()) << c.length;
    }

    // The end of an earlier clip never stops a later one.
    int first = 0, second = 0;
    player.play(pipeline::VoiceClip{audio, 0, 0.1}, [&] { ++first; });
    player.play(pipeline::VoiceClip{audio, 0, 1.0}, [&] { ++second; });
    // The first clip would have ended at 0.4, so its end is already past here. Being replaced, it
    // neither reports an end nor stops the second, which ends at 1.3, just before the 1.31 reached
    // below.
    advance(0.5);
    EXPECT_TRUE(player.playing());
    EXPECT_EQ(first, 0);
    advance(0.81);
    EXPECT_EQ(second, 1);

    // A file that does not play ends at once.
    int missing = 0;
    // The callback runs inside play itself, with no time advanced, so a caller must be ready for
    // it before play returns.
    player.play(pipeline::VoiceClip{folder / "none.wav", 0, 1.0}, [&] { ++missing; });
    EXPECT_EQ(missing, 1);
    EXPECT_FALSE(player.playing());
}

}  // namespace
}  // namespace quillbay
