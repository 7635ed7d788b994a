// The people model put in a pose through its own calls: every field of a pose is what the
// model then holds, a pose the calls cannot reach is refused, and what the model asks of its
// service afterwards changes neither the model's people nor the user's switch.

#include "quillbay/harness/posed-people.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "support/environment.hpp"
#include "support/support.hpp"
#include "tarnwick/voices/voice-store.hpp"

namespace quillbay::harness {
namespace {

namespace fs = std::filesystem;

// The lead is also the sole member, while the notes listed may be more than the lead's own.
tarnwick::UnknownVoice ppVoice(const std::string& note, std::int64_t speaker, std::vector<std::string> notes) {
    tarnwick::UnknownVoice voice;
    voice.lead = {note, speaker};
    voice.members = {voice.lead};
    voice.notes = std::move(notes);
    voice.seconds = 40;
    return voice;
}

// The base that the cases below vary. It is switched on, with nothing scanning, playing, open or
// asked, so each case shows just what it adds.
PeoplePose ppPeople() {
    PeoplePose pose;
    pose.enabled = true;
    pose.summaries = {tarnwick::PersonSummary{{"p1", "Robin", "", {}}, {"n1"}, {"n2"}},
                      tarnwick::PersonSummary{{"p2", "Kit", "", {}}, {}, {}}};
    // Agrees with Robin's summary above, which lists n2; the speaker there is number 3.
    pose.recognisedSpeakers = {{"p1", {{"n2", 3}}}};
    pose.unknownVoices = {ppVoice("n1", 2, {"n1", "n2"}), ppVoice("n4", 1, {"n4"})};
    return pose;
}

// Counted in a temporary directory of the test's own: other tests make posed voices' folders
// in the shared one meanwhile.
std::size_t ppClipFolders() {
    // Only names with the posed voice prefix count, so other entries in the directory do not
    // disturb the comparison.
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        if (entry.path().filename().string().rfind("quillbay-posed-voice-", 0) == 0) ++count;
    return count;
}

TEST(PosedPeople, EveryFieldOfThePoseIsWhatTheModelHolds) {
    struct Case {
        const char* what;
        PeoplePose pose;
    };
    std::vector<Case> cases{{"nothing", {}}, {"people", ppPeople()}};
    // Switched off, the pose keeps its people and voices: the model must still hold them.
    PeoplePose off = ppPeople();
    off.enabled = false;
    off.question = PeopleModel::Question::enable();
    cases.push_back({"off, asking", off});
    PeoplePose scanning = ppPeople();
    // The pending count and the scan's total are both 47, with 12 done and n2 in hand.
    scanning.pendingScanCount = 47;
    scanning.scan = pipeline::VoiceScanProgress{12, 47, "n2"};
    cases.push_back({"scanning", scanning});
    PeoplePose playing = ppPeople();
    // An id is made from the lead's note and speaker, so the second voice is n4#1. Taking it from
    // the list guarantees that the pose names a listed voice.
    playing.playingVoiceID = playing.unknownVoices[1].id();
    playing.showsAllUnknownVoices = true;
    cases.push_back({"playing", playing});
    PeoplePose open = ppPeople();
    open.openPersonID = "p1";
    open.question = PeopleModel::Question::deletePerson();
    cases.push_back({"a person open", open});
    testsupport::TemporaryFolder temporary;
    // temp_directory_path reads TMPDIR, so this must be set before the first count and before a
    // model is posed. It is declared after the folder and therefore ends before the folder does.
    testsupport::ScopedEnvironmentVariable inTemporary("TMPDIR", temporary.path().string());
    const std::size_t folders = ppClipFolders();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto model = peopleInPose(c.pose);
        const PeoplePose& p = c.pose;
        EXPECT_TRUE(model->loaded());
        EXPECT_EQ(model->enabled(), p.enabled);
        EXPECT_EQ(model->summaries(), p.summaries);
        EXPECT_EQ(model->recognisedSpeakers(), p.recognisedSpeakers);
        EXPECT_EQ(model->scan(), p.scan);
        // A pose has no field for the states checked by fixed values here, such as stopping, so
        // they must be at rest in every case, the scanning one included.
        EXPECT_FALSE(model->stopping());
        EXPECT_FALSE(model->serviceScanning());
        EXPECT_EQ(model->pendingScanCount(), p.pendingScanCount);
        EXPECT_EQ(model->openPersonID(), p.openPersonID);
        EXPECT_EQ(model->question(), p.question);
        EXPECT_EQ(model->unknownVoices(), p.unknownVoices);
        EXPECT_EQ(model->showsAllUnknownVoices(), p.showsAllUnknownVoices);
        EXPECT_EQ(model->playingVoiceID(), p.playingVoiceID);
        EXPECT_EQ(model->noAudioVoiceID(), std::nullopt);
        EXPECT_TRUE(model->namingVoiceIDs().empty());
    }
    // Counted after each model has gone out of scope, so a folder may live as long as its model
    // but no longer.
    EXPECT_EQ(ppClipFolders(), folders) << "a played clip's folder is left behind";
}

TEST(PosedPeople, APoseTheCallsCannotReachIsRefused) {
    // Each refused pose changes the valid base in one respect besides the switch, so the refusal
    // can be traced to that field.
    PeoplePose scanWhileOff = ppPeople();
    scanWhileOff.enabled = false;
    scanWhileOff.scan = pipeline::VoiceScanProgress{1, 2, std::nullopt};
    PeoplePose pendingWhileOff = ppPeople();
    pendingWhileOff.enabled = false;
    pendingWhileOff.pendingScanCount = 3;
    PeoplePose unlisted = ppPeople();
    // Has the form of a voice id, but the base lists only n1#2 and n4#1.
    unlisted.playingVoiceID = "n9#1";
    PeoplePose nobodyOpen = ppPeople();
    nobodyOpen.openPersonID = "p9";
    for (const auto& [what, pose] : {std::pair{"a scan while off", scanWhileOff}, std::pair{"recordings to scan while off", pendingWhileOff},
                                     std::pair{"a voice not listed playing", unlisted}}) {
        SCOPED_TRACE(what);
        EXPECT_THROW(peopleInPose(pose), std::logic_error);
    }
    // An open person who is not listed is kept as set: the model drops one only on a reading.
    EXPECT_EQ(peopleInPose(nobodyOpen)->openPersonID(), "p9");
}

TEST(PosedPeople, WhatTheModelAsksAfterwardsChangesNeitherItsPeopleNorTheUsersSwitch) {
    const auto standard = platform::UserDefaults::standard();
    const bool before = tarnwick::VoiceSettings::isEnabled(*standard);
    PeoplePose pose = ppPeople();
    // The pose takes the opposite of the user's switch, so the model cannot simply be reading the
    // standard defaults.
    pose.enabled = !before;
    // A pose that is off may have neither pending recordings nor a scan. If the user's switch is
    // on, the pose is off with 0 and no scan; otherwise it is on with 2 pending and 1 of 2 done.
    pose.pendingScanCount = pose.enabled ? 2 : 0;
    pose.scan = pose.enabled ? std::optional(pipeline::VoiceScanProgress{1, 2, "n1"}) : std::nullopt;
    const auto model = peopleInPose(pose);
    // These calls would refresh, rename or delete on a real service; here the lists compared below
    // must come through unchanged.
    model->refresh();
    model->rename("p1", "Robyn");
    model->undo("n2", 3);
    model->deleteAll();
    EXPECT_EQ(model->summaries(), pose.summaries);
    EXPECT_EQ(model->unknownVoices(), pose.unknownVoices);
    EXPECT_EQ(model->pendingScanCount(), pose.pendingScanCount);
    // The switch is moved both ways on the model, and the user's own value is read again only
    // afterwards.
    model->setEnabled(false);
    model->setEnabled(true);
    EXPECT_EQ(tarnwick::VoiceSettings::isEnabled(*standard), before);
}

}  // namespace
}  // namespace quillbay::harness
