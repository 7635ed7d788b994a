// Random merged transcripts rendered in every form and read back.

#include <cmath>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"
#include "tarnwick/voices/speaker-names.hpp"
#include "transcription/timecode.hpp"
#include "transcription/transcript-lines.hpp"
#include "transcription/transcript-merge.hpp"
#include "transcription/transcript-timecodes.hpp"

namespace transcription {
namespace {

// speakers holds one entry for each segment of merged, at the same index; the test relies on this
// and reads both with the same i.
struct Sample {
    std::vector<AttributedSegment> merged;
    SpeakerList speakers;
};

// Builds two channels, merges them, and only then gives out speakers, because the speaker list
// follows the merged order. Slots are drawn without regard to the channel.
Sample randomSample(std::mt19937& random) {
    // Holds sentence marks, blanks, padding and non-ASCII text, and brackets and a colon that must
    // not be taken for a label or a timecode.
    const std::vector<std::string> words{"so", "we", "met.", "caf\u00E9", "\u4E2D\u6587", "ok?", "right,", "  go ", "yes!",
                                         "", " ", "[laughs]", "wait\u2026", "a:b"};
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    std::vector<Segment> channels[2];
    for (auto& segments : channels) {
        double clock = pick(5) * 0.7;
        const int count = pick(30);
        for (int i = 0; i < count; ++i) {
            const double length = 0.1 + pick(5) * 0.1;
            segments.push_back({words[pick(static_cast<int>(words.size()))], clock, clock + length});
            // Mostly words in a row; sometimes a pause long enough to end a sentence or a run.
            clock += length + (pick(6) == 0 ? 0.5 + pick(8) * 0.5 : 0.05);
        }
    }
    Sample sample{TranscriptMerge::merge(channels[0], channels[1]), {}};
    // The empty slot gives stretches without a speaker, so labelled and unlabelled blocks can meet
    // in one text.
    const std::vector<std::optional<std::string>> slots{std::nullopt, "mic:0", "mic:1", "sys:3"};
    for (std::size_t i = 0; i < sample.merged.size(); ++i) {
        // Speakers come in stretches, as diarization gives them.
        if (i == 0 || pick(4) == 0) sample.speakers.push_back(slots[pick(4)]);
        else sample.speakers.push_back(sample.speakers.back());
    }
    return sample;
}

// Writes one block in the form the renderer uses, for example {5.0, "speaker 2", "Yes."} as
// "[0:05] [speaker 2] Yes.", so that the joined blocks can be compared with the whole text.
std::string paragraph(const TimedBlock& block) {
    std::string out;
    if (block.start) out += "[" + Timecode::format(*block.start) + "] ";
    if (block.speaker) out += "[" + *block.speaker + "] ";
    return out + block.text;
}

// Splits at line breaks and keeps empty lines, since block start lines are counted with them:
// "a\n\nb" gives "a", "" and "b", and empty text gives one empty line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        auto at = text.find('\n', from);
        // When no line break is left, at is npos, and substr with that count takes the rest.
        out.push_back(text.substr(from, at == std::string::npos ? at : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

TEST(TranscriptRoundTrip, EveryRenderedFormReadsBackIntoItsBlocks) {
    std::mt19937 random(99);
    for (int trial = 0; trial < 300; ++trial) {
        const Sample sample = randomSample(random);
        std::vector<Segment> plain;
        std::set<std::string> speaking;  // speakers of segments with text
        for (std::size_t i = 0; i < sample.merged.size(); ++i) {
            plain.push_back(sample.merged[i].segment);
            // A speaker whose segments are all blank gets no number, so counting one here would
            // make the expected labels wrong.
            if (sample.speakers[i] && !platform::trimmingWhitespaceAndNewlines(sample.merged[i].segment.text).empty()) {
                speaking.insert(*sample.speakers[i]);
            }
        }
        for (bool timecodes : {true, false}) {
            for (bool labelLone : {true, false}) {
                SCOPED_TRACE(testing::Message() << "trial " << trial << (timecodes ? " timecodes" : "") << (labelLone ? " lone" : ""));
                const std::string text = TranscriptMerge::render(sample.merged, sample.speakers, timecodes, labelLone);
                // Two speakers are labelled whatever the flag says, a lone one only when labelLone
                // asks for it, and with none there is nothing to label.
                const bool labelled = speaking.size() >= 2 || (speaking.size() == 1 && labelLone);
                const auto blocks = TranscriptTimecodes::parse(text);
                const auto lines = TranscriptTimecodes::blockStartLines(text);
                // Stops on a mismatch, because the loops below index both lists with b.
                ASSERT_EQ(lines.size(), blocks.size());

                // The blocks write the text again exactly, and no word is lost or reordered.
                std::string again;
                std::string words;
                for (std::size_t b = 0; b < blocks.size(); ++b) {
                    // A single line break parts the blocks only in the unlabelled form with
                    // timecodes; the labelled forms use a blank line.
                    if (b > 0) again += (labelled || !timecodes) ? "\n\n" : "\n";
                    again += paragraph(blocks[b]);
                    if (b > 0) words += ' ';
                    words += blocks[b].text;
                }
                EXPECT_EQ(again, text);
                EXPECT_EQ(words, flatText(plain));

                // Timecodes exactly where asked for; labels exactly when labelled, numbered
                // by first appearance.
                std::int64_t highest = 0;
                bool anyLabel = false;
                // Saved lines are matched to the parsed blocks one to one, so saved[b] is the line
                // of blocks[b].
                const auto saved = TranscriptLines::saved(text);
                for (std::size_t b = 0; b < blocks.size(); ++b) {
                    EXPECT_EQ(blocks[b].start.has_value(), timecodes);
                    if (!blocks[b].speaker) continue;
                    anyLabel = true;
                    ASSERT_TRUE(saved[b].speakerNumber);
                    EXPECT_EQ(*blocks[b].speaker, "speaker " + std::to_string(*saved[b].speakerNumber));
                    // A number not seen before may only be the next one: 1, 2, 1, 3 passes, while
                    // 1, 3 fails.
                    EXPECT_LE(*saved[b].speakerNumber, highest + 1);
                    highest = std::max(highest, *saved[b].speakerNumber);
                }
                EXPECT_EQ(anyLabel, labelled);
                // Together with the step rule above, this shows that the numbers run from 1 to the
                // count of speakers with text, with no gaps.
                EXPECT_EQ(static_cast<std::size_t>(highest), labelled ? speaking.size() : 0u);

                // Each block starts on the line the reader says.
                const auto textLines = linesOf(text);
                for (std::size_t b = 0; b < blocks.size(); ++b) {
                    ASSERT_LT(lines[b], textLines.size());
                    EXPECT_EQ(textLines[lines[b]], linesOf(paragraph(blocks[b])).front());
                    if (b > 0) {
                        EXPECT_GT(lines[b], lines[b - 1]);
                    }
                }

                // Markers go between paragraphs, which are parted by blank lines. Unlabelled
                // timecoded text has single line breaks and would count as one paragraph, and text
                // without timecodes has no starts to compare.
                if (!timecodes || !labelled) continue;
                // Pause markers read as timecoded blocks of their own, before the first
                // paragraph that starts later; the other blocks stay as they were.
                std::vector<double> pauses;
                for (int p = std::uniform_int_distribution<int>(1, 3)(random); p > 0; --p) {
                    pauses.push_back(std::uniform_real_distribution<double>(0, 40)(random));
                }
                const auto paused = TranscriptTimecodes::parse(TranscriptGaps::insert(text, pauses));
                std::vector<TimedBlock> others;
                std::vector<double> sortedPauses = pauses;
                std::sort(sortedPauses.begin(), sortedPauses.end());
                std::size_t nextPause = 0;
                // Lower than any pause, so a marker ahead of all paragraphs passes the check
                // below.
                double latestBefore = -1;
                bool afterMarker = false;
                for (const TimedBlock& block : paused) {
                    if (block.text == "(Recording paused)") {
                        ASSERT_LT(nextPause, sortedPauses.size());
                        // The marker prints whole seconds, so a pause at 12.7 reads back as 12.
                        EXPECT_EQ(block.start, std::floor(sortedPauses[nextPause]));
                        EXPECT_EQ(block.speaker, std::nullopt);
                        EXPECT_LE(latestBefore, sortedPauses[nextPause]);
                        ++nextPause;
                        afterMarker = true;
                        continue;
                    }
                    if (afterMarker) {
                        // Only the paragraph right after the markers has to start later. Of
                        // several markers in a row the last one has the latest pause, so comparing
                        // with that one covers them all.
                        EXPECT_GT(*block.start, sortedPauses[nextPause - 1]);
                    }
                    afterMarker = false;
                    // The largest start is kept because starts can step back: a run stays whole,
                    // so the other channel's next run may start earlier than the paragraph before
                    // it.
                    latestBefore = std::max(latestBefore, *block.start);
                    others.push_back(block);
                }
                // Each pause must have given a marker, including one later than the last
                // paragraph.
                EXPECT_EQ(nextPause, pauses.size());
                EXPECT_EQ(others, blocks);

                // Names put in place of labels: those blocks lose their label and keep the name
                // in brackets at the start of their text; lines stay where they were.
                const tarnwick::SpeakerNames::Map names{{1, "Ann Lee"}, {3, "Zo\u00EB"}};
                const std::string named = tarnwick::SpeakerNames::substitute(text, names);
                const auto renamed = TranscriptTimecodes::parse(named);
                ASSERT_EQ(renamed.size(), blocks.size());
                EXPECT_EQ(TranscriptTimecodes::blockStartLines(named), lines);
                for (std::size_t b = 0; b < blocks.size(); ++b) {
                    const auto number = saved[b].speakerNumber;
                    // A block without a number and a number without a name both lead to
                    // names.end(), and such blocks must come back unchanged.
                    auto name = number ? names.find(*number) : names.end();
                    if (name == names.end()) {
                        EXPECT_EQ(renamed[b], blocks[b]);
                    } else {
                        EXPECT_EQ(renamed[b], (TimedBlock{blocks[b].start, std::nullopt, "[" + name->second + "] " + blocks[b].text}));
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace transcription
