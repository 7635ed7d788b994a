/*
 * Exercises the recognition service on a real note store and voice folder on disk. Fingerprints
 * come either from tones run through a fingerprinter or from a callback handed to `noteSaved` and
 * `noteEnhanced`, which lets a test delete the voice data, switch recognition off or cancel while
 * they are being computed. A name typed in one note makes a person, and later notes with the same
 * voice take that name, so the order in which notes are saved matters. Outcomes are read from the
 * returned values, the notes, the bytes of the voice folder and the log.
 */
#include "pipeline/voice-recognition-service.hpp"

#include <gtest/gtest.h>

#include "pipeline-fixtures.hpp"
#include "support/support.hpp"
#include "tarnwick/store/store.hpp"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using tarnwick::SpeakerNames;
using tarnwick::VoiceChange;
using tarnwick::VoiceRef;
using tarnwick::VoiceSource;

class VoiceServiceTest : public testing::VoiceServiceFixture {
protected:
    // Builds a further service over the fixture's voice folder and defaults, for tests that need
    // another store root or another fingerprinter. A null `with` means the fixture's own.
    std::unique_ptr<VoiceRecognitionService> make(const fs::path& storeRoot, VoiceFingerprinter* with = nullptr) {
        return std::make_unique<VoiceRecognitionService>(storeRoot, tarnwick::VoiceStore{voicesDir, std::nullopt}, defaults,
                                                         with ? *with : fingerprinter);
    }
    // A note with an audio file of tones on channel 0 (channel 1 silent).
    fs::path note(const std::string& id, const std::string& transcript, const std::vector<testing::Tone>& tones,
                  double seconds, const SpeakerNames::Map& speakers = {}) {
        // The tones are first written beside the store. The path handed back is the one inside it,
        // as the filed note's media is relative to the root.
        const fs::path audio = folder / (id + ".wav");
        testing::makeTones(audio, seconds, {tones, {}});
        const tarnwick::Note filed = testing::fileNote(root, id, transcript, audio, speakers);
        return root / *filed.media;
    }
    // Opens the store afresh, so it sees what is on disk. The note has to exist, as the result is
    // dereferenced unchecked.
    SpeakerNames::Map namesOf(const std::string& id) const { return tarnwick::Store(root).noteById(id)->speakers; }
    // The names are relative to the voice folder, such as notes/n1.json, and an absent file shows
    // up as a missing entry in the set.
    std::set<std::string> voiceFiles() const {
        std::set<std::string> names;
        for (const auto& [name, bytes] : testing::snapshot(voicesDir)) names.insert(name);
        return names;
    }
    void off() { switchOff(); }
};

// The block times agree with tones that change at 6 s, so speaker 1 owns the first six seconds and
// speaker 2 the rest.
const std::string twoSpeakers = "[0:00] [speaker 1] Hello.\n[0:06] [speaker 2] Hi.\n";

