/*
 * Tests the people list's model in two settings. A posed model gets fixed data and no service,
 * which is enough for the rename questions and the derived lists. A live one works over a real
 * service in a temporary folder: its calls queue background jobs, the test picks when and in which
 * order each runs, and the results reach the model when the main queue is drained. That makes late
 * and superseded answers repeatable without threads.
 */
#include "quillbay/people/people-model.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "pipeline/voice-fingerprinter.hpp"
#include "support/support.hpp"
#include "tarnwick/store/note.hpp"
#include "tarnwick/voices/voice-store.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using Question = PeopleModel::Question;
using tarnwick::PersonSummary;
using tarnwick::UnknownVoice;
using tarnwick::VoiceRef;

// named and recognised hold note ids, and the same note may stand in both.
PersonSummary personIn(const std::string& id, const std::string& name, std::vector<std::string> named,
                       std::vector<std::string> recognised = {}) {
    PersonSummary summary;
    summary.person.id = id;
    summary.person.name = name;
    summary.named = std::move(named);
    summary.recognised = std::move(recognised);
    return summary;
}

// Builds a voice with a single member, its lead. The live tests see its id as note#speaker, for
// example n1#2.
UnknownVoice voiceOf(const std::string& note, std::int64_t speaker, std::vector<std::string> notes) {
    UnknownVoice voice;
    voice.lead = {note, speaker};
    voice.members = {voice.lead};
    voice.notes = std::move(notes);
    return voice;
}

TEST(PeopleModelPosed, AskingBeforeARenameAndTheDerivedLists) {
    PeopleModel::Posed posed;
    posed.summaries = {personIn("p1", "Robin", {"n1"}), personIn("p2", "Sam", {"n1"}, {"n2", "n1"}), personIn("p3", "Kit", {"n3"})};
    // Deliberately unsorted and mixed over two notes, so that the lookup below has to filter by
    // note and sort.
    posed.recognisedSpeakers = {{"p2", {{"n2", 3}, {"n1", 4}, {"n2", 1}}}};
    posed.unknownVoices = {voiceOf("n1", 2, {"n1", "n2"}), voiceOf("n3", 1, {"n3"})};
    PeopleModel model(posed);
    EXPECT_TRUE(model.loaded());

    struct Case {
        std::string id, typed;
        std::optional<Question> asked;
    };
    // Blank, unchanged and unknown entries ask nothing. " robin " is trimmed and matches Robin
    // regardless of case, so it asks for a merge. Samuel asks with 2, for n1 and n2: n1 is not
    // counted twice although it is in both of p2's lists. Kitty asks nothing, as p3 has a single
    // note.
    for (const Case& c : {Case{"p3", "   ", std::nullopt}, Case{"p3", "Kit", std::nullopt}, Case{"p3", " robin ", Question::merge("robin", "Robin")},
                          Case{"p2", "Samuel", Question::rename("Samuel", 2)}, Case{"p3", "Kitty", std::nullopt},
                          Case{"missing", "Who", std::nullopt}}) {
        // Clears the last case's question, which would otherwise be read as the answer of a case
        // that asks nothing.
        model.setQuestion(std::nullopt);
        model.requestRename(c.id, c.typed);
        EXPECT_EQ(model.question(), c.asked) << c.id << " " << c.typed;
    }
    // Speakers 3 and 1 belong to n2 and come back in order; speaker 4 belongs to n1.
    EXPECT_EQ(model.recognisedSpeakers("p2", "n2"), (std::vector<std::int64_t>{1, 3}));
    EXPECT_TRUE(model.recognisedSpeakers("p1", "n2").empty());
    // By default a voice heard in a single note is left out and only counted: the first is in n1
    // and n2, the second just in n3.
    EXPECT_EQ(model.shownUnknownVoices().size(), 1u);
    EXPECT_EQ(model.singleNoteUnknownCount(), 1);
    model.setShowsAllUnknownVoices(true);
    EXPECT_EQ(model.shownUnknownVoices().size(), 2u);

    // Without a service nothing else moves.
    model.setOpenPersonID("p1");
    model.refresh();
    model.startScan();
    model.deletePerson("p1", true);
    model.togglePlaying(posed.unknownVoices[0]);
    model.nameVoice(posed.unknownVoices[0], "Ann");
    EXPECT_EQ(model.summaries().size(), 3u);
    // Opening a person is the model's own state and needs no service, so this one call did take
    // effect.
    EXPECT_EQ(model.openPersonID(), "p1");
    EXPECT_FALSE(model.playingVoiceID());
    EXPECT_TRUE(model.namingVoiceIDs().empty());
    EXPECT_FALSE(model.scan());
}

