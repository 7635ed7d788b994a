/*
 * Follows recognition sessions from opening to finish, with voices whose distances are known in
 * advance. A session loads the saved people, collects links, matches and rejections, and writes
 * people, voices and speaker names when finish is called. The tests therefore open a new session,
 * or read the store, to see what was really saved. Names live in a map in memory, while clock, ids
 * and error reports come from the fixture, so that times and ids can be compared exactly.
 */
#include "tarnwick/voices/recognition-session.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Stands in for the notes' speaker names. Reading an unknown note gives an empty map without
// adding an entry, so a test can tell from the public map whether a note was ever given names.
class MemoryNoteNames : public NoteNames {
public:
    SpeakerNames::Map speakers(const std::string& noteID) override {
        auto it = names.find(noteID);
        return it == names.end() ? SpeakerNames::Map{} : it->second;
    }
    void setSpeakers(const std::string& noteID, const SpeakerNames::Map& speakers) override { names[noteID] = speakers; }
    std::map<std::string, SpeakerNames::Map> names;
};

// A unit vector in the plane of the first two axes. The cosine distance between two of them
// depends only on the angle between them: 0 and 10 degrees are 1 - cos(10°), about 0.015, apart.
std::vector<float> direction(double degrees) {
    std::vector<float> v(256, 0.0f);
    v[0] = static_cast<float>(std::cos(degrees * M_PI / 180));
    v[1] = static_cast<float>(std::sin(degrees * M_PI / 180));
    return v;
}

SpeakerVoice voiceAt(double degrees) {
    SpeakerVoice voice;
    voice.embedding = direction(degrees);
    voice.seconds = 20;
    voice.channel = "mic";
    return voice;
}

// The order of the members matters, because store is initialised from folder. The effects hold the
// address of the fixture, so it must stay in place while a session uses them. The clock stands
// still at 2025-03-01 09:30 UTC, and the ids count up from ID-1.
struct Fixture {
    testsupport::TemporaryFolder folder;
    VoiceStore store{folder / "voices", "~/quill"};
    MemoryNoteNames notes;
    int ids = 0;
    std::vector<std::string> errors;
    RecognitionEffects effects{[] { return std::chrono::system_clock::time_point(std::chrono::seconds(1740821400)); },
                               [this] { return "ID-" + std::to_string(++ids); },
                               [this](const std::string& message) { errors.push_back(message); }};
    RecognitionSession open() { return RecognitionSession(store, notes, effects); }
};

TEST(RecognitionSession, EmptyFolderWritesNothing) {
    Fixture f;
    auto session = f.open();
    // Opening and finishing without a change must not even create the folder.
    EXPECT_EQ(session.file, PeopleFile{});
    EXPECT_EQ(session.finish(), VoiceChange::none());
    EXPECT_FALSE(fs::exists(f.folder / "voices"));
}

TEST(RecognitionSession, PeopleByNameKeyAndLinks) {
    Fixture f;
    auto session = f.open();
    // An unknown name creates a person, with the blanks around it removed. The second call finds
    // the same one regardless of case.
    const std::string ann = session.personID("  Ann ");
    EXPECT_EQ(session.personID("ANN"), ann);
    ASSERT_NE(session.person(ann), nullptr);
    EXPECT_EQ(session.person(ann)->name, "Ann");
    EXPECT_EQ(session.person(ann)->created, "2025-03-01T09:30:00Z");
    session.link(ann, {"a", 1});
    // A repeated link adds nothing, and a link to an unknown person is ignored.
    session.link(ann, {"a", 1});
    session.link("nobody", {"a", 1});
    EXPECT_EQ(session.person(ann)->voices, (std::vector<VoiceRef>{{"a", 1}}));
    EXPECT_EQ(session.unlinkNote("a"), (std::set<std::string>{ann}));
    // A person left without voices and named by no speaker is dropped by finish.
    session.finish();
    EXPECT_TRUE(f.open().file.people.empty());
}