TEST_F(VoiceServiceTest, ASavedVoiceIsRecognisedInTheNextNoteAndCarriedThroughAnEnhance) {
    const fs::path first = note("2024-03-05-1030", twoSpeakers, {{0, 6, 440}, {6, 12, 1000}}, 12, {{1, "Ann"}});
    // The turns are listed by channel; the last argument ties each diarized id to the number
    // printed in the transcript.
    const VoiceChange saved = service->noteSaved("2024-03-05-1030", first, {{{"mic:0", 0, 6}, {"mic:1", 6, 12}}},
                                                 {{"mic:0", 1}, {"mic:1", 2}});
    // There is no earlier voice to match, and Ann's name was typed, so nothing counts as
    // recognised.
    EXPECT_TRUE(saved.recognised.empty());
    const auto voices = service->voices().voices("2024-03-05-1030");
    ASSERT_TRUE(voices);
    ASSERT_EQ(voices->speakers.size(), 2u);
    // The name came with the note, hence typed. Speaker 2 has no name, so the voice is kept but
    // belongs to no person, and Ann is the only one in the list of people.
    EXPECT_EQ(voices->speakers.at(1).source, VoiceSource::typed);
    EXPECT_FALSE(voices->speakers.at(2).person);
    ASSERT_EQ(service->voices().loadPeople().people.size(), 1u);
    EXPECT_EQ(service->voices().loadPeople().people[0].name, "Ann");

    // The same 440 Hz tone as Ann's and no names in the note, so the name can only come from her
    // voice.
    const fs::path second = note("2024-03-06-0900", "[0:00] [speaker 1] Again.\n", {{0, 8, 440}}, 8);
    const VoiceChange recognised = service->noteSaved("2024-03-06-0900", second, {{{"mic:0", 0, 8}}}, {{"mic:0", 1}});
    EXPECT_EQ(recognised.recognised, (std::vector<VoiceRef>{{"2024-03-06-0900", 1}}));
    // The recognised name is also written into the note itself, not just into the voice data.
    EXPECT_EQ(namesOf("2024-03-06-0900"), (SpeakerNames::Map{{1, "Ann"}}));
    EXPECT_TRUE(log.contains("note 2024-03-06-0900: 1 of 1 speakers fingerprinted, 1 recognised"));
    // The whole set is compared, so a leftover temporary file would fail here as well.
    EXPECT_EQ(voiceFiles(), (std::set<std::string>{"notes/2024-03-05-1030.json", "notes/2024-03-06-0900.json",
                                                   "people.json", "store.txt"}));
    // The folder records which store root it belongs to; a service on another root goes by this to
    // leave it alone.
    EXPECT_EQ(testsupport::readFile(voicesDir / "store.txt"), tarnwick::VoiceStore::ownerKey(root) + "\n");

    // The enhanced transcript numbers Ann's voice 2.
    const auto names = service->noteEnhanced("2024-03-06-0900", second, {{{"mic:5", 0, 8}}}, {{"mic:5", 2}});
    // The name follows the voice and not the number: Ann was speaker 1 of this note, mic:5 has her
    // tone and is tied to 2, so her name comes back under 2.
    EXPECT_EQ(names, (VoiceRecognitionService::Names{{2, "Ann"}}));
    EXPECT_TRUE(log.contains("note 2024-03-06-0900 enhanced: 1 of 1 speakers fingerprinted, 1 names carried"));
    EXPECT_TRUE(service->voices().voices("2024-03-06-0900")->speakers.contains(2));
}