// A live model over a temporary store's real service, its work held until the test runs it.
class PeopleLive : public ::testing::Test {
protected:
    // The members are built in this order and each may use those above it: the service needs the
    // folder, root, defaults and fingerprinter to exist already.
    testsupport::TemporaryFolder folder;
    fs::path root = folder / "store";
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    pipeline::VoiceFingerprinter fingerprinter{folder / "models"};
    pipeline::VoiceRecognitionService service{root, tarnwick::VoiceStore{folder / "voices", std::nullopt}, defaults, fingerprinter};
    platform::MainQueue queue;
    std::deque<std::function<void()>> jobs;

    PeopleModel::Effects effects() {
        PeopleModel::Effects e;
        // Keeps the job instead of running it, so a test can look at the model while the work is
        // still pending.
        e.background = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
        e.mainQueue = &queue;
        return e;
    }
    void runJob(std::size_t index) {
        // Taken out of the deque before it runs, as a job may queue another and so invalidate
        // references into the deque. Later jobs move down one index.
        auto job = std::move(jobs.at(index));
        jobs.erase(jobs.begin() + static_cast<long>(index));
        job();
        // Drains the main queue, where a job's result is handed back; without this the model would
        // not see it.
        queue.runPending();
    }
    void runAll() {
        while (!jobs.empty()) runJob(0);
    }
    // Writes a note and its audio file where the service looks for them, the media path being
    // relative to root. The audio is just four bytes, enough for a test that needs the file to be
    // there.
    void noteWithAudio(const std::string& id) {
        tarnwick::Note note;
        note.id = id;
        note.type = "memo";
        note.source = "inbox";
        note.captured = tarnwick::NoteTimestamp::fromISO("2024-03-05T10:30:00+01:00");
        note.title = id;
        note.sourceUUID = "uuid-" + id;
        note.media = "notes/" + id + "/" + id + ".wav";
        fs::create_directories(root / "notes" / id);
        testsupport::writeFile(root / *note.media, "RIFF");
        testsupport::writeFile(root / "notes" / id / (id + ".md"), note.toMarkdown());
    }
};

TEST_F(PeopleLive, OnlyTheLatestRefreshIsApplied) {
    noteWithAudio("n1");
    defaults->setBool(tarnwick::VoiceSettings::enabledKey, true);
    PeopleModel model(service, defaults, effects());
    model.refresh();
    model.refresh();
    ASSERT_EQ(jobs.size(), 2u);
    runJob(1);  // the second, while recognition is on: one note to scan
    EXPECT_EQ(model.pendingScanCount(), 1);
    EXPECT_TRUE(model.loaded());
    // Switched off so that the older job would find a different count. If its result were applied,
    // the 1 below would become 0.
    defaults->setBool(tarnwick::VoiceSettings::enabledKey, false);
    runJob(0);  // the first, late, would read none
    EXPECT_EQ(model.pendingScanCount(), 1);
}

TEST_F(PeopleLive, TheSwitchAndItsQuestion) {
    PeopleModel model(service, defaults, effects());
    model.setEnabled(true);
    // Switching on only asks; the stored setting stays off until the question is answered.
    EXPECT_EQ(model.question(), Question::enable());
    EXPECT_FALSE(tarnwick::VoiceSettings::isEnabled(*defaults));
    model.setEnabled(false);
    EXPECT_FALSE(model.question());
    model.setQuestion(Question::deleteAll());
    model.setEnabled(false);
    // Switching off withdraws the question about enabling but leaves any other alone, here the one
    // about deleting.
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
    // A name of spaces is dropped before any work is queued.
    EXPECT_TRUE(jobs.empty());
    model.nameVoice(first, " Ann ");
    model.nameVoice(first, "Ann");
    // The second call finds the voice still being named and is dropped, so a double press does not
    // rename twice.
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_EQ(model.namingVoiceIDs(), (std::set<std::string>{"n1#2"}));
    runAll();
    EXPECT_TRUE(model.namingVoiceIDs().empty());

    // The first clip's fetch is superseded by the second's; neither note has audio.
    model.togglePlaying(first);
    // Set as soon as play is asked for, before the clip has been fetched.
    EXPECT_EQ(model.playingVoiceID(), "n1#2");
    model.togglePlaying(second);
    EXPECT_EQ(model.playingVoiceID(), "n2#1");
    runJob(0);  // the first's clip: dropped
    EXPECT_EQ(model.playingVoiceID(), "n2#1");
    EXPECT_FALSE(model.noAudioVoiceID());
    // The second's clip, now at index 0 because the first was removed. It is still the wanted one,
    // so finding no audio ends the playing state and marks the voice.
    runJob(0);
    EXPECT_FALSE(model.playingVoiceID());
    EXPECT_EQ(model.noAudioVoiceID(), "n2#1");
    // No job is run between these two calls, so the playing id is cleared by the second press and
    // not by a fetch that failed.
    model.togglePlaying(second);
    model.togglePlaying(second);  // the one fetching: stopped
    EXPECT_FALSE(model.playingVoiceID());
}

}  // namespace
}  // namespace quillbay
