// One scenario over a voice folder, step by step: after each step the voice files on
// disk and the names in the notes are what the step should leave.

#include <cmath>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/voices/voice-recognition.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Keeps the notes' names in a public map, so a test can play the user by editing it directly and
// then read back what the engine wrote through setSpeakers.
class MemoryNoteNames : public NoteNames {
public:
    // Looks up with find rather than operator[], so asking about an unknown note gives an empty
    // map without adding an entry for it.
    SpeakerNames::Map speakers(const std::string& noteID) override {
        auto it = names.find(noteID);
        return it == names.end() ? SpeakerNames::Map{} : it->second;
    }
    void setSpeakers(const std::string& noteID, const SpeakerNames::Map& speakers) override { names[noteID] = speakers; }
    std::map<std::string, SpeakerNames::Map> names;
};

// A unit vector in the plane of the first two components, with the rest zero, so the angle between
// two voices is the difference of their degrees: 0 and 4 nearly coincide, 0 and 90 are
// perpendicular.
std::vector<float> direction(double degrees) {
    std::vector<float> v(256, 0.0f);
    v[0] = static_cast<float>(std::cos(degrees * M_PI / 180));
    v[1] = static_cast<float>(std::sin(degrees * M_PI / 180));
    return v;
}

// The store's path is built from folder, so folder must be declared first. The effects capture
// this, so a fixture has to stay where it was constructed while an engine uses it.
struct Fixture {
    testsupport::TemporaryFolder folder;
    VoiceStore store{folder / "voices", "~/quill"};
    MemoryNoteNames notes;
    int ids = 0;
    std::vector<std::string> errors;
    // A fixed clock and counted ids (ID-1, ID-2) make each run repeatable. Reported errors are
    // collected so that a test can require that there were none.
    RecognitionEffects effects{[] { return std::chrono::system_clock::time_point(std::chrono::seconds(1740821400)); },
                               [this] { return "ID-" + std::to_string(++ids); },
                               [this](const std::string& message) { errors.push_back(message); }};
    VoiceRecognition engine() { return VoiceRecognition(store, notes, effects); }
};

Fingerprint printAt(double degrees) { return {direction(degrees), 20, "mic"}; }

// The attribution of every speaker on disk, "note#speaker=source:personName", and the
// names the notes show.
std::string voicesOnDisk(Fixture& f) {
    // Operator[] on this map gives an empty name for an id that loadPeople does not list, so a
    // link to a person who is gone prints as "typed:" with nothing after it.
    std::map<std::string, std::string> names;
    for (const Person& p : f.store.loadPeople().people) names[p.id] = p.name;
    std::string out;
    for (const auto& [note, voices] : f.store.allVoices()) {
        for (const auto& [number, voice] : voices.speakers) {
            out += note + "#" + std::to_string(number) + "=";
            // Without a source nothing follows the equals sign, as in "n1#2= ". A source without a
            // person prints "?", so a half-written attribution cannot pass for a whole one.
            if (voice.source) out += std::string(voiceSourceText(*voice.source)) + ":" + (voice.person ? names[*voice.person] : "?");
            for (const auto& r : voice.rejected) out += " !" + names[r];
            out += " ";
        }
    }
    return out;
}

// A note whose map is empty prints nothing, so a note that lost its last name looks the same here
// as one that never had any.
std::string noteNames(Fixture& f) {
    std::string out;
    for (const auto& [note, map] : f.notes.names) {
        for (const auto& [number, name] : map) out += note + "#" + std::to_string(number) + "=" + name + " ";
    }
    return out;
}