TEST_F(VoiceServiceTest, SavingWritesNothingWhenItShouldNot) {
    const fs::path audio = note("n1", twoSpeakers, {{0, 6, 440}, {6, 12, 1000}}, 12, {{1, "Ann"}});
    const std::vector<std::vector<SpeakerTurn>> turns = {{{"mic:0", 0, 6}, {"mic:1", 6, 12}}};
    VoiceFingerprinter noModel(folder / "no-models");
    auto withoutModel = make(root, &noModel);
    struct Case {
        const char* name;
        std::function<VoiceChange()> save;
        std::string logged;
    };
    // The cases share one service and run in this order. The fourth switches recognition off and
    // nothing switches it on again, which the last one relies on.
    const std::vector<Case> cases = {
        {"no numbers", [&] { return service->noteSaved("n1", audio, turns, {}); }, ""},
        {"no voice model", [&] { return withoutModel->noteSaved("n1", audio, turns, {{"mic:0", 1}}); },
         "note n1 not fingerprinted: the model is not downloaded"},
        {"deleted while fingerprinting",
         [&] {
             // The callback runs in the middle of the save, after the service has decided to go
             // ahead. It deletes the voice data and still returns a usable fingerprint, so the
             // save has to look again before it writes; otherwise the data just deleted would come
             // back.
             return service->noteSaved("n1", {{"mic:0", 1}}, [&] {
                 service->deleteAll();
                 return VoiceFingerprinter::Fingerprints{{"mic:0", {std::vector<float>(256, 0.1f), 5, "mic"}}};
             });
         },
         "note n1 not fingerprinted: recognition was switched off or the voice data deleted meanwhile"},
        {"switched off while fingerprinting",
         [&] {
             // The same moment, but with the setting changed instead of the data deleted, so both
             // have to be looked at again after the callback.
             return service->noteSaved("n1", {{"mic:0", 1}}, [&] {
                 off();
                 return VoiceFingerprinter::Fingerprints{};
             });
         },
         "note n1 not fingerprinted: recognition was switched off or the voice data deleted meanwhile"},
        {"recognition off", [&] { return service->noteSaved("n1", audio, turns, {{"mic:0", 1}}); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.save(), VoiceChange::none());
        // Not even an empty folder may be left behind.
        EXPECT_FALSE(fs::exists(voicesDir));
        // An empty `logged` only means that the log is not checked for that case.
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
    // The one deleteAll in the cases leaves the count at 1.
    EXPECT_EQ(service->generation(), 1);
}

TEST_F(VoiceServiceTest, OnlySpeakersWithANumberReachTheVoiceData) {
    // No tones are needed, as the fingerprints below are handed in ready made.
    note("n1", twoSpeakers, {}, 1);
    const tarnwick::Fingerprint print{std::vector<float>(256, 0.1f), 5, "mic"};
    // Both ids come with the same fingerprint, but only mic:0 is tied to a number. mic:1 has no
    // speaker in the transcript to belong to and must be dropped.
    service->noteSaved("n1", {{"mic:0", 2}}, [&] { return VoiceFingerprinter::Fingerprints{{"mic:0", print}, {"mic:1", print}}; });
    const auto voices = service->voices().voices("n1");
    ASSERT_TRUE(voices);
    EXPECT_EQ(voices->speakers.size(), 1u);
    EXPECT_TRUE(voices->speakers.contains(2));
}

// `noteEnhanced` answers nullopt when the enhance was cancelled and an empty Names when it ran but
// has no name to give. The steps below build on each other: `fingerprinted` is called again
// wherever the step before emptied or removed the voice data.
TEST_F(VoiceServiceTest, Enhancing) {
    note("n1", twoSpeakers, {}, 1, {{1, "Ann"}});
    const tarnwick::Fingerprint print{std::vector<float>(256, 0.1f), 5, "mic"};
    const auto fingerprinted = [&] {
        service->noteSaved("n1", {{"mic:0", 1}}, [&] { return VoiceFingerprinter::Fingerprints{{"mic:0", print}}; });
        // A fatal assertion in a lambda leaves only the lambda, so the test itself would go on
        // after a failure here.
        ASSERT_TRUE(service->voices().voices("n1"));
    };
    // Kept in a named Compute because `noteEnhanced` takes a pointer to it; a null pointer is
    // passed further down, where there are no numbers to fingerprint.
    const VoiceRecognitionService::Compute compute = [&] { return VoiceFingerprinter::Fingerprints{{"sys:3", print}}; };

    fingerprinted();
    platform::CancellationSource cancelled;
    cancelled.cancel();
    // Cancelled before the call even starts.
    EXPECT_EQ(service->noteEnhanced("n1", {{"sys:3", 1}}, &compute, cancelled.token()), std::nullopt);

    platform::CancellationSource during;
    // Cancels during the computation and still returns fingerprints, so the token has to be
    // checked once more between computing and writing.
    const VoiceRecognitionService::Compute cancelling = [&] {
        during.cancel();
        return compute();
    };
    const auto before = testing::snapshot(voicesDir);
    EXPECT_EQ(service->noteEnhanced("n1", {{"sys:3", 1}}, &cancelling, during.token()), std::nullopt);
    // Compared byte for byte: a cancelled enhance leaves the old transcript's voices in place.
    EXPECT_EQ(testing::snapshot(voicesDir), before);
    EXPECT_TRUE(log.contains("note n1: enhance cancelled, voice data left alone"));

    // No numbers: the engine still replaces the voices, with none.
    EXPECT_EQ(service->noteEnhanced("n1", {}, nullptr), VoiceRecognitionService::Names{});
    // The voice file itself stays, now without speakers. That differs from having no file, which
    // is what the later steps end with.
    EXPECT_TRUE(service->voices().voices("n1")->speakers.empty());

    fingerprinted();
    // As in the save above, the fingerprints arrive after the data was deleted, and writing them
    // would bring the folder back.
    const VoiceRecognitionService::Compute deleting = [&] {
        service->deleteAll();
        return compute();
    };
    EXPECT_EQ(service->noteEnhanced("n1", {{"sys:3", 1}}, &deleting), VoiceRecognitionService::Names{});
    EXPECT_TRUE(log.contains("note n1: voice data deleted during enhance, nothing written"));
    EXPECT_FALSE(fs::exists(voicesDir));

    // This has to come before `off`, since nothing is saved while recognition is off and there
    // would be no file to drop.
    fingerprinted();
    off();
    EXPECT_EQ(service->noteEnhanced("n1", {{"sys:3", 1}}, &compute), VoiceRecognitionService::Names{});
    // Even with recognition off the enhance is not ignored: the old voice file goes, though no new
    // one is made.
    EXPECT_FALSE(service->voices().voices("n1"));
    EXPECT_TRUE(log.contains("note n1 enhanced while recognition is off: its voice data is dropped"));
    // Without a voice file nothing changes.
    EXPECT_EQ(service->noteEnhanced("n1", {{"sys:3", 1}}, &compute), VoiceRecognitionService::Names{});
}

TEST_F(VoiceServiceTest, RewritesDeletionsAndMoves) {
    note("n1", twoSpeakers, {}, 1, {{1, "Ann"}});
    note("n2", twoSpeakers, {}, 1);
    const auto save = [&](const std::string& id) { saveFixedVoice(id); };
    save("n1");
    EXPECT_EQ(service->noteRewritten("n2"), VoiceChange::none());  // no voice file
    save("n2");
    // Both notes get the same fixed voice, so n2 takes over the name typed in n1.
    EXPECT_EQ(namesOf("n2"), (SpeakerNames::Map{{1, "Ann"}}));

    service->noteRewriteFailed("n2");
    EXPECT_FALSE(service->voices().voices("n2"));
    EXPECT_TRUE(log.contains("note n2: the enhanced transcript was not written, its voice data is dropped"));

    // Only the voice data moves. No note n9 was filed, and the call gets by without one.
    service->noteMoved("n1", "n9");
    EXPECT_FALSE(service->voices().voices("n1"));
    EXPECT_TRUE(service->voices().voices("n9"));
    service->noteDeleted("n9");
    EXPECT_FALSE(service->voices().voices("n9"));
}

TEST_F(VoiceServiceTest, SweepNeverWipesOnAnEmptyOrMissingStore) {
    const tarnwick::Fingerprint print{std::vector<float>(256, 0.1f), 5, "mic"};
    tarnwick::NoteVoices voices;
    // Built by hand and saved through a store of its own, so that voice files exist before there
    // is any note.
    voices.speakers[1].embedding = print.embedding;
    voices.speakers[1].seconds = 5;
    voices.speakers[1].channel = "mic";
    // Opened with the key of the service's own root, so the files are not those of another store.
    const tarnwick::VoiceStore store{voicesDir, tarnwick::VoiceStore::ownerKey(root)};
    for (const char* id : {"gone", "kept", "broken"}) store.save(voices, id);

    // With no note folder, and then with an empty one, all three voice files look like leftovers.
    // Such a store may just as well be unmounted or not yet filled, so both sweeps stop and all
    // three files stay.
    service->sweep();
    EXPECT_TRUE(log.contains("sweep skipped: the note folder is not there"));
    fs::create_directories(root / "notes");
    service->sweep();
    EXPECT_TRUE(log.contains("sweep skipped: the store has no notes but voice files exist"));
    EXPECT_EQ(store.noteIDs().size(), 3u);

    note("kept", twoSpeakers, {}, 1);
    fs::create_directories(root / "notes" / "broken");
    // The front matter cannot be parsed, so this note is there but unreadable. That must not count
    // as deleted.
    testsupport::writeFile(root / "notes" / "broken" / "broken.md", "---\nid: [\n---\n");
    service->sweep();
    // Only "gone" has no note folder at all, so only its voice file is removed.
    EXPECT_EQ(store.noteIDs(), (std::vector<std::string>{"broken", "kept"}));
}

TEST_F(VoiceServiceTest, SpeakerEditsAndPeople) {
    note("n1", twoSpeakers, {}, 1, {{1, "Ann"}});
    // n1 names Ann; n2 gets her recognised.
    saveFixedVoice("n1");
    note("n2", twoSpeakers, {}, 1);
    const VoiceChange recognised = saveFixedVoice("n2");
    ASSERT_EQ(recognised.recognised.size(), 1u);
    // People are addressed by id, not by name; the calls below need it.
    const std::string ann = service->voices().loadPeople().people.at(0).id;

    const VoicePeople people = service->people();
    // Only n2 is listed: in n1 the name was typed, not recognised.
    EXPECT_EQ(people.recognised, (std::map<std::string, std::vector<VoiceRef>>{{ann, {{"n2", 1}}}}));
    ASSERT_EQ(people.summaries.size(), 1u);
    const VoiceDisplay display = service->display("n2");
    EXPECT_EQ(display.marks, (std::map<std::int64_t, VoiceSource>{{1, VoiceSource::recognised}}));

    // Renaming: the same name changes nothing; a note without voice data gets the name alone.
    EXPECT_EQ(service->renameSpeaker("n1", 1, " Ann "), std::nullopt);
    note("n3", twoSpeakers, {}, 1);
    EXPECT_EQ(service->renameSpeaker("n3", 2, "Bob"), (SpeakerRenamed{{{2, "Bob"}}, VoiceChange::none()}));
    // A name of nothing but blanks clears the speaker's name, in the result and in the note on
    // disk.
    const auto cleared = service->renameSpeaker("n1", 1, "  ");
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->speakers.empty());
    EXPECT_TRUE(namesOf("n1").empty());
    // A note that does not exist gives nullopt as well, so the caller cannot tell it from an
    // unchanged name.
    EXPECT_EQ(service->renameSpeaker("absent", 1, "Ann"), std::nullopt);

    // blockMoved: nothing without speakers or without a voice file; else the voices go.
    service->blockMoved("n3", {1});
    service->blockMoved("n2", {});
    EXPECT_TRUE(service->voices().voices("n2")->speakers.contains(1));
    service->blockMoved("n2", {1});
    EXPECT_FALSE(service->voices().voices("n2")->speakers.contains(1));

    // With recognition off the reads are empty and the edits do nothing; a rename still
    // reaches the note.
    off();
    // Taken after `off`, so the comparison below covers just the calls made while recognition is
    // off.
    const auto before = testing::snapshot(voicesDir);
    EXPECT_EQ(service->people(), VoicePeople{});
    EXPECT_EQ(service->display("n2"), VoiceDisplay{});
    EXPECT_TRUE(service->unknownVoices().empty());
    EXPECT_EQ(service->confirm("n2", 1), VoiceChange::none());
    EXPECT_EQ(service->notThem("n2", 1), VoiceChange::none());
    EXPECT_EQ(service->accept("n2", 1, ann), VoiceChange::none());
    service->undo(recognised.batch.value());
    EXPECT_EQ(service->renamePerson(ann, "Anna"), 0);
    service->deletePerson(ann, true);
    EXPECT_EQ(testing::snapshot(voicesDir), before);
    ASSERT_TRUE(service->renameSpeaker("n3", 1, "Cy"));
    // The rename touches one number only: Bob, given to speaker 2 earlier, is still there.
    EXPECT_EQ(namesOf("n3"), (SpeakerNames::Map{{1, "Cy"}, {2, "Bob"}}));
}

TEST_F(VoiceServiceTest, VoiceClips) {
    const fs::path audio = note("n1", "[0:00] [speaker 1] One.\n[0:05] [speaker 2] Two.\n[0:20] [speaker 1] Three.\n", {}, 1);
    // Speaker 1's first block runs from 0:00 to the next block at 0:05. The times come from the
    // transcript alone, as the audio file is only one second long.
    EXPECT_EQ(service->clip({"n1", 1}), (VoiceClip{audio, 0, 5}));
    // Speaker 2's block lasts until 0:20, but the clip stops short of that: a long block is cut.
    EXPECT_EQ(service->clip({"n1", 2}), (VoiceClip{audio, 5, 8}));
    // A number that no block carries gives no clip, and neither does an unknown note.
    EXPECT_EQ(service->clip({"n1", 3}), std::nullopt);
    EXPECT_EQ(service->clip({"absent", 1}), std::nullopt);

    // Paths that leave the store are refused.
    for (const std::string& media : {audio.string(), std::string("../outside.wav"), std::string("")}) {
        SCOPED_TRACE(media);
        tarnwick::Note changed = *tarnwick::Store(root).noteById("n1");
        changed.media = media;
        testsupport::writeFile(folder / "outside.wav", "x");
        // Written straight over the note's file, so the media value reaches the service exactly as
        // given.
        testsupport::writeFile(tarnwick::Store(root).notesDir() / "n1" / "n1.md", changed.toMarkdown());
        EXPECT_EQ(service->clip({"n1", 1}), std::nullopt);
    }
}

// A second store root in the same process finds the voice folder claimed and leaves it
// byte for byte as it was, whatever it is asked.
TEST_F(VoiceServiceTest, AnotherStoreRootLeavesTheVoiceFolderAlone) {
    note("n1", twoSpeakers, {}, 1, {{1, "Ann"}});
    saveFixedVoice("n1");
    note("n2", twoSpeakers, {}, 1);
    const VoiceChange recognised = saveFixedVoice("n2");
    const tarnwick::Fingerprint print{std::vector<float>(256, 0.1f), 5, "mic"};
    const std::string ann = service->voices().loadPeople().people.at(0).id;

    // The other store has notes of the same ids.
    const fs::path other = folder / "other";
    // The same ids and the same name in the other store, so the calls below find a note to work on
    // and are not stopped merely because one is missing.
    testing::fileNote(other, "n1", twoSpeakers, std::nullopt, {{1, "Ann"}});
    testing::fileNote(other, "n2", twoSpeakers, std::nullopt, {{1, "Ann"}});
    auto second = make(other);
    // Taken once all the setup is done; the comparisons in the loop are all against this state.
    const auto before = testing::snapshot(voicesDir);
    const auto print0 = [&] { return VoiceFingerprinter::Fingerprints{{"mic:0", print}}; };
    const VoiceRecognitionService::Compute compute = print0;
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"noteSaved", [&] { second->noteSaved("n1", {{"mic:0", 1}}, print0); }},
        {"noteEnhanced", [&] { second->noteEnhanced("n1", {{"mic:0", 1}}, &compute); }},
        {"noteRewritten", [&] { second->noteRewritten("n2"); }},
        {"noteRewriteFailed", [&] { second->noteRewriteFailed("n2"); }},
        {"noteDeleted", [&] { second->noteDeleted("n2"); }},
        {"noteMoved", [&] { second->noteMoved("n1", "n7"); }},
        {"recognitionTurnedOn", [&] { second->recognitionTurnedOn(); }},
        {"sweep", [&] { second->sweep(); }},
        {"renameSpeaker", [&] { second->renameSpeaker("n1", 1, "Zoe"); }},
        {"confirm", [&] { second->confirm("n2", 1); }},
        {"notThem", [&] { second->notThem("n2", 1); }},
        {"accept", [&] { second->accept("n2", 1, ann); }},
        {"blockMoved", [&] { second->blockMoved("n2", {1}); }},
        {"undo", [&] { second->undo(recognised.batch.value()); }},
        {"people", [&] { second->people(); }},
        {"unknownVoices", [&] { EXPECT_TRUE(second->unknownVoices().empty()); }},
        {"clip", [&] { second->clip({"n1", 1}); }},
        {"renamePerson", [&] { second->renamePerson(ann, "Anna"); }},
        {"deletePerson", [&] { second->deletePerson(ann, true); }},
        {"display", [&] { second->display("n2"); }},
        {"runScan", [&] { second->runScan([](const VoiceScanProgress&) {}, {}); }},
        {"deleteAll", [&] { second->deleteAll(); }},
    };
    // The folder is compared after every call and not once at the end, so a failure names the
    // operation that touched it.
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        operation();
        EXPECT_EQ(testing::snapshot(voicesDir), before);
    }
    EXPECT_FALSE(second->ownsVoices());
    // Being asked by the other service has not cost the first one its claim.
    EXPECT_TRUE(service->ownsVoices());
    EXPECT_TRUE(log.contains("voice data belongs to another note store (" + tarnwick::VoiceStore::ownerKey(root) +
                             "): left alone"));
    // The one change the other store's rename makes is to its own note.
    EXPECT_EQ(tarnwick::Store(other).noteById("n1")->speakers, (SpeakerNames::Map{{1, "Zoe"}}));
    // Both stores have a note n1, and the owner's keeps its name.
    EXPECT_EQ(namesOf("n1"), (SpeakerNames::Map{{1, "Ann"}}));

    // Deleting all voice data: the owner's service may, and so may any when no owner is recorded.
    service->deleteAll();
    EXPECT_FALSE(fs::exists(voicesDir));
    // Made again by hand with no store.txt in it, so no root is recorded as the owner.
    fs::create_directories(voicesDir);
    testsupport::writeFile(voicesDir / "people.json", "{}");
    second->deleteAll();
    EXPECT_FALSE(fs::exists(voicesDir));
}

TEST(VoiceRecognitionServiceRegistry, OneServicePerStandardisedRoot) {
    testsupport::TemporaryFolder folder;
    auto& a = VoiceRecognitionService::shared(folder / "quill");
    // The dot segment is resolved before the lookup, so both spellings reach the same object.
    // Comparing addresses proves it: two services on one root would each keep their own state.
    auto& b = VoiceRecognitionService::shared(folder / "." / "quill");
    auto& c = VoiceRecognitionService::shared(folder / "other");
    EXPECT_EQ(&a, &b);
    EXPECT_NE(&a, &c);
    // The root is kept in its cleaned form.
    EXPECT_EQ(a.storeRoot(), folder / "quill");
}

}  // namespace
}  // namespace pipeline