TEST(RecognitionSession, MatchesWithdrawsAndLogsOneBatch) {
    Fixture f;
    NoteVoices a, b, c;
    // Speaker 1 of note b is 10 degrees from Ann and speaker 2 is 12, about 0.015 against 0.022,
    // so the name goes to speaker 1.
    a.speakers[1] = voiceAt(0);
    b.speakers[1] = voiceAt(10);   // near Ann
    b.speakers[2] = voiceAt(12);   // near Ann too: only one of them gets her name
    c.speakers[1] = voiceAt(20);
    c.labelled = false;            // never named automatically
    f.store.save(a, "a");
    f.store.save(b, "b");
    f.store.save(c, "c");
    f.notes.names["a"] = {{1, "Ann"}};
    std::string ann;
    {
        auto session = f.open();
        ann = session.personID("Ann");
        session.link(ann, {"a", 1});
        session.update({"a", 1}, RecognitionSession::Edit::confirm);
        // Taken after Ann's voice is linked, as a profile is built from linked voices, and then
        // used for all three notes, so that a match in one cannot influence the next.
        const auto profiles = session.profiles();
        for (const std::string note : {"a", "b", "c"}) session.match(note, std::nullopt, profiles);
        EXPECT_EQ(session.suggestions("b", profiles).size(), 1u);  // the other speaker: a suggestion
        const VoiceChange change = session.finish();
        EXPECT_EQ(change.recognised, (std::vector<VoiceRef>{{"b", 1}}));
        ASSERT_TRUE(change.person);
        EXPECT_EQ(change.person->name, "Ann");
        // A single id was drawn before the one for the batch.
        EXPECT_EQ(change.batch, "ID-2");
    }
    EXPECT_EQ(f.notes.names["b"], (SpeakerNames::Map{{1, "Ann"}}));
    EXPECT_FALSE(f.notes.names.contains("c"));
    const auto b1 = f.store.voices("b")->speakers.at(1);
    EXPECT_EQ(b1.source, VoiceSource::recognised);
    EXPECT_EQ(b1.person, ann);
    EXPECT_EQ(b1.at, "2025-03-01T09:30:00Z");
    // The embeddings are floats, so the distance only comes close to the value computed in double.
    EXPECT_NEAR(*b1.distance, 1 - std::cos(10 * M_PI / 180), 1e-6);
    const auto people = f.store.loadPeople();
    ASSERT_EQ(people.activity.size(), 1u);
    EXPECT_EQ(people.activity[0].action, VoiceActivity::Action::recognised);
    EXPECT_EQ(people.people.at(0).voices, (std::vector<VoiceRef>{{"a", 1}}));  // recognitions never feed a profile

    // Ann's voice moves far away: the recognition no longer holds and is withdrawn.
    NoteVoices moved = *f.store.voices("a");
    // Ann is now 70 degrees from speaker 1 of note b, a distance of about 0.66.
    moved.speakers[1].embedding = direction(80);
    f.store.save(moved, "a");
    {
        auto session = f.open();
        session.rematch({ann}, std::nullopt);
        const VoiceChange change = session.finish();
        EXPECT_EQ(change.withdrawn, (std::vector<VoiceRef>{{"b", 1}}));
    }
    // Withdrawing takes back the name in the note as well as the person stored with the voice.
    EXPECT_TRUE(f.notes.names["b"].empty());
    EXPECT_EQ(f.store.voices("b")->speakers.at(1).person, std::nullopt);
    EXPECT_EQ(f.store.loadPeople().activity.back().action, VoiceActivity::Action::withdrawn);

    // Rejecting and forgetting.
    {
        auto session = f.open();
        // Rejecting the same person twice leaves one entry, as the check after the session shows.
        session.reject({"b", 2}, ann);
        session.reject({"b", 2}, ann);
        // Returns the people who lost a voice with the note. The voice file is deleted by this
        // call and does not wait for finish.
        EXPECT_EQ(session.forget("a"), (std::set<std::string>{ann}));
        EXPECT_FALSE(fs::exists(f.store.voiceFile("a")));  // at once
        session.finish();
    }
    EXPECT_EQ(f.store.voices("b")->speakers.at(2).rejected, (std::vector<std::string>{ann}));
    EXPECT_TRUE(f.errors.empty());
}

TEST(RecognitionSession, FailedWritesReachOnError) {
    Fixture f;
    NoteVoices a;
    a.speakers[1] = voiceAt(0);
    f.store.save(a, "a");
    auto session = f.open();
    session.link(session.personID("Ann"), {"a", 1});
    session.update({"a", 1}, RecognitionSession::Edit::reject, "P");
    // The people file's place is taken by a folder: that write fails, the note's still happens.
    fs::create_directories(f.store.peopleFile() / "blocked");
    session.finish();
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_TRUE(f.errors[0].starts_with("people.json was not saved: ")) << f.errors[0];
    EXPECT_EQ(f.store.voices("a")->speakers.at(1).rejected, (std::vector<std::string>{"P"}));
}

}  // namespace
}  // namespace tarnwick
