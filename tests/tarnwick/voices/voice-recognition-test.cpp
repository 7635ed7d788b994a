#include "tarnwick/voices/voice-recognition.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace tarnwick {
namespace {

class MemoryNoteNames : public NoteNames {
public:
    SpeakerNames::Map speakers(const std::string& noteID) override {
        auto it = names.find(noteID);
        return it == names.end() ? SpeakerNames::Map{} : it->second;
    }
    void setSpeakers(const std::string& noteID, const SpeakerNames::Map& speakers) override { names[noteID] = speakers; }
    std::map<std::string, SpeakerNames::Map> names;
};

std::vector<float> direction(double degrees) {
    std::vector<float> v(256, 0.0f);
    v[0] = static_cast<float>(std::cos(degrees * M_PI / 180));
    v[1] = static_cast<float>(std::sin(degrees * M_PI / 180));
    return v;
}

struct Fixture {
    testsupport::TemporaryFolder folder;
    VoiceStore store{folder / "voices", "~/quill"};
    MemoryNoteNames notes;
    int ids = 0;
    std::vector<std::string> errors;
    RecognitionEffects effects{[] { return std::chrono::system_clock::time_point(std::chrono::seconds(1740821400)); },
                               [this] { return "ID-" + std::to_string(++ids); },
                               [this](const std::string& message) { errors.push_back(message); }};
    VoiceRecognition engine() { return VoiceRecognition(store, notes, effects); }
};

Fingerprint printAt(double degrees) { return {direction(degrees), 20, "mic"}; }

TEST(VoiceRecognition, FingerprintedNotesLinkTheirNamesAndRecogniseOthers) {
    Fixture f;
    f.notes.names["a"] = {{2, " ann "}};
    auto engine = f.engine();
    EXPECT_EQ(engine.noteFingerprinted("a", {{1, printAt(90)}, {2, printAt(0)}}, true), VoiceChange::none());
    const auto a = f.store.voices("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->speakers.at(2).source, VoiceSource::typed);
    const std::string ann = *a->speakers.at(2).person;
    EXPECT_EQ(f.store.loadPeople().people.at(0).name, "ann");
    EXPECT_EQ(engine.marks("a"), (std::map<std::int64_t, VoiceSource>{{2, VoiceSource::typed}}));

    const VoiceChange change = engine.noteFingerprinted("b", {{1, printAt(5)}}, true);
    EXPECT_EQ(change.recognised, (std::vector<VoiceRef>{{"b", 1}}));
    EXPECT_EQ(f.notes.names["b"], (SpeakerNames::Map{{1, "ann"}}));
    EXPECT_EQ(engine.marks("b"), (std::map<std::int64_t, VoiceSource>{{1, VoiceSource::recognised}}));
    // Renamed by hand: the recognised mark no longer holds.
    f.notes.names["b"] = {{1, "Someone"}};
    EXPECT_TRUE(engine.marks("b").empty());

    // Unlabelled notes are stored but never named or suggested.
    engine.noteFingerprinted("c", {{1, printAt(5)}}, false);
    EXPECT_FALSE(f.store.voices("c")->labelled);
    EXPECT_FALSE(f.notes.names.contains("c"));
    EXPECT_TRUE(engine.suggestions("c").empty());

    // A second fingerprinting keeps rejections and the typed link.
    {
        auto session = engine.open();
        session.reject({"a", 1}, "X");
        session.finish();
    }
    engine.noteFingerprinted("a", {{1, printAt(90)}, {2, printAt(1)}}, true);
    EXPECT_EQ(f.store.voices("a")->speakers.at(1).rejected, (std::vector<std::string>{"X"}));
    EXPECT_EQ(f.store.voices("a")->speakers.at(2).person, ann);
    EXPECT_EQ(f.store.loadPeople().people.at(0).voices, (std::vector<VoiceRef>{{"a", 2}}));
    EXPECT_TRUE(f.errors.empty());
}

TEST(VoiceRecognition, RefingerprintedSpeakersKeepTheirNames) {
    Fixture f;
    f.notes.names["a"] = {{1, "Ann"}};
    auto engine = f.engine();
    engine.noteFingerprinted("a", {{1, printAt(0)}, {2, printAt(90)}}, true);
    // New numbering: speakers 2 and 3 are both near old speaker 1; 3 is nearer and takes the name.
    const auto names = engine.noteRefingerprinted("a", {{1, printAt(90)}, {2, printAt(10)}, {3, printAt(5)}});
    EXPECT_EQ(names, (std::map<std::int64_t, std::string>{{3, "Ann"}}));
    const auto voices = f.store.voices("a");
    EXPECT_EQ(voices->speakers.at(3).source, VoiceSource::typed);
    EXPECT_EQ(voices->speakers.at(2).source, std::nullopt);
    EXPECT_EQ(f.store.loadPeople().people.at(0).voices, (std::vector<VoiceRef>{{"a", 3}}));
    EXPECT_TRUE(engine.noteRefingerprinted("none", {{1, printAt(0)}}).empty());
    EXPECT_TRUE(f.store.voices("none")->labelled);
}

TEST(VoiceRecognition, DecisionsAndUndoStepByStep) {
    Fixture f;
    auto engine = f.engine();
    f.notes.names["a"] = {{1, "Ann"}};
    engine.noteFingerprinted("a", {{1, printAt(0)}}, true);
    const std::string ann = *f.store.voices("a")->speakers.at(1).person;

    // Recognised in b; confirming keeps the name and links the speaker.
    const VoiceChange recognised = engine.noteFingerprinted("b", {{1, printAt(5)}, {2, printAt(90)}}, true);
    ASSERT_EQ(recognised.recognised, (std::vector<VoiceRef>{{"b", 1}}));
    // Nothing else was recognised or withdrawn by it, so the change itself is empty.
    EXPECT_EQ(engine.confirm("b", 1), VoiceChange::none());
    EXPECT_EQ(f.store.voices("b")->speakers.at(1).source, VoiceSource::confirmed);
    EXPECT_EQ(f.store.loadPeople().people.at(0).voices, (std::vector<VoiceRef>{{"a", 1}, {"b", 1}}));
    EXPECT_EQ(engine.confirm("b", 2), VoiceChange::none());  // nothing recognised there

    // Recognised in c, then "not them": the name goes and Ann is rejected for that speaker.
    engine.noteFingerprinted("c", {{1, printAt(3)}}, true);
    EXPECT_EQ(f.notes.names["c"], (SpeakerNames::Map{{1, "Ann"}}));
    engine.notThem("c", 1);
    EXPECT_TRUE(f.notes.names["c"].empty());
    EXPECT_EQ(f.store.voices("c")->speakers.at(1).rejected, (std::vector<std::string>{ann}));
    EXPECT_TRUE(engine.matchNote("c").recognised.empty());  // never recognised as Ann again

    // A suggestion accepted: named in the note, confirmed, with the distance to Ann's profile.
    // About 60° from Ann's profile: within the suggestion threshold, outside the apply one.
    engine.noteFingerprinted("d", {{1, printAt(62)}}, true);
    EXPECT_FALSE(f.notes.names.contains("d"));
    const auto suggestion = engine.suggestions("d");
    ASSERT_EQ(suggestion.size(), 1u);
    EXPECT_EQ(suggestion.at(1).person.id, ann);
    engine.accept("d", 1, ann);
    EXPECT_EQ(f.notes.names["d"], (SpeakerNames::Map{{1, "Ann"}}));
    EXPECT_EQ(f.store.voices("d")->speakers.at(1).source, VoiceSource::confirmed);
    EXPECT_TRUE(f.store.voices("d")->speakers.at(1).distance.has_value());
    EXPECT_EQ(engine.accept("d", 1, ann), VoiceChange::none());  // already named
    EXPECT_EQ(engine.accept("d", 1, "nobody"), VoiceChange::none());

    // Undo of a batch: the recognitions that still stand are rejected; a second undo does nothing.
    const VoiceChange batch = engine.noteFingerprinted("e", {{1, printAt(2)}}, true);
    ASSERT_TRUE(batch.batch);
    EXPECT_EQ(f.notes.names["e"], (SpeakerNames::Map{{1, "Ann"}}));
    engine.undo(*batch.batch);
    EXPECT_TRUE(f.notes.names["e"].empty());
    const std::string afterUndo = testsupport::readFile(f.store.voiceFile("e"));
    engine.undo(*batch.batch);
    EXPECT_EQ(testsupport::readFile(f.store.voiceFile("e")), afterUndo);

    // Renaming a typed speaker to a new name: the old person is rejected there, the new one linked.
    f.notes.names["a"] = {{1, "Bea"}};
    const VoiceChange renamed = engine.nameChanged("a", 1, "Bea", true);
    const auto a1 = f.store.voices("a")->speakers.at(1);
    EXPECT_EQ(a1.source, VoiceSource::typed);
    EXPECT_NE(a1.person, ann);
    EXPECT_EQ(a1.rejected, (std::vector<std::string>{ann}));
    // Clearing with matching off: the attribution and links go, nobody is created.
    const auto peopleBefore = f.store.loadPeople().people.size();
    engine.nameChanged("a", 1, "", false);
    EXPECT_EQ(f.store.voices("a")->speakers.at(1).person, std::nullopt);
    EXPECT_LE(f.store.loadPeople().people.size(), peopleBefore);

    engine.speakersInvalidated("b", {1}, true);
    EXPECT_FALSE(f.store.voices("b")->speakers.contains(1));
    EXPECT_EQ(engine.nameChanged("b", 1, "X", true), VoiceChange::none());
    EXPECT_TRUE(f.errors.empty());
    (void)renamed;
}

}  // namespace
}  // namespace tarnwick
