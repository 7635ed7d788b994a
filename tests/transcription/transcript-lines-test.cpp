/*
 * Checks how a transcript becomes display lines, from a live recording or from saved text, and how
 * pause markers are put into that text. In the live path, segments and speaker turns form a
 * LiveTranscript, lines are grouped from it by speaker, and a line then yields a key and a block.
 * In the saved path the text is all there is, so speaker numbers come from labels and lines have
 * no slot.
 */
#include "transcription/transcript-lines.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

#include "transcription/live-transcript.hpp"

namespace transcription {
namespace {

using Segments = std::vector<Segment>;
using Turns = std::vector<SpeakerTurn>;

TEST(TranscriptLines, LiveLinesGroupSpeakersAndSettleBehindTheHorizon) {
    // mic:0, then sys:0, then mic:0 again; a blank mic segment of another speaker in between.
    LiveTranscript transcript(Segments{{"one", 0, 1}, {" ", 1.1, 1.2}, {"two", 1.3, 2}, {"five", 12, 13}},
                              Segments{{"three", 5, 6}, {"four", 6, 8}},
                              Turns{{"mic:1", 1.1, 1.2}, {"mic:0", 0, 2.0}, {"mic:0", 11, 20}}, Turns{{"sys:0", 4, 10}});
    const auto lines = TranscriptLines::live(transcript);
    ASSERT_EQ(lines.size(), 3u);
    // The blank segment of mic:1 neither splits the line nor takes a number, so "one" and "two"
    // join over 0.0 to 2.0. The line is settled because it ends behind the horizon and the
    // microphone has a newer line.
    EXPECT_EQ(lines[0], (TranscriptLine{0, 1, 0.0, "one two", "mic:0", 0.0, 2.0, {Channel::mic}, true}));
    // Settled: horizon 10, end 8 <= 8, but it is the newest line of the system channel.
    EXPECT_EQ(lines[1], (TranscriptLine{1, 2, 5.0, "three four", "sys:0", 5.0, 8.0, {Channel::system}, false}));
    EXPECT_EQ(lines[2], (TranscriptLine{2, 1, 12.0, "five", "mic:0", 12.0, 13.0, {Channel::mic}, false}));
    EXPECT_EQ(TranscriptLines::speakerCount(lines), 2u);
    // Names are looked up by slot and returned by speaker number: sys:0 is speaker 2, mic:0 has no
    // name, and no line has slot mic:9.
    EXPECT_EQ(TranscriptLines::names(lines, {{"sys:0", "Sam"}, {"mic:9", "X"}}), (std::map<std::int64_t, std::string>{{2, "Sam"}}));
    EXPECT_TRUE(TranscriptLines::names(lines, {}).empty());

    // Keys survive renumbering: the same line keeps its key as text arrives before it.
    EXPECT_EQ(lines[1].liveKey(), (TranscriptLine::Key{TranscriptLine::Key::Live{"sys:0", 5.0}}));
    std::unordered_set<TranscriptLine::Key> keys;
    for (const auto& line : lines) keys.insert(line.liveKey());
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(lines[0].block(), (LiveBlock{"mic:0", {Channel::mic}, 0.0, 2.0, true}));
}

TEST(TranscriptLines, PhoneLiveUsesTheSpeakersANoteKeeps) {
    // sys:1 speaks half a second of a short recording: below every floor, the 1 s one included.
    LiveTranscript transcript({}, Segments{{"a", 0, 1}, {"b", 25, 25.4}},
                              {}, Turns{{"sys:0", 0, 20}, {"sys:1", 25, 25.5}});
    // The plain live lines keep sys:1 apart; the phone lines give its "b" to sys:0, which leaves
    // one line.
    EXPECT_EQ(TranscriptLines::live(transcript).size(), 2u);
    const auto phone = TranscriptLines::phoneLive(transcript);
    ASSERT_EQ(phone.size(), 1u);
    EXPECT_EQ(phone[0].text, "a b");
    EXPECT_EQ(phone[0].slot, "sys:0");
    EXPECT_TRUE(TranscriptLines::live(LiveTranscript()).empty());
}

TEST(TranscriptLines, LinesWithoutSpeakersAndBlocks) {
    LiveTranscript transcript(Segments{{"a", 0, 1}}, Segments{{"b", 1.5, 2}}, {}, {});
    const auto lines = TranscriptLines::live(transcript);
    ASSERT_EQ(lines.size(), 1u);
    // With no turns there is no speaker to split on, so segments of both channels share one line.
    EXPECT_EQ(lines[0].channels, (ChannelSet{Channel::mic, Channel::system}));
    EXPECT_FALSE(lines[0].settled);  // no turns: never settled
    // Without a slot the key falls back to the line's position, and no block can be made.
    EXPECT_EQ(lines[0].liveKey(), (TranscriptLine::Key{TranscriptLine::Key::Position{0}}));
    EXPECT_EQ(lines[0].block(), std::nullopt);
    TranscriptLine bare;
    bare.id = 3;
    bare.text = "x";
    bare.slot = "mic:0";
    // A slot is enough for a block: times that were not set come out as 0.
    EXPECT_EQ(bare.block(), (LiveBlock{"mic:0", {}, 0, 0, false}));
    bare.end = 4;
    EXPECT_EQ(bare.block(), (LiveBlock{"mic:0", {}, 0, 4, false}));
}

TEST(TranscriptLines, SavedLinesReadTheirSpeakerNumbers) {
    const auto lines = TranscriptLines::saved(
        "[0:00] [speaker 12] a\n\n[0:02] [speaker ] b\n\n[0:03] [Speaker 2] c\n\n[0:04] d\n\n[0:05] [speaker +3] e\n\n"
        "[0:06] [speaker 99999999999999999999] f");
    ASSERT_EQ(lines.size(), 6u);
    // A number needs the lower-case label and a value that fits 64 bits. A plus sign is accepted;
    // the twenty nines exceed the limit of about 9.2e18 and give no number.
    const std::optional<std::int64_t> numbers[] = {12, std::nullopt, std::nullopt, std::nullopt, 3, std::nullopt};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].id, static_cast<std::int64_t>(i));
        EXPECT_EQ(lines[i].speakerNumber, numbers[i]);
        EXPECT_EQ(lines[i].slot, std::nullopt);
        EXPECT_FALSE(lines[i].settled);
    }
    EXPECT_EQ(lines[2].text, "[Speaker 2] c");
    EXPECT_EQ(lines[1].start, 2.0);
}