TEST(VoiceScenario, FromFingerprintsToSweep) {
    Fixture f;
    auto engine = f.engine();
    std::string batch;
    // Both strings describe the whole state after run, not just what the step changed, so an
    // unwanted effect on another note fails the comparison too.
    struct Step {
        const char* name;
        std::function<void()> run;
        std::string voices;
        std::string names;
    };
    // The steps build on each other and cannot be reordered. The whole list is built before the
    // first one runs, so the lambdas capture by reference and look up person ids only when called.
    const std::vector<Step> steps{
        {"fingerprint a note the user named",
         [&] {
             // The name has to be in the note before the fingerprints arrive: that is what turns
             // speaker 1 into a typed link, while the unnamed speaker 2 gets no attribution.
             f.notes.names["n1"] = {{1, "Ann"}};
             engine.noteFingerprinted("n1", {{1, printAt(0)}, {2, printAt(90)}}, true);
         },
         "n1#1=typed:Ann n1#2= ", "n1#1=Ann "},
        {"fingerprint a second note: Ann is recognised",
         [&] { batch = *engine.noteFingerprinted("n2", {{1, printAt(4)}, {2, printAt(88)}}, true).batch; },
         "n1#1=typed:Ann n1#2= n2#1=recognised:Ann n2#2= ", "n1#1=Ann n2#1=Ann "},
        {"name the other speaker Bo",
         [&] {
             // The note is changed first and the engine told afterwards. Bo's voice is then known
             // at 90 degrees, so the one at 88 in n2 is recognised and the engine writes that name
             // itself.
             f.notes.names["n1"][2] = "Bo";
             engine.nameChanged("n1", 2, "Bo", true);
         },
         "n1#1=typed:Ann n1#2=typed:Bo n2#1=recognised:Ann n2#2=recognised:Bo ", "n1#1=Ann n1#2=Bo n2#1=Ann n2#2=Bo "},
        {"rename Bo to ann: a merge into Ann",
         [&] {
             // Bo's id was generated during the previous step, so it is found by name. The new
             // name differs from Ann's only in case, which makes it the same person, and her
             // spelling is kept.
             std::string bo;
             for (const Person& p : f.store.loadPeople().people) {
                 if (p.name == "Bo") bo = p.id;
             }
             EXPECT_EQ(engine.renamePerson(bo, "ann"), 2);  // both notes showed Bo
         },
         "n1#1=typed:Ann n1#2=typed:Ann n2#1=recognised:Ann n2#2=recognised:Ann ", "n1#1=Ann n1#2=Ann n2#1=Ann n2#2=Ann "},
        // Linking n2#1 moves Ann's profile away from n2#2's voice (0.46): that recognition is withdrawn.
        {"confirm the recognised speaker", [&] { engine.confirm("n2", 1); },
         "n1#1=typed:Ann n1#2=typed:Ann n2#1=confirmed:Ann n2#2= ", "n1#1=Ann n1#2=Ann n2#1=Ann "},
        {"not them to the suggestion", [&] { engine.notThem("n2", 2); },
         "n1#1=typed:Ann n1#2=typed:Ann n2#1=confirmed:Ann n2#2= !Ann ", "n1#1=Ann n1#2=Ann n2#1=Ann "},
        {"accept Ann after all",
         [&] {
             // After the merge Ann is the only person left, so the first entry is hers. Accepting
             // her also clears the rejection that the step before recorded.
             const std::string ann = f.store.loadPeople().people.at(0).id;
             engine.accept("n2", 2, ann);
         },
         "n1#1=typed:Ann n1#2=typed:Ann n2#1=confirmed:Ann n2#2=confirmed:Ann ", "n1#1=Ann n1#2=Ann n2#1=Ann n2#2=Ann "},
        {"a third note recognised, then its batch undone",
         [&] {
             batch = *engine.noteFingerprinted("n3", {{1, printAt(2)}}, true).batch;
             // Checked before the undo, because the strings compared after the step could not show
             // that the name was ever there.
             EXPECT_EQ(f.notes.names["n3"], (SpeakerNames::Map{{1, "Ann"}}));
             engine.undo(batch);
         },
         "n1#1=typed:Ann n1#2=typed:Ann n2#1=confirmed:Ann n2#2=confirmed:Ann n3#1= !Ann ",
         "n1#1=Ann n1#2=Ann n2#1=Ann n2#2=Ann "},
        {"move a note to a new id",
         [&] {
             // The engine carries over the voices, rejection included; the names belong to the
             // note, so the test moves them itself. The next two steps likewise leave n2's names
             // in the map, since only voices are removed.
             engine.noteMoved("n3", "n4");
             f.notes.names["n4"] = f.notes.names["n3"];
             f.notes.names.erase("n3");
         },
         "n1#1=typed:Ann n1#2=typed:Ann n2#1=confirmed:Ann n2#2=confirmed:Ann n4#1= !Ann ",
         "n1#1=Ann n1#2=Ann n2#1=Ann n2#2=Ann "},
        {"delete a note", [&] { engine.noteDeleted("n2", true); },
         "n1#1=typed:Ann n1#2=typed:Ann n4#1= !Ann ", "n1#1=Ann n1#2=Ann n2#1=Ann n2#2=Ann "},
        {"sweep notes that no longer exist", [&] { engine.sweep({"n1"}, true); }, "n1#1=typed:Ann n1#2=typed:Ann ",
         "n1#1=Ann n1#2=Ann n2#1=Ann n2#2=Ann "},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        EXPECT_EQ(voicesOnDisk(f), step.voices);
        EXPECT_EQ(noteNames(f), step.names);
    }
    // The activity log of the moved note names its new id; the deleted notes' entries are gone.
    for (const VoiceActivity& entry : f.store.loadPeople().activity) {
        EXPECT_TRUE(entry.note == "n1") << entry.note;
    }
    // Two speakers of n1 are linked to Ann, yet the note is listed once, and the deleted n2 no
    // longer counts.
    const auto summaries = engine.summaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].named, (std::vector<std::string>{"n1"}));
    EXPECT_TRUE(f.errors.empty());
}

TEST(VoiceScenario, UnknownVoicesAndDeletingAPerson) {
    Fixture f;
    auto engine = f.engine();
    engine.noteFingerprinted("n1", {{1, printAt(0)}, {2, printAt(90)}}, true);
    engine.noteFingerprinted("n2", {{1, printAt(3)}}, true);
    engine.noteFingerprinted("n3", {{1, printAt(2)}}, false);  // not labelled: left out
    // The voices at 0 and 3 degrees form one group and the one at 90 stands alone, which makes
    // two.
    const auto unknown = engine.unknownVoices();
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_EQ(unknown[0].members, (std::vector<VoiceRef>{{"n1", 1}, {"n2", 1}}));

    f.notes.names["n1"] = {{1, "Cy"}};
    engine.nameChanged("n1", 1, "Cy", true);
    EXPECT_EQ(f.notes.names["n2"], (SpeakerNames::Map{{1, "Cy"}}));  // recognised
    const std::string cy = f.store.loadPeople().people.at(0).id;
    engine.deletePerson(cy, true);
    EXPECT_TRUE(f.notes.names["n2"].empty());                       // the recognised name goes
    EXPECT_EQ(f.notes.names["n1"], (SpeakerNames::Map{{1, "Cy"}}));  // the typed one stays
    EXPECT_TRUE(f.store.loadPeople().people.empty());
    EXPECT_TRUE(f.store.loadPeople().activity.empty());
    EXPECT_EQ(f.store.voices("n1")->speakers.at(1).person, std::nullopt);
    // Nobody is left to recognise, so the name still typed in n1 leads to no change.
    EXPECT_EQ(engine.rematchAll(), VoiceChange::none());
    engine.deleteAll();
    EXPECT_FALSE(fs::exists(f.folder / "voices"));
}

}  // namespace
}  // namespace tarnwick
