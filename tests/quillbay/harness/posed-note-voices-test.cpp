/*
 * Checks the fixed voices service that stands behind a posed note. One helper builds a pose
 * holding a display and a single confirmation; voicesInPose turns it into a service whose answers
 * are tested call by call, and voiceChoices turns it into the menu choice a picture makes. The
 * confirmation is optional, and both tests also cover a pose without it.
 */
#include "quillbay/harness/posed-note-voices.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillbay::harness {
namespace {

// For speaker 3 this marks 3 as recognised, suggests Bo for 4, and gives the confirmation to 3
// alone.
NoteVoicesPose confirming(std::int64_t speaker) {
    NoteVoicesPose pose;
    pose.display.marks = {{speaker, tarnwick::VoiceSource::recognised}};
    pose.display.suggestions = {{speaker + 1, pipeline::VoiceSuggestion{"p-bo", "Bo"}}};
    tarnwick::VoiceChange change;
    change.batch = "b1";
    change.person = tarnwick::Person{"p-ann", "Ann", "2026-01-01T00:00:00Z", {}};
    change.recognised = {{"elsewhere", 1}};
    pose.confirmed = NoteVoicesPose::Confirmed{speaker, "Ann, recognised by voice", change};
    return pose;
}

// The service keeps the pose's display for every note and answers its one confirmation;
// the edits the shot does not show change nothing, and the steps it does not take throw.
TEST(PosedNoteVoices, TheServiceAnswersThePosesConfirmationAndNoOtherStep) {
    const NoteVoicesPose pose = confirming(3);
    const auto voices = voicesInPose(pose);
    for (const char* note : {"n1", "n2"}) EXPECT_EQ(voices->display(note), pose.display);
    EXPECT_EQ(voices->confirm("n1", 3), pose.confirmed->change);
    EXPECT_EQ(voices->renameSpeaker("n1", 3, "Bea"), std::nullopt);
    voices->blockMoved("n1", {3});
    voices->undo("b1");
    EXPECT_EQ(voices->display("n1"), pose.display) << "nothing it is asked changes what it keeps";
    EXPECT_EQ(voices->confirm("n1", 3), pose.confirmed->change);
    // Speaker 4 has a suggestion on display but no confirmation, so even accepting that suggestion
    // throws.
    EXPECT_THROW(voices->confirm("n1", 4), std::logic_error);
    EXPECT_THROW(voices->notThem("n1", 3), std::logic_error);
    EXPECT_THROW(voices->accept("n1", 4, "p-bo"), std::logic_error);

    // The display stays and only the confirmation goes, so the call answered above now throws.
    NoteVoicesPose shown = pose;
    shown.confirmed.reset();
    EXPECT_THROW(voicesInPose(shown)->confirm("n1", 3), std::logic_error);
}

TEST(PosedNoteVoices, APictureChoosesConfirmFromTheConfirmedSpeakersChipOnly) {
    EXPECT_EQ(voiceChoices(confirming(1)), (std::vector<MenuChoice>{{"Ann, recognised by voice", "Confirm"}}));
    NoteVoicesPose shown = confirming(1);
    shown.confirmed.reset();
    EXPECT_TRUE(voiceChoices(shown).empty());
}

}  // namespace
}  // namespace quillbay::harness
