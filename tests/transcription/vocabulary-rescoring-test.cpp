/*
 * Checks how token timings are cut into windows of audio, how language tags are dropped, how
 * replacements take the spelling of a known term, and how they are applied to timed segments. A
 * window carries times relative to its own start, so that start must be added to place them in the
 * whole recording. Replacements run in list order, on the text that earlier ones have left.
 */
#include "transcription/vocabulary-rescoring.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace transcription {
namespace {

using sonavel::TokenTiming;
using Timings = std::vector<TokenTiming>;
using Segments = std::vector<Segment>;
using VocabularyRescoring::Replacement;
using VocabularyRescoring::SampleRange;
using VocabularyRescoring::Window;

// The second and last values are the same for each piece, so comparisons turn on the token text
// and its times.
TokenTiming piece(std::string token, double start, double end) { return {std::move(token), 7, start, end, 0.5f}; }

TEST(VocabularyRescoring, WindowsOfSpeechWithASecondOfMargin) {
    struct Case {
        const char* name;
        Timings timings;
        std::size_t sampleCount;
        double sampleRate;
        std::vector<Window> expected;
    };
    // In the first case b starts a word (U+2581) 1.5 s after a, more than the limit of 1.0, so a
    // new window opens. Its samples run from (2.0 - 1) * 16000 = 16000 to (2.4 + 1) * 16000 =
    // 54400, and its times shift by 1.0. In the third case the last token gives the end, (3.0 + 1)
    // * 16000 = 64000, although the first one lasts until 4.0. A window that would start past the
    // audio is dropped.
    const Case cases[] = {
        {"two words a second apart",
         {piece("\u2581a", 0.5, 0.8), piece("\u2581b", 2.0, 2.4)},
         160000,
         16000,
         {{{0, 28800}, {piece("\u2581a", 0.5, 0.8)}, 0.0}, {{16000, 54400}, {piece("\u2581b", 1.0, 1.4)}, 1.0}}},
        {"a piece inside a word joins however late",
         {piece("\u2581a", 0.5, 0.8), piece("b", 5.0, 5.5)},
         160000,
         16000,
         {{{0, 104000}, {piece("\u2581a", 0.5, 0.8), piece("b", 5.0, 5.5)}, 0.0}}},
        {"upper follows the last token, not the latest end",
         {piece("\u2581a", 2.0, 4.0), piece("\u2581b", 2.5, 3.0)},
         160000,
         16000,
         {{{16000, 64000}, {piece("\u2581a", 1.0, 3.0), piece("\u2581b", 1.5, 2.0)}, 1.0}}},
        {"margins capped at the audio", {piece("\u2581a", 0.2, 0.9)}, 20000, 16000, {{{0, 20000}, {piece("\u2581a", 0.2, 0.9)}, 0.0}}},
        {"a group past the end of the audio", {piece("\u2581a", 0.1, 0.2), piece("\u2581b", 12.0, 12.5)}, 32000, 16000,
         {{{0, 19200}, {piece("\u2581a", 0.1, 0.2)}, 0.0}}},
        {"no timings", {}, 160000, 16000, {}},
        {"no samples", {piece("\u2581a", 0.5, 0.8)}, 0, 16000, {}},
        {"no sample rate", {piece("\u2581a", 0.5, 0.8)}, 160000, 0, {}},
        {"a non-finite time widens to the edges", {piece("\u2581a", NAN, NAN)}, 1000, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument limits how far after the first token a word may start and still join
        // the window; it is not the margin, which is also one second.
        const auto windows = VocabularyRescoring::windows(c.timings, c.sampleCount, c.sampleRate, 1.0);
        if (std::string_view(c.name).starts_with("a non-finite")) {
            // NaN times cannot compare equal; the window is the whole audio.
            ASSERT_EQ(windows.size(), 1u);
            EXPECT_EQ(windows[0].samples, (SampleRange{0, 1000}));
            continue;
        }
        EXPECT_EQ(windows, c.expected);
    }
}

// Against a brute-force statement of the window rules: windows in order, each starting at
// a word more than `seconds` after the previous window's first token, and every token
// lands in exactly one window with its times relative to the window's start.
TEST(VocabularyRescoring, WindowsCoverEveryTokenOnceOnRandomTimings) {
    std::mt19937 random(11);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        Timings timings;
        double clock = std::uniform_real_distribution<double>(0, 3)(random);
        const int count = std::uniform_int_distribution<int>(1, 60)(random);
        for (int i = 0; i < count; ++i) {
            // The first token may lack the word mark; it still opens the first window.
            const bool word = std::bernoulli_distribution(0.7)(random);
            const double length = std::uniform_real_distribution<double>(0.02, 0.6)(random);
            timings.push_back(piece(word ? "\u2581w" : "x", clock, clock + length));
            // Steps count from the start of a token, so tokens may overlap, but their starts do
            // not go back.
            clock += std::uniform_real_distribution<double>(0, 1.5)(random);
        }
        const double rate = 100;
        // Five spare seconds hold the last token, at most 0.6 s long, and its margin, so no window
        // falls past the end of the audio.
        const auto sampleCount = static_cast<std::size_t>(std::ceil((clock + 5) * rate));
        const double seconds = std::uniform_real_distribution<double>(0.5, 10)(random);
        const auto windows = VocabularyRescoring::windows(timings, sampleCount, rate, seconds);

        // Index of the first token not yet found in a window; the windows must use up the timings
        // in order.
        std::size_t next = 0;
        for (const Window& window : windows) {
            ASSERT_LT(next, timings.size());
            const TokenTiming& first = timings[next];
            // One second before the first token, cut to a whole sample and held at 0: a start of
            // 2.347 gives 134, and the window then starts at 1.34.
            EXPECT_EQ(window.samples.lower, static_cast<std::size_t>(std::max(0.0, std::trunc(rate * (first.startTime - 1)))));
            EXPECT_DOUBLE_EQ(window.start, static_cast<double>(window.samples.lower) / rate);
            for (std::size_t k = 0; k < window.timings.size(); ++k) {
                const TokenTiming& original = timings[next + k];
                EXPECT_EQ(window.timings[k].token, original.token);
                EXPECT_NEAR(window.timings[k].startTime + window.start, original.startTime, 1e-9);
                EXPECT_NEAR(window.timings[k].endTime + window.start, original.endTime, 1e-9);
                // Pieces inside a word are exempt from the limit, because a word is not split
                // between windows.
                if (k > 0 && original.token.starts_with("\u2581")) {
                    EXPECT_LE(original.startTime - first.startTime, seconds);
                }
            }
            next += window.timings.size();
            if (next < timings.size()) {
                EXPECT_TRUE(timings[next].token.starts_with("\u2581"));
                // A window must not close early: the next one opens at a word past the limit.
                EXPECT_GT(timings[next].startTime - first.startTime, seconds);
            }
        }
        // A token left over here would belong to no window.
        EXPECT_EQ(next, timings.size());
    }
}

TEST(VocabularyRescoring, LanguageTagsAndCaseCanonicalisation) {
    // A token is dropped when the whole of it is a tag in angle brackets; a lone bracket, or
    // brackets within a longer token, stay.
    const Timings timings{piece("<en>", 0, 0), piece("<", 0, 1), piece(">", 1, 2), piece("\u2581<b>c", 2, 3), piece("<|x|>", 3, 4)};
    EXPECT_EQ(VocabularyRescoring::withoutLanguageTags(timings),
              (Timings{piece("<", 0, 1), piece(">", 1, 2), piece("\u2581<b>c", 2, 3)}));

    const std::vector<std::string> canonical{"Quorbel", "\u00c9tienne"};
    const std::vector<Replacement> replacements{
        {"kwor bel", "QUORBEL"}, {"kwor", "Quorbell"}, {"a tienne", "\u00e9TIENNE"}, {"x", "quorbel"}};
    // A replacement takes the canonical spelling when the two differ in case alone; "Quorbell" has
    // an extra letter and stays. The spelling to look for is left as it is.
    EXPECT_EQ(VocabularyRescoring::canonicalizingCase(replacements, canonical),
              (std::vector<Replacement>{{"kwor bel", "Quorbel"}, {"kwor", "Quorbell"}, {"a tienne", "\u00c9tienne"}, {"x", "Quorbel"}}));
}

TEST(VocabularyRescoring, CaseIsIgnoredByFullCaseFolding) {
    // Pairs that lower-casing alone keeps apart, or that it joins only by accident.
    struct Case {
        std::string canonical;
        std::string heard;
        bool same;
    };
    // Folding can change the length of a word: ß becomes ss, so "STRASSE" matches and "STRASE",
    // with one S, does not.
    const Case cases[] = {
        {"Straße", "STRASSE", true},
        {"Straße", "strasse", true},
        {"\u0130zmir", "i\u0307zmir", true},      // İ folds to i and a combining dot
        {"\u03a3\u03bf\u03c6\u03af\u03b1", "\u03c3\u03bf\u03c6\u03af\u03b1", true},  // capital and small sigma
        {"\u1e9e", "ss", true},                    // capital sharp s
        {"Straße", "STRASE", false},
        {"\u0130zmir", "izmir", false},            // the dot is kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heard);
        const std::vector<Replacement> replacements{{"x", c.heard}};
        const std::vector<std::string> canonical{c.canonical};
        // The result shows whether the two were taken as equal: the canonical spelling if so,
        // otherwise the replacement unchanged.
        EXPECT_EQ(VocabularyRescoring::canonicalizingCase(replacements, canonical).front().replacement,
                  c.same ? c.canonical : c.heard);
    }
}

TEST(VocabularyRescoring, EachReplacementChangesTheFirstPlaceItMatches) {
    const Segments spoken{{"Kwor", 0, 1}, {"bel", 1, 2}, {"and", 2, 3}, {"kwor", 3, 4}, {"bel.", 4, 5}};
    struct Case {
        const char* name;
        std::vector<Replacement> replacements;
        Segments segments;
        Segments expected;
        std::vector<std::string> applied;
    };
    // The second case lists one rule twice: the first pass changes the pair at 0 to 2, the second
    // finds the pair at 3 to 5, and the term is reported once. In the third, "quorbel and" matches
    // only because the rule before it has written "Quorbel", and the joined segment spans 0 to 3.
    // Spellings are compared word by word, so the double space in "kwor  bel" makes no difference.
    const Case cases[] = {
        {"first pair only", {{"kwor bel", "Quorbel"}}, spoken, {{"Quorbel", 0, 2}, {"and", 2, 3}, {"kwor", 3, 4}, {"bel.", 4, 5}}, {"Quorbel"}},
        {"listed twice, both pairs", {{"kwor bel", "Quorbel"}, {"kwor bel", "Quorbel"}}, spoken,
         {{"Quorbel", 0, 2}, {"and", 2, 3}, {"Quorbel.", 3, 5}}, {"Quorbel"}},
        {"later ones see earlier changes", {{"kwor bel", "Quorbel"}, {"quorbel and", "Q and"}}, spoken,
         {{"Q and", 0, 3}, {"kwor", 3, 4}, {"bel.", 4, 5}}, {"Quorbel", "Q and"}},
        {"punctuation around the match stays", {{"kwor  bel", "Quorbel"}}, {{"(kwor", 0, 1}, {"BEL)!", 1, 2}}, {{"(Quorbel)!", 0, 2}}, {"Quorbel"}},
        {"no words or no match", {{"--", "dash"}, {"zed", "Zed"}}, spoken, spoken, {}},
        {"more words than segments", {{"a b c", "ABC"}}, {{"a", 0, 1}}, {{"a", 0, 1}}, {}},
        {"nothing to change", {{"kwor", "Quorbel"}}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = VocabularyRescoring::apply(c.replacements, c.segments);
        EXPECT_EQ(result.segments, c.expected);
        EXPECT_EQ(result.applied, c.applied);
    }
}

}  // namespace
}  // namespace transcription
