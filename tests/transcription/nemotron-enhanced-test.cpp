/*
 * Checks how recognised token pieces become the final transcript: pieces are joined into words,
 * shifted by an offset, corrected by acoustic replacements and then by aliases, and matched with
 * speaker turns. The main table compares whole results, so words, times, speakers and the list of
 * applied terms must agree together. A last test covers the error type that carries a failure's
 * reason.
 */
#include "transcription/nemotron-enhanced.hpp"

#include <gtest/gtest.h>

namespace transcription {
namespace {

using sonavel::TokenTiming;
using Timings = std::vector<TokenTiming>;
using Replacements = std::vector<VocabularyRescoring::Replacement>;
using Speakers = std::vector<std::optional<std::string>>;

TokenTiming piece(std::string token, double start, double end) { return {std::move(token), 3, start, end, 0.8f}; }

// Seven pieces give five words: the tag gives none, and "ed" lacks the leading mark, so it joins
// "z" into "zed" from 2.0 to 2.4. "ZED" and "zed" differ in case alone, to test matching that
// ignores case.
const Timings spoken{piece("<en>", 0, 0),         piece("\u2581Kwor", 0.0, 0.4), piece("\u2581bel", 0.4, 0.8),
                     piece("\u2581met", 1.0, 1.3), piece("\u2581ZED", 1.4, 1.6),  piece("\u2581z", 2.0, 2.2),
                     piece("ed", 2.2, 2.4)};

TEST(NemotronEnhanced, WordsCorrectedAcousticallyThenByAliasesWithSpeakers) {
    // "met" starts at 1.0, in the gap between the turns, but runs to 1.3 and so overlaps mic:1 by
    // 0.1 s.
    const std::vector<SpeakerTurn> turns{{"mic:0", 0.0, 0.9}, {"mic:1", 1.2, 2.5}};
    struct Case {
        const char* name;
        Timings timings;
        std::vector<SpeakerTurn> turns;
        Replacements acoustic;
        Replacements aliases;
        std::vector<Segment> segments;
        Speakers speakers;
        std::vector<std::string> applied;
    };
    // A replacement for two words keeps the outer times: "Kwor" at 0.0-0.4 and "bel" at 0.4-0.8
    // become "Quorbel" at 0.0-0.8. Without turns there is still one empty speaker for each word,
    // and without words no term counts as applied.
    const Case cases[] = {
        {"no timings", {}, turns, {{"kwor bel", "Quorbel"}}, {{"zed", "Zed"}}, {}, {}, {}},
        {"no turns", spoken, {}, {}, {},
         {{"Kwor", 0.0, 0.4}, {"bel", 0.4, 0.8}, {"met", 1.0, 1.3}, {"ZED", 1.4, 1.6}, {"zed", 2.0, 2.4}},
         Speakers(5), {}},
        // The aliases run on the acoustically corrected words: "Quorbel" is already there,
        // and the alias of the same term is listed once, where the acoustics applied it.
        {"a term from both, listed once", spoken, turns, {{"kwor bel", "Quorbel"}}, {{"zed", "Quorbel"}},
         {{"Quorbel", 0.0, 0.8}, {"met", 1.0, 1.3}, {"Quorbel", 1.4, 1.6}, {"Quorbel", 2.0, 2.4}},
         {"mic:0", "mic:1", "mic:1", "mic:1"}, {"Quorbel"}},
        // The acoustic replacement keeps "ZED" but counts; the aliases then change every "zed".
        {"terms differing in case both listed", spoken, turns, {{"zed", "ZED"}}, {{"zed", "Zed"}},
         {{"Kwor", 0.0, 0.4}, {"bel", 0.4, 0.8}, {"met", 1.0, 1.3}, {"Zed", 1.4, 1.6}, {"Zed", 2.0, 2.4}},
         {"mic:0", "mic:0", "mic:1", "mic:1", "mic:1"}, {"ZED", "Zed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = NemotronEnhanced::result(c.timings, c.turns, 0, c.acoustic, c.aliases);
        EXPECT_EQ(result, (MultilingualTranscription::Result{c.segments, c.speakers, 0, c.applied, {}}));
    }
}

TEST(NemotronEnhanced, AnOffsetShiftsWordsBeforeSpeakersAreGiven) {
    // Unshifted, "met" (1.0-1.5) falls to mic:0; shifted by 2.5 it lies in mic:1's turn.
    const std::vector<SpeakerTurn> turns{{"mic:0", 0.0, 1.5}, {"mic:1", 3.4, 4.2}};
    const Timings timings{piece("\u2581met", 1.0, 1.5)};
    EXPECT_EQ(NemotronEnhanced::result(timings, turns, 0, {}, {}).speakers, (Speakers{"mic:0"}));
    // The turns are not shifted, only the word: 1.0-1.5 becomes 3.5-4.0, inside 3.4-4.2. Matching
    // speakers before the shift would give mic:0.
    const auto shifted = NemotronEnhanced::result(timings, turns, 2.5, {}, {});
    EXPECT_EQ(shifted.segments, (std::vector<Segment>{{"met", 3.5, 4.0}}));
    EXPECT_EQ(shifted.speakers, (Speakers{"mic:1"}));
}

TEST(MultilingualTranscriptionFailure, IsAnErrorEqualByItsReason) {
    const MultilingualTranscriptionFailure failure("models unavailable");
    // Read through the base class, so a handler for std::exception gets the reason too.
    EXPECT_STREQ(static_cast<const std::exception&>(failure).what(), "models unavailable");
    EXPECT_EQ(failure, MultilingualTranscriptionFailure("models unavailable"));
    EXPECT_FALSE(failure == MultilingualTranscriptionFailure("other"));
}

}  // namespace
}  // namespace transcription