// A marker goes before the first paragraph that starts later than the pause, and pauses are sorted
// first: {90, 30} puts 0:30 before the 1:00 paragraph and 1:30 before the 2:00 one. A pause at
// exactly 60 goes after the paragraph at 1:00. Lines parted by a single line break count as one
// paragraph, timed by its first line.
TEST(TranscriptGaps, InsertsPauseMarkersBetweenParagraphs) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<double> pauses;
        std::string expected;
    };
    const Case cases[] = {
        {"no pauses", "[0:00] a", {}, "[0:00] a"},
        {"between paragraphs", "[0:00] a\n\n[1:00] b\n\n[2:00] c", {90, 30},
         "[0:00] a\n\n[0:30] (Recording paused)\n\n[1:00] b\n\n[1:30] (Recording paused)\n\n[2:00] c"},
        {"after a paragraph at the same time", "[1:00] b", {60}, "[1:00] b\n\n[1:00] (Recording paused)"},
        {"empty text", "", {5, 1}, "[0:01] (Recording paused)\n\n[0:05] (Recording paused)"},
        {"untimed first paragraph", "hello\n\n[0:10] x", {20, 1},
         "[0:01] (Recording paused)\n\n[0:20] (Recording paused)\n\nhello\n\n[0:10] x"},
        {"unlabelled lines are one entry", "[0:00] a\n[0:50] b", {30}, "[0:00] a\n[0:50] b\n\n[0:30] (Recording paused)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TranscriptGaps::insert(c.text, c.pauses), c.expected);
    }
}

}  // namespace
}  // namespace transcription
