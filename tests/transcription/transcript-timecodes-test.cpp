/*
 * Checks that transcript text is read into timed blocks, that the first line of each block is
 * found, and that blocks can be written as flat text. Both readers get the same text and must
 * agree: entry n of the line list belongs to block n. Lines are counted from 0, blank ones
 * included.
 */
#include "transcription/transcript-timecodes.hpp"

#include <gtest/gtest.h>

namespace transcription {
namespace {

using Blocks = std::vector<TimedBlock>;
using Lines = std::vector<std::size_t>;

TEST(TranscriptTimecodes, ReadsEveryFormBackWithItsLines) {
    struct Case {
        const char* name;
        std::string text;
        Blocks blocks;
        Lines lines;
    };
    const Case cases[] = {
        {"labelled with timecodes",
         "[0:00] [speaker 1] Good morning.\n\n[0:02] [speaker 2] Yes.",
         {{0.0, "speaker 1", "Good morning."}, {2.0, "speaker 2", "Yes."}}, {0, 2}},
        {"unlabelled with timecodes", "[0:00] One.\n[0:02] Two.",
         {{0.0, std::nullopt, "One."}, {2.0, std::nullopt, "Two."}}, {0, 1}},
        {"live panel text: paragraphs", "[speaker 1] Hi there\n\n[speaker 2] Hello",
         {{std::nullopt, "speaker 1", "Hi there"}, {std::nullopt, "speaker 2", "Hello"}}, {0, 2}},
        {"one line after three blank lines", "\n\n\nJust words", {{std::nullopt, std::nullopt, "Just words"}}, {3}},
        {"continuation lines", "[1:00] first\nsecond\nthird", {{60.0, std::nullopt, "first\nsecond\nthird"}}, {0}},
        {"timecode line with nothing after it", "[1:00]\ntext", {{60.0, std::nullopt, "text"}}, {0}},
        {"heading before the first timecode, untimed text after a blank line",
         "Heading\n[0:05] [speaker 1] Words\n\nLater note",
         {{std::nullopt, std::nullopt, "Heading"}, {5.0, "speaker 1", "Words"}, {std::nullopt, std::nullopt, "Later note"}},
         {0, 1, 3}},
        {"pause marker", "[1:23] (Recording paused)", {{83.0, std::nullopt, "(Recording paused)"}}, {0}},
        {"other brackets stay in the text", "[0:01] [laughs] ok", {{1.0, std::nullopt, "[laughs] ok"}}, {0}},
        {"a capital S is no label", "[Speaker 2] hi", {{std::nullopt, std::nullopt, "[Speaker 2] hi"}}, {0}},
        {"a substituted name is no label", "[0:41] [Bob] The table", {{41.0, std::nullopt, "[Bob] The table"}}, {0}},
        {"label text trimmed of blanks and tabs only", "[speaker 3]\t x \t", {{std::nullopt, "speaker 3", "x"}}, {0}},
        {"paragraphs with extra blank lines", "a\n\n\n\nb", {{std::nullopt, std::nullopt, "a"}, {std::nullopt, std::nullopt, "b"}}, {0, 4}},
        {"only white space", " \n\t\n ", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TranscriptTimecodes::parse(c.text), c.blocks);
        EXPECT_EQ(TranscriptTimecodes::blockStartLines(c.text), c.lines);
    }
}

TEST(TranscriptTimecodes, PlainTextDropsTimecodes) {
    EXPECT_EQ(TranscriptTimecodes::plainText({}), "");
    EXPECT_EQ(TranscriptTimecodes::plainText({{1.0, std::nullopt, "a"}, {2.0, std::nullopt, "b"}}), "a b");
    // One label is enough to switch from a single space to a blank line between blocks, which
    // keeps the speakers apart.
    EXPECT_EQ(TranscriptTimecodes::plainText({{1.0, "speaker 1", "a"}, {2.0, std::nullopt, "b"}}), "[speaker 1] a\n\nb");
}

}  // namespace
}  // namespace transcription
