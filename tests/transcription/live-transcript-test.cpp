/*
 * Hand-built transcripts are checked for two views of the same words: the note, which drops
 * spurious speakers, and the live panel, which keeps them. Both go through the overrides, so a
 * name or a moved block can change numbering as well as text. The last test builds its transcripts
 * from scripted tokens and diarizer frames instead, and requires the panel runs to be the same
 * however the stream was cut into batches.
 */
#include "transcription/live-transcript.hpp"

#include <random>

#include <gtest/gtest.h>

#include "transcription/nemotron-segments.hpp"
#include "transcription/speaker-segmenter.hpp"

namespace transcription {
namespace {

using Segments = std::vector<Segment>;
using Turns = std::vector<SpeakerTurn>;

// mic:0 talks for 30 s, mic:1 coughs for half a second, sys:0 answers for 20 s.
LiveTranscript meeting() {
    // The arguments are mic segments, system segments, mic turns, system turns. "Thanks" (31.0 to
    // 31.4) lies inside the cough's turn, so its label shows whether mic:1 was kept.
    return LiveTranscript(Segments{{"Good", 0, 0.5}, {"morning.", 0.5, 1.0}, {"Thanks", 31.0, 31.4}},
                          Segments{{"Hello", 40, 41}, {"all.", 41, 42}},
                          Turns{{"mic:0", 0, 30}, {"mic:1", 31, 31.5}}, Turns{{"sys:0", 40, 60}});
}

TEST(LiveTranscript, NoteValuesPruneSpuriousSpeakersUnlessTheUserTouchedThem) {
    LiveTranscript transcript = meeting();
    // A pruned speaker's turn is handed to mic:0 with its times unchanged, not removed. "Thanks"
    // therefore becomes speaker 1, and sys:0 takes number 2 where the panel gives it 3.
    EXPECT_EQ(transcript.noteTurnsByChannel()[0], (Turns{{"mic:0", 0, 30}, {"mic:0", 31, 31.5}}));
    EXPECT_EQ(transcript.noteText(), "[0:00] [speaker 1] Good morning.\n\n[0:31] [speaker 1] Thanks\n\n[0:40] [speaker 2] Hello all.");
    EXPECT_EQ(transcript.noteSpeakerNumbers(), (SpeakerNumbering{{"mic:0", 1}, {"sys:0", 2}}));
    // The live panel still shows every diarized speaker.
    EXPECT_EQ(transcript.distinctSpeakers(), 3u);
    EXPECT_EQ(transcript.panelText(), "[speaker 1] Good morning.\n\n[speaker 2] Thanks\n\n[speaker 3] Hello all.");

    // Naming the cough keeps it; a name for a slot no segment has is left out.
    transcript.overrides.setName("Bo", "mic:1");
    transcript.overrides.setName("Nobody", "sys:7");
    EXPECT_EQ(transcript.noteTurnsByChannel()[0], (Turns{{"mic:0", 0, 30}, {"mic:1", 31, 31.5}}));
    // Names are keyed by note number. Now that mic:1 is kept it is number 2, so Bo appears under
    // 2, while sys:7 has no number to be listed under.
    EXPECT_EQ(transcript.noteSpeakerNames(), (NumberedNames{{2, "Bo"}}));
    EXPECT_EQ(transcript.noteText(), "[0:00] [speaker 1] Good morning.\n\n[0:31] [speaker 2] Thanks\n\n[0:40] [speaker 3] Hello all.");

    // Moving the 30 s speaker's whole span to the cough's slot: mic:0 keeps no airtime
    // after the move, yet it survived without the moves, so it still is not pruned.
    LiveTranscript moved = meeting();
    moved.overrides.move(LiveBlock{"mic:0", {Channel::mic}, 0, 30, true}, LiveSpeakerOverrides::Target::slot("mic:1"));
    // This turn of 0.2 s is shorter than the cough pruned above, so it would go if pruning judged
    // mic:0 by what the move leaves it.
    moved.micTurns.push_back({"mic:0", 32, 32.2});
    EXPECT_EQ(moved.effectiveMicTurns(), (Turns{{"mic:1", 0, 30}, {"mic:1", 31, 31.5}, {"mic:0", 32, 32.2}}));
    EXPECT_EQ(moved.noteTurnsByChannel()[0], moved.effectiveMicTurns());
}

TEST(LiveTranscript, LoneSpeakerLabelsFollowTheFlagAndTheOverrides) {
    // One mic speaker and no system turns: the note leaves the label out, while the phone note
    // numbers the speaker regardless.
    LiveTranscript lone(Segments{{"Just", 0, 1}, {"me.", 1, 2}}, {}, Turns{{"mic:0", 0, 3}}, {});
    EXPECT_EQ(lone.noteText(), "[0:00] Just me.");
    EXPECT_TRUE(lone.noteSpeakerNumbers().empty());
    EXPECT_EQ(lone.phoneNoteSpeakerNumbers(), (SpeakerNumbering{{"mic:0", 1}}));
    EXPECT_EQ(lone.phoneNoteText(), "[0:00] [speaker 1] Just me.");

    LiveTranscript flagged = lone;
    flagged.labelsLoneSpeaker = true;
    // The flag takes part in equality, so transcripts that differ in nothing else compare unequal.
    EXPECT_NE(flagged, lone);
    EXPECT_EQ(flagged.noteText(), "[0:00] [speaker 1] Just me.");
    EXPECT_EQ(flagged.noteSpeakerNumbers(), (SpeakerNumbering{{"mic:0", 1}}));

    // Copied from lone, not from flagged, so the flag is still off and the label below comes from
    // the name alone.
    LiveTranscript named = lone;
    named.overrides.setName("Ann", "mic:0");
    EXPECT_TRUE(named.noteLabelsLoneSpeaker());
    EXPECT_EQ(named.noteSpeakerNames(), (NumberedNames{{1, "Ann"}}));
    EXPECT_EQ(named.phoneNoteSpeakerNames(), (NumberedNames{{1, "Ann"}}));
    auto saved = LiveTranscriptDerived::saved(named);
    EXPECT_EQ(saved.panelText, "[Ann] Just me.");
    for (const LivePanelRun& run : saved.panelRuns) EXPECT_FALSE(run.pending);
    EXPECT_EQ(saved.distinctSpeakers, 1u);
}

TEST(LiveTranscript, EmptyTranscriptGivesEmptyValues) {
    // A turn is present but no segment is, so emptiness and numbering must follow the words and
    // not the diarizer.
    LiveTranscript empty({}, {}, Turns{{"mic:0", 0, 3}}, {});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.noteText(), "");
    EXPECT_EQ(empty.panelText(), "");
    EXPECT_EQ(empty.flatText(), "");
    EXPECT_TRUE(empty.noteSpeakerNumbers().empty());
    EXPECT_TRUE(empty.noteSpeakerNames().empty());
    EXPECT_TRUE(LiveTranscriptDerived(empty, false, true).panelRuns.empty());
    EXPECT_EQ(empty.applyingAliases({}), empty);
}

TEST(LiveTranscript, DerivedPanelCountsGraphemesAndAppliesAliases) {
    LiveTranscript transcript(Segments{{"kwor", 0, 1}, {"bel", 1, 2}, {"e\u0301t\u00E9", 2, 3}}, {}, {}, {});
    // The alias matches across two segments. The merged one runs from the start of the first to
    // the end of the last, 0 to 2.
    auto aliased = transcript.applyingAliases({{"kwor bel", "Quorbel"}});
    EXPECT_EQ(aliased.micSegments, (Segments{{"Quorbel", 0, 2}, {"e\u0301t\u00E9", 2, 3}}));
    LiveTranscriptDerived derived(aliased, false, false);
    EXPECT_EQ(derived.panelText, "Quorbel e\u0301t\u00E9");
    // 7 for "Quorbel", 1 for the space and 3 for the last word make 11; counting code points would
    // give 12.
    EXPECT_EQ(derived.panelTextLength, 11u);  // "é" written with a combining mark is one character
    EXPECT_EQ(derived.distinctSpeakers, 0u);
}

// Token timings and diarizer frames of both channels of one scripted recording.
struct Stream {
    // Index 0 is the mic channel and 1 the system channel, the order feed() uses for its
    // segmenters.
    std::vector<sonavel::TokenTiming> tokens[2];
    std::vector<float> frames[2];  // frame-major, 8 slots
};

// The distributions may give other values with another standard library, so tests should compare
// results from one stream with each other and not with fixed text.
Stream scriptedStream(std::uint32_t seed) {
    std::mt19937 random(seed);
    Stream stream;
    // U+2581 marks the start of a word; pieces without it, such as "ing" or "?", continue the word
    // before.
    const char* pieces[] = {"\u2581so", "\u2581we", "\u2581met", "ing", "\u2581to", "day.", "\u2581ok", "?"};
    for (int c = 0; c < 2; ++c) {
        double clock = c * 0.7;
        for (int i = 0; i < 160; ++i) {
            const char* piece = pieces[std::uniform_int_distribution<int>(0, 7)(random)];
            stream.tokens[c].push_back({piece, 0, clock, clock + 0.1, 0.9f});
            // About one token in ten is followed by a long pause: the next starts 2.5 later
            // instead of 0.12.
            clock += std::uniform_int_distribution<int>(0, 9)(random) == 0 ? 2.5 : 0.12;
        }
        // The script counts 100 frames per unit of clock and adds 50, so the frames run on past
        // the last token.
        const int frameCount = static_cast<int>(clock * 100) + 50;
        stream.frames[c].assign(static_cast<std::size_t>(frameCount) * 8, 0.0f);
        int slot = 0;
        for (int f = 0; f < frameCount; ++f) {
            // Each stretch of 700 frames draws one of slots 0 to 2, possibly the same again. Its
            // frames 0 to 40 stay silent and 41 to 699 are active.
            if (f % 700 == 0) slot = std::uniform_int_distribution<int>(0, 2)(random);
            if (f % 700 > 40) stream.frames[c][static_cast<std::size_t>(f) * 8 + slot] = 0.9f;
        }
    }
    return stream;
}

// Feeds the stream in batches of the given sizes and derives the panel at the end.
LiveTranscriptDerived feed(const Stream& stream, std::size_t tokensPerBatch, std::size_t framesPerBatch) {
    NemotronSegmentBuilder builders[2] = {NemotronSegmentBuilder(0), NemotronSegmentBuilder(0)};
    SpeakerSegmenter segmenters[2] = {SpeakerSegmenter("mic:"), SpeakerSegmenter("sys:")};
    std::size_t tokens[2] = {0, 0};
    std::size_t frames[2] = {0, 0};
    Segments words[2];
    LiveSpeakerOverrides overrides;
    overrides.setName("Host", "mic:0");
    bool more = true;
    while (more) {
        more = false;
        for (int c = 0; c < 2; ++c) {
            tokens[c] = std::min(stream.tokens[c].size(), tokens[c] + tokensPerBatch);
            // The builder gets every token so far, not just the new ones, and its result replaces
            // the earlier words. With batches of 5 it sees 5, then 10, up to 160.
            words[c] = builders[c].update(std::span(stream.tokens[c]).first(tokens[c]));
            const std::size_t total = stream.frames[c].size() / 8;
            const std::size_t next = std::min(total, frames[c] + framesPerBatch);
            // The segmenter, unlike the builder, gets new frames only. The span reaches to the end
            // of the stream, so the count sets the batch: with 112 frames, the second round starts
            // at value 896. A channel that has run out passes a count of 0 while the other goes
            // on.
            segmenters[c].append(std::span(stream.frames[c]).subspan(frames[c] * 8), static_cast<std::int64_t>(next - frames[c]));
            frames[c] = next;
            more = more || tokens[c] < stream.tokens[c].size() || frames[c] < total;
        }
    }
    for (auto& segmenter : segmenters) segmenter.finish();
    return LiveTranscriptDerived(LiveTranscript(words[0], words[1], segmenters[0].turns(), segmenters[1].turns(), overrides),
                                 false, true);
}

TEST(LiveTranscript, TheSameStreamInOtherBatchSizesGivesTheSameRuns) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const Stream stream = scriptedStream(seed);
        // Both sizes exceed the whole stream, so this is a single round.
        const LiveTranscriptDerived whole = feed(stream, 1000000, 100000000);
        // Without these two checks, empty or one-speaker runs could match each other and the
        // comparison would prove little.
        ASSERT_FALSE(whole.panelRuns.empty());
        EXPECT_GE(whole.distinctSpeakers, 2u);
        // The pairs let tokens and frames advance at different rates. With 1 and 7 the tokens end
        // first: 160 rounds, against at least 282 for the shortest possible script of 1970 frames.
        for (auto [tokenBatch, frameBatch] : {std::pair<std::size_t, std::size_t>{1, 7}, {5, 112}, {13, 1000}}) {
            SCOPED_TRACE(testing::Message() << tokenBatch << " tokens, " << frameBatch << " frames");
            EXPECT_EQ(feed(stream, tokenBatch, frameBatch).panelRuns, whole.panelRuns);
        }
    }
}

}  // namespace
}  // namespace transcription
