/*
 * Checks how token pieces are joined into timed words, both from a complete list and by a builder
 * that is handed a growing list again and again. The one-shot function is tested on a small table
 * first and then serves as the reference for the builder on random lists. A separate test pins the
 * engine names and quality strings, together with the label rules that go with each engine.
 */
#include "transcription/nemotron-segments.hpp"

#include <random>

#include <gtest/gtest.h>

#include "transcription/transcription-engine.hpp"

namespace transcription {
namespace {

using sonavel::TokenTiming;
using Timings = std::vector<TokenTiming>;

TokenTiming piece(std::string token, double start, double end) { return {std::move(token), 0, start, end, 0.9f}; }

TEST(NemotronSegments, WordsFromPieces) {
    struct Case {
        const char* name;
        Timings timings;
        std::vector<Segment> expected;
    };
    // A word runs from its first piece's start to its last piece's end, so "Hel" at 0.0-0.2 and
    // "lo" at 0.2-0.4 give "Hello" at 0.0-0.4. A tag between them neither splits the word nor
    // lends it its times.
    const Case cases[] = {
        {"pieces join into words", {piece("\u2581Hel", 0.0, 0.2), piece("lo", 0.2, 0.4), piece("\u2581world", 0.5, 0.9)},
         {{"Hello", 0.0, 0.4}, {"world", 0.5, 0.9}}},
        {"a first piece without the mark", {piece("so", 0.3, 0.5), piece("\u2581on", 0.6, 0.7)}, {{"so", 0.3, 0.5}, {"on", 0.6, 0.7}}},
        {"tags change nothing", {piece("<en>", 0, 9), piece("\u2581Hel", 0.0, 0.2), piece("<|x|>", 5, 9), piece("lo", 0.2, 0.4)},
         {{"Hello", 0.0, 0.4}}},
        {"a lone mark gives no word", {piece("\u2581", 0.0, 0.1), piece("\u2581so", 0.2, 0.3)}, {{"so", 0.2, 0.3}}},
        {"every leading mark is cut", {piece("\u2581\u2581x", 0.0, 0.1)}, {{"x", 0.0, 0.1}}},
        {"nothing", {}, {}},
        {"tags only", {piece("<en>", 0, 1), piece("<de>", 1, 2)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NemotronSegments::segments(c.timings), c.expected);
    }
    // Uses the first row of the table, so a case put before it would break this check.
    EXPECT_EQ(NemotronSegments::segments(cases[0].timings, 10.0),
              (std::vector<Segment>{{"Hello", 10.0, 10.4}, {"world", 10.5, 10.9}}));
}

TEST(NemotronSegmentBuilder, EqualsTheWholeListAtEveryUpdateOfAGrowingList) {
    std::mt19937 random(7);
    // Mixes word starts and continuations with the awkward tokens: a lone mark, a tag, an empty
    // string and a mark followed by a space.
    const std::vector<std::string> vocabulary{"\u2581the", "\u2581qu", "ick", "s", "\u2581", "<en>", "\u2581fox", "ed", "", "\u2581 "};
    for (int trial = 0; trial < 100; ++trial) {
        SCOPED_TRACE(trial);
        Timings full;
        double clock = 0;
        for (int i = 0; i < 80; ++i) {
            const std::string& token = vocabulary[std::uniform_int_distribution<std::size_t>(0, vocabulary.size() - 1)(random)];
            full.push_back(piece(token, clock, clock + 0.05));
            // Pieces last 0.05 s but start 0.08 s apart, so an end time wrongly taken from the
            // next piece's start would show.
            clock += 0.08;
        }
        NemotronSegmentBuilder builder(3.0);
        std::size_t count = 0;
        bool reset = false;
        while (count < full.size()) {
            // A step of 0 hands the builder the same list again, which must change nothing.
            count = std::min(full.size(), count + std::uniform_int_distribution<std::size_t>(0, 7)(random));
            if (!reset && count > 40) {
                // The recogniser starts over with a shorter list of its own.
                reset = true;
                // Happens once in each trial, since steps of at most 7 cannot jump from 40 to the
                // end at 80. The builder must drop words it has already built; the count then
                // grows to 80 again.
                count = std::uniform_int_distribution<std::size_t>(0, 20)(random);
            }
            // A view into full, which does not change while the builder is fed.
            std::span<const TokenTiming> list(full.data(), count);
            ASSERT_EQ(builder.update(list), NemotronSegments::segments(list, 3.0)) << "after " << count << " timings";
        }
    }
}

TEST(TranscriptionEngines, StringsStoredNotesCarry) {
    using namespace TranscriptionEngines;
    EXPECT_EQ(allCases[0], TranscriptionEngine::apple);
    EXPECT_EQ(rawValue(TranscriptionEngine::apple), "apple");
    EXPECT_EQ(noteEngineName(TranscriptionEngine::apple), "apple-speechanalyzer");
    EXPECT_EQ(noteQuality(TranscriptionEngine::apple), "apple");
    EXPECT_FALSE(ignoresExistingLabels(TranscriptionEngine::apple));
    EXPECT_FALSE(writesWithoutSpeakerLabels(TranscriptionEngine::apple));
    EXPECT_EQ(rawValue(TranscriptionEngine::multilingual), "multilingual");
    EXPECT_EQ(noteEngineName(TranscriptionEngine::multilingual), "nemotron-multilingual-streaming-0.6b@2240ms");
    EXPECT_EQ(noteEngineName(TranscriptionEngine::multilingual).size(), 43u);
    EXPECT_EQ(noteQuality(TranscriptionEngine::multilingual), "verified");
    EXPECT_TRUE(ignoresExistingLabels(TranscriptionEngine::multilingual));
    EXPECT_TRUE(writesWithoutSpeakerLabels(TranscriptionEngine::multilingual));
    EXPECT_EQ(fromRawValue("multilingual"), TranscriptionEngine::multilingual);
    // Matching is exact: another case, a trailing space or an empty string gives no engine.
    for (const char* other : {"Apple", "Multilingual", "", "apple "}) EXPECT_EQ(fromRawValue(other), std::nullopt) << other;

    EXPECT_EQ(nemotronLiveEngineName, "nemotron-multilingual-streaming-0.6b");
    EXPECT_EQ(windowsLiveEngineName, "nemotron-3.5-asr-streaming-0.6b@1120ms+ggml");
    EXPECT_EQ(androidLiveEngineName, "nemotron-3.5-asr-streaming-0.6b@1120ms+onnx");
    for (std::string_view live : {nemotronLiveEngineName, windowsLiveEngineName, androidLiveEngineName}) {
        EXPECT_EQ(liveNoteQuality(live), "nemotron") << live;
    }
    // The last name begins with the whole of nemotronLiveEngineName and still reads "apple", so a
    // live name must match in full and not by its prefix.
    for (const char* other : {"apple-speechanalyzer", "", "nemotron-multilingual-streaming-0.6b@2240ms"}) {
        EXPECT_EQ(liveNoteQuality(other), "apple") << other;
    }
}

}  // namespace
}  // namespace transcription
