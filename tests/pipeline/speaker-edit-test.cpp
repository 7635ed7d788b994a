/*
 * Checks the speaker edits as plain functions over a transcript and a map of names, with no store
 * or files involved. Renaming touches the map alone, matching only reads the transcript, and
 * reassigning gives back both, because moving a block can also add or drop a name. Each test walks
 * a table with SCOPED_TRACE and EXPECT, so a failing row identifies itself and the rest still run.
 */
#include "pipeline/speaker-edit.hpp"

#include <gtest/gtest.h>

namespace pipeline {
namespace {

using SpeakerEdit::Map;

TEST(SpeakerEdit, Rename) {
    struct Case {
        const char* name;
        Map speakers;
        std::int64_t number;
        std::string typed;
        Map result;
    };
    // Maps are compared whole, so the rows also pin that other entries survive an edit. Key 0 is
    // the exception: it goes even when it was there before.
    const std::vector<Case> cases = {
        {"adds a trimmed name", {{1, "Ann"}}, 2, "  Bob \n", {{1, "Ann"}, {2, "Bob"}}},
        {"replaces a name", {{1, "Ann"}}, 1, "Anna", {{1, "Anna"}}},
        {"blanks remove the name", {{1, "Ann"}, {2, "Bob"}}, 2, " \t ", {{1, "Ann"}}},
        {"number 0 stores nothing and removes 0", {{0, "Zed"}, {1, "Ann"}}, 0, "Zoe", {{1, "Ann"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SpeakerEdit::rename(c.speakers, c.number, c.typed), c.result);
    }
}

TEST(SpeakerEdit, BlockMatches) {
    // The empty line does not count as a block, so "Plain words." has index 2. It carries no
    // label, hence its speaker is nullopt.
    const std::string transcript = "[0:01] [speaker 1] Hello there.\n[0:05] [speaker 2] Hi.\n\n[0:09] Plain words.\n";
    struct Case {
        std::int64_t index;
        std::optional<std::string> speaker;
        std::string text;
        bool matches;
    };
    // The text is compared without timecode and label but otherwise exactly, so "Hi" fails against
    // "Hi.". Index 3 shows that the final newline does not open an empty block.
    const std::vector<Case> cases = {
        {0, "speaker 1", "Hello there.", true}, {1, "speaker 2", "Hi.", true},   {2, std::nullopt, "Plain words.", true},
        {1, "speaker 1", "Hi.", false},         {1, "speaker 2", "Hi", false},   {2, "speaker 1", "Plain words.", false},
        {3, std::nullopt, "", false},           {-1, "speaker 1", "Hello there.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(SpeakerEdit::blockMatches(transcript, c.index, c.speaker, c.text), c.matches);
    }
}

TEST(SpeakerEdit, Reassign) {
    using SpeakerEdit::Existing;
    using SpeakerEdit::New;
    using SpeakerEdit::Reassigned;
    // Speaker 1 has blocks 0 and 2, speaker 2 only block 1. Moving block 1 therefore leaves 2
    // without any block, while moving block 0 leaves 1 still in use.
    const std::string timed = "[0:01] [speaker 1] One.\n[0:05] [speaker 2] Two.\n[0:09] [speaker 1] Three.\n";
    struct Case {
        const char* name;
        std::string transcript;
        Map speakers;
        std::int64_t block;
        SpeakerEdit::Target target;
        // nullopt means the edit is refused, which differs from a successful edit that returns its
        // input unchanged.
        std::optional<Reassigned> result;
    };
    // A new speaker gets one more than the highest number among labels and map keys: labels up to
    // 2 give 3, but a key 5 gives 6. A real change also drops names that no block uses, so "Eve"
    // goes; a move to the same number keeps even "Gone". The label 9223372036854775807 is the
    // largest 64-bit value, so no next number exists.
    const std::vector<Case> cases = {
        {"to its own number changes nothing, map included", timed, {{1, "Ann"}, {7, "Gone"}}, 1, Existing{2},
         Reassigned{timed, {{1, "Ann"}, {7, "Gone"}}}},
        {"the only block of 2 moved to 1 drops 2's name", timed, {{1, "Ann"}, {2, "Bob"}}, 1, Existing{1},
         Reassigned{"[0:01] [speaker 1] One.\n[0:05] [speaker 1] Two.\n[0:09] [speaker 1] Three.\n", {{1, "Ann"}}}},
        {"a remaining block keeps the name", timed, {{1, "Ann"}, {2, "Bob"}}, 0, Existing{2},
         Reassigned{"[0:01] [speaker 2] One.\n[0:05] [speaker 2] Two.\n[0:09] [speaker 1] Three.\n", {{1, "Ann"}, {2, "Bob"}}}},
        {"new with a blank name: next number, no name", timed, {{1, "Ann"}}, 2, New{"  "},
         Reassigned{"[0:01] [speaker 1] One.\n[0:05] [speaker 2] Two.\n[0:09] [speaker 3] Three.\n", {{1, "Ann"}}}},
        {"new with a name adds it trimmed", timed, {}, 0, New{" Cy "},
         Reassigned{"[0:01] [speaker 3] One.\n[0:05] [speaker 2] Two.\n[0:09] [speaker 1] Three.\n", {{3, "Cy"}}}},
        {"a map key above every label counts", timed, {{5, "Eve"}}, 1, New{"Fay"},
         Reassigned{"[0:01] [speaker 1] One.\n[0:05] [speaker 6] Two.\n[0:09] [speaker 1] Three.\n", {{6, "Fay"}}}},
        {"untimed labels, blanks after the label kept", "[speaker 2]  Two.\n\n[speaker 1] One.", {}, 0, Existing{4},
         Reassigned{"[speaker 4]  Two.\n\n[speaker 1] One.", {}}},
        {"blanks after the timecode kept", "[1:05]   [speaker 2] Hey\nmore words", {}, 0, Existing{3},
         Reassigned{"[1:05]   [speaker 3] Hey\nmore words", {}}},
        {"a leading zero reads as 2 but is not its label", "[0:01] [speaker 02] Two.\n", {}, 0, Existing{1}, std::nullopt},
        {"a bracketed note before the label", "[note] [speaker 1] One.\n", {}, 0, Existing{2}, std::nullopt},
        {"an unlabelled block", "[0:01] Words.\n", {}, 0, Existing{2}, std::nullopt},
        {"block out of range", timed, {}, 3, Existing{2}, std::nullopt},
        {"negative block", timed, {}, -1, Existing{2}, std::nullopt},
        {"no number left for a new speaker", "[0:01] [speaker 9223372036854775807] One.\n", {}, 0, New{"x"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SpeakerEdit::reassign(c.transcript, c.speakers, c.block, c.target), c.result);
    }
}

}  // namespace
}  // namespace pipeline
