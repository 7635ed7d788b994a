/*
 * Checks the wording shown for people and their voices, comparing whole sentences so that plurals,
 * separators and rounding are fixed along with the text. The banner test goes a step further and
 * checks which notes of a change are counted before the sentence is made.
 */
#include "tarnwick/voices/voice-people-copy.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(VoicePeopleCopy, TextsWithCountsAndNouns) {
    using namespace VoicePeopleCopy;
    EXPECT_EQ(caption("Mac"), "Voice fingerprints stay on this Mac.");
    EXPECT_EQ(explanation("Mac"),
              "Quillbay will save a fingerprint of each speaker's voice on this Mac and use it to name them in your "
              "recordings. Nothing is sent anywhere.");
    // The first count is notes named, the second notes recognised. A part with a zero count is
    // left out, and only the first part shown carries the noun.
    EXPECT_EQ(personSubtitle(1, 0), "named in 1 note");
    EXPECT_EQ(personSubtitle(2, 3), "named in 2 notes \u00B7 recognised in 3");
    EXPECT_EQ(personSubtitle(0, 1), "recognised in 1 note");
    EXPECT_EQ(personSubtitle(0, 0), "in no notes yet");
    EXPECT_EQ(toScan(1), "1 recording to scan");
    EXPECT_EQ(toScan(0), "0 recordings to scan");
    // The first argument is the number already done, so the text shows one more, held at the
    // total: 5 of 5 does not become 6. A total of zero drops the numbers.
    EXPECT_EQ(scanning(0, 5), "Scanning 1 of 5");
    EXPECT_EQ(scanning(5, 5), "Scanning 5 of 5");
    EXPECT_EQ(scanning(3, 0), "Scanning\u2026");
    EXPECT_EQ(renameQuestion(4), "Rename in 4 notes?");
    EXPECT_EQ(renameQuestion(1), "Rename in 1 note?");
    EXPECT_EQ(mergeQuestion("Ann"), "Ann is already in People. Merge them into one person?");
    EXPECT_EQ(deletePersonQuestion("Ann"), "Also remove the names Quillbay filled in for Ann?");
    EXPECT_EQ(whoIsThisShowAll(12), "Show all (12)");
    // Below 60 seconds no number is given; from there minutes are rounded with halves going up: 89
    // / 60 is 1.48 and gives 1, 90 / 60 is 1.5 and gives 2, 150 / 60 is 2.5 and gives 3.
    EXPECT_EQ(heard(1, 59.9), "Heard in 1 note \u00B7 under a minute");
    EXPECT_EQ(heard(3, 60), "Heard in 3 notes \u00B7 1 min");
    EXPECT_EQ(heard(2, 89), "Heard in 2 notes \u00B7 1 min");
    EXPECT_EQ(heard(2, 90), "Heard in 2 notes \u00B7 2 min");
    EXPECT_EQ(heard(2, 150), "Heard in 2 notes \u00B7 3 min");
}

TEST(VoiceBanner, CountsOtherNotesOfTheChange) {
    const Person ann{"P", "Ann", "t", {}};
    // Two speakers in x count as one note, the note on screen is left out, and y is not counted
    // because it stands in the second list.
    const VoiceChange oneOther{"B", ann, {{"x", 1}, {"x", 2}, {"here", 1}}, {{"y", 1}}};
    EXPECT_EQ(VoiceBanner::text(oneOther, "here"), "Ann was also recognised in 1 other note.");
    const VoiceChange twoOthers{"B", ann, {{"x", 1}, {"y", 2}}, {}};
    EXPECT_EQ(VoiceBanner::text(twoOthers, "here"), "Ann was also recognised in 2 other notes.");
    EXPECT_EQ(VoiceBanner::text(VoiceChange{"B", ann, {{"here", 1}}, {}}, "here"), std::nullopt);
    // Without a person there is no name to show, so there is no banner even though another note
    // changed.
    EXPECT_EQ(VoiceBanner::text(VoiceChange{"B", std::nullopt, {{"x", 1}}, {}}, "here"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
