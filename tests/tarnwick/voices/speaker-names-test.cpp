/*
 * Checks how speaker numbers become names: cleaning a map of names, swapping labels in transcript
 * text, wording a prompt line, and collecting names from stored notes. Most tests pass literal
 * maps to static functions and compare whole results, so order and spacing count as much as
 * content. The last test builds a small store in a temporary folder and reads it back through the
 * same path layout it wrote.
 */
#include "tarnwick/voices/speaker-names.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick {
namespace {

TEST(SpeakerNames, NormalizedKeepsNumberedNonBlankNamesTrimmed) {
    // Numbers 0 and -1 are dropped because only numbers from 1 up are kept, and name 1 is dropped
    // because it is blank once trimmed. Trimming goes beyond ASCII: the bytes are a no-break
    // space, a line separator (U+2028) and an ideographic space (U+3000). The literal is split
    // before "Ann" because A is a hex digit and would otherwise be read as part of the \xA8
    // escape.
    SpeakerNames::Map names{{0, "Zero"}, {-1, "Minus"}, {1, " \t\xC2\xA0"}, {2, " Bob \n"}, {3, "\xE2\x80\xA8" "Ann Lee\xE3\x80\x80"}};
    SpeakerNames::Map expected{{2, "Bob"}, {3, "Ann Lee"}};
    EXPECT_EQ(SpeakerNames::normalized(names), expected);
    EXPECT_EQ(names.size(), 5u);  // the argument is left alone
}

TEST(SpeakerNames, Label) {
    EXPECT_EQ(SpeakerNames::label(3, {}), "Speaker 3");
    // A label gives the stored name as it is, blanks included; trimming is the job of normalized.
    EXPECT_EQ(SpeakerNames::label(3, {{3, " Cy "}}), " Cy ");
}

TEST(SpeakerNames, SubstitutesLabelsAtTheStartOrAfterATimecode) {
    const SpeakerNames::Map names{{2, "Bob"}};
    struct Case {
        const char* line;
        const char* expected;
    };
    // A label counts only at the start of a line or after a timecode and one blank. A timecode
    // here has two or three groups of digits of any length, so [12345:678] passes while [405] and
    // [1:2:3:4] do not. The twenty-digit number does not fit in 64 bits and must leave the text as
    // it was.
    const Case cases[] = {
        {"[0:41] [speaker 2] The table ...", "[0:41] [Bob] The table ..."},
        {"[1:02:03] [speaker 2] Yes", "[1:02:03] [Bob] Yes"},
        {"[speaker 2] directly", "[Bob] directly"},
        {"[speaker 2]", "[Bob]"},
        {"[0:41] [speaker 2] one [speaker 2] two", "[0:41] [Bob] one [speaker 2] two"},  // only the first label
        // Left alone:
        {"[0:41] [Speaker 2] capital", "[0:41] [Speaker 2] capital"},
        {"[speaker ] no digits", "[speaker ] no digits"},
        {"[speaker 2 ] blank before the bracket", "[speaker 2 ] blank before the bracket"},
        {"[0:41][speaker 2] no blank after the timecode", "[0:41][speaker 2] no blank after the timecode"},
        {"said [speaker 2] later", "said [speaker 2] later"},
        {"[speaker 3] unnamed", "[speaker 3] unnamed"},
        {"[speaker 99999999999999999999] huge", "[speaker 99999999999999999999] huge"},
        {"[405] [speaker 2] not a timecode", "[405] [speaker 2] not a timecode"},
        {"[:05] [speaker 2] x", "[:05] [speaker 2] x"},
        {"[4:] [speaker 2] x", "[4:] [speaker 2] x"},
        {"[1:2:3:4] [speaker 2] x", "[1:2:3:4] [speaker 2] x"},
        {"[12345:678] [speaker 2] long groups", "[12345:678] [Bob] long groups"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(SpeakerNames::substitute(c.line, names), c.expected);
    }
    // The start of a line is judged for each line of the text, and blank lines and the final
    // newline have to survive.
    const std::string text = "[0:00] [speaker 1] Hi\n\n[0:02] [speaker 2] Hello\n";
    EXPECT_EQ(SpeakerNames::substitute(text, {}), text);
    EXPECT_EQ(SpeakerNames::substitute(text, {{1, "Ann Lee"}, {2, "Bo\xC3\xABl"}}),
              "[0:00] [Ann Lee] Hi\n\n[0:02] [Bo\xC3\xABl] Hello\n");
}

TEST(SpeakerNames, PromptLine) {
    EXPECT_EQ(SpeakerNames::promptLine({}), std::nullopt);
    EXPECT_EQ(SpeakerNames::promptLine({{2, "Bob"}}), "In the transcript, speaker 2 is Bob.");
    // The map sorts by number, so the order of the initialiser does not show in the sentence.
    EXPECT_EQ(SpeakerNames::promptLine({{2, "Bob"}, {1, "Ann"}}), "In the transcript, speaker 1 is Ann and speaker 2 is Bob.");
    EXPECT_EQ(SpeakerNames::promptLine({{3, "Cy"}, {1, "Ann"}, {2, "Bob"}}),
              "In the transcript, speaker 1 is Ann, speaker 2 is Bob, and speaker 3 is Cy.");
}

TEST(SpeakerNames, SuggestionsWithoutCaseDuplicates) {
    // Names from the first map come before those of the list, each map in number order. The first
    // spelling met wins, so "ann" stays and "Ann" is dropped.
    EXPECT_EQ(SpeakerNames::suggestions({{1, "ann"}, {2, "Bob"}}, {{{1, "Ann"}, {3, "Cy"}}}),
              (std::vector<std::string>{"ann", "Bob", "Cy"}));
    // Case folding has to cover letters outside ASCII for ZOË to match Zoë. An empty name is
    // treated like the others: kept once, then dropped as a duplicate.
    EXPECT_EQ(SpeakerNames::suggestions({{2, "Zoë"}, {1, ""}}, {{{4, "ZOË"}}, {{1, ""}, {2, "Al"}}}),
              (std::vector<std::string>{"", "Zoë", "Al"}));
}

TEST(SpeakerNames, OfNotesListsTheNamedNotesNewestFirstLeavingOneOut) {
    testsupport::TemporaryFolder folder;
    const auto root = folder.path() / "store";
    auto note = [&](const std::string& id, const std::string& captured, SpeakerNames::Map names) {
        Note n = testing::noteOf(id, "src-" + id);
        n.captured = NoteTimestamp::fromISO(captured);
        n.speakers = std::move(names);
        testing::put(root / "notes" / id / (id + ".md"), n);
    };
    note("a-old", "2024-01-01T09:00:00+00:00", {{1, "Carla"}, {2, "ana"}});
    note("b-new", "2024-06-01T09:00:00+00:00", {{1, "Dev"}, {2, "ANA"}});
    note("c-none", "2024-07-01T09:00:00+00:00", {});
    note("d-same", "2024-06-01T09:00:00+00:00", {{1, "Eli"}});
    std::filesystem::create_directories(root / "notes" / "e-broken");
    testsupport::writeFile(root / "notes" / "e-broken" / "e-broken.md", "not a note at all");

    // Newest first; equal times keep the store's order; a note without names and an
    // unreadable one are left out.
    using Maps = std::vector<SpeakerNames::Map>;
    // c-none is the newest of the notes but has no names, so the list opens with b-new. Its tie
    // with d-same is settled by store order.
    EXPECT_EQ(SpeakerNames::ofNotes(root), (Maps{{{1, "Dev"}, {2, "ANA"}}, {{1, "Eli"}}, {{1, "Carla"}, {2, "ana"}}}));
    EXPECT_EQ(SpeakerNames::ofNotes(root, "b-new"), (Maps{{{1, "Eli"}}, {{1, "Carla"}, {2, "ana"}}}));
    // A store that does not exist gives an empty list instead of an exception.
    EXPECT_TRUE(SpeakerNames::ofNotes(folder.path() / "nowhere").empty());
}

}  // namespace
}  // namespace tarnwick
