/*
 * Follows the two texts of a live transcript, confirmed and volatile, as windows arrive, withdraw
 * words or start in the middle of one. Each case sets both texts directly, applies one operation
 * and compares both afterwards, because text can move from one to the other. Replacements matter
 * throughout: the shown text may differ from what the tokens spell, so retracting and joining have
 * to find the word as it was rendered.
 */
#include "sonavel/asr/parakeet/sliding-window/sliding-window-transcript.hpp"

#include <gtest/gtest.h>

#include "support/log-capture.hpp"

namespace sonavel {
namespace {

// Sets the two texts without going through updateTranscriptionState(), so a case can start from
// any combination.
SlidingWindowTranscript texts(std::string confirmed, std::string volatileText) {
    SlidingWindowTranscript transcript;
    transcript.confirmedTranscript = std::move(confirmed);
    transcript.volatileTranscript = std::move(volatileText);
    return transcript;
}

// A missing word and an empty one are different inputs, hence the optional; applied = false makes
// a suggestion that must not be rendered.
RescoringResult replacement(std::string original, std::optional<std::string> word, bool applied = true) {
    RescoringResult result;
    result.originalWord = std::move(original);
    result.replacementWord = std::move(word);
    result.shouldReplace = applied;
    return result;
}

TEST(SlidingWindowTranscriptTest, ConfirmedWindowsPromoteTheVolatileTail) {
    const AppLogger logger("SlidingWindowTest");
    struct Row {
        std::string confirmed, volatileText, window;
        bool confirm;
        std::string expectedConfirmed, expectedVolatile;
    };
    // A confirmed window promotes the old volatile text, not its own: with "good day", "hello" and
    // "world", "hello" is confirmed and "world" becomes volatile. An unconfirmed window is
    // appended to the volatile text. An empty side adds no separator, so no stray spaces appear.
    const Row rows[] = {
        {"", "hello", "world", true, "hello", "world"},
        {"good day", "hello", "world", true, "good day hello", "world"},
        {"good day", "hello", "world", false, "good day", "hello world"},
        {"a", "hello", "", false, "a", "hello"},
        {"a", "hello", "", true, "a hello", ""},
        {"a", "", "b", true, "a", "b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.confirmed + "|" + row.volatileText + "|" + row.window);
        auto transcript = texts(row.confirmed, row.volatileText);
        transcript.updateTranscriptionState(0.9f, row.window, row.confirm, " ", 12.0, 10.0, logger);
        EXPECT_EQ(transcript.confirmedTranscript, row.expectedConfirmed);
        EXPECT_EQ(transcript.volatileTranscript, row.expectedVolatile);
    }
    // A Japanese stream joins without separators.
    auto japanese = texts("", "はい");
    japanese.updateTranscriptionState(0.5f, "こんにちは", false, "", 4.0, 10.0, logger);
    EXPECT_EQ(japanese.volatileTranscript, "はいこんにちは");

    testsupport::LogCapture log;
    auto logged = texts("", "hello");
    // 12.3 s meets the 10 s minimum, so the second call can only be held back by its confidence,
    // while the third, with 4.0 s, is put down to context. The messages quote the window alone:
    // 'again', although the volatile text is "world again" by then.
    logged.updateTranscriptionState(0.9f, "world", true, " ", 12.3, 10.0, logger);
    logged.updateTranscriptionState(0.5f, "again", false, " ", 12.3, 10.0, logger);
    logged.updateTranscriptionState(0.5f, "more", false, " ", 4.0, 10.0, logger);
    EXPECT_EQ(log.messages("SlidingWindowTest"),
              (std::vector<std::string>{"CONFIRMED (0.9, 12.3s context): promoted to confirmed; new volatile 'world'",
                                        "VOLATILE (0.5): low confidence - updated volatile 'again'",
                                        "VOLATILE (0.5): insufficient context (4.0s) - updated volatile 'more'"}));
}

TEST(SlidingWindowTranscriptTest, WithdrawnTextIsRetracted) {
    struct Row {
        std::string confirmed, volatileText, dropped;
        bool japanese;
        std::string expectedConfirmed, expectedVolatile;
    };
    // The volatile end is tried first, then the confirmed one. "thereafter" does not end in the
    // word "there", so "so there" loses it instead and becomes "so". The separator goes with the
    // word. Japanese has no spaces to mark a word, so there a plain suffix is enough.
    const Row rows[] = {
        {"", "hi there", "there", false, "", "hi"},
        {"there", "thereafter", "there", false, "", "thereafter"},
        {"so there", "thereafter", "there", false, "so", "thereafter"},
        {"", "there", "there", false, "", ""},
        {"", "はいこんにちは", "こんにちは", true, "", "はい"},
        {"", "hi there", "ere", false, "", "hi there"},  // never part of a word
        {"", "cafe\u0301 ole\u0301", "ole\u0301", false, "", "cafe\u0301"},  // counted in characters
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.volatileText + " - " + row.dropped);
        auto transcript = texts(row.confirmed, row.volatileText);
        transcript.retractDroppedText(row.dropped, row.japanese);
        EXPECT_EQ(transcript.confirmedTranscript, row.expectedConfirmed);
        EXPECT_EQ(transcript.volatileTranscript, row.expectedVolatile);
    }
    // As the previous window rendered it: through its replacements, or its last word.
    auto rendered = texts("", "flights to New York");
    // The dropped tokens spell "new york" but the screen shows "New York", so the recorded
    // replacement has to be applied before the text is searched.
    rendered.lastWindowReplacements = {replacement("new york", "New York")};
    rendered.retractDroppedText("new york", false);
    EXPECT_EQ(rendered.volatileTranscript, "flights to");
    auto lastWord = texts("", "see you tomorrow");
    // "tomorow" appears nowhere in the shown text; the remembered last word tells which word to
    // take away instead.
    lastWord.lastWindowRenderedLastWord = "tomorrow";
    lastWord.retractDroppedText("tomorow", false);
    EXPECT_EQ(lastWord.volatileTranscript, "see you");
}

TEST(SlidingWindowTranscriptTest, ReplacementsAndTheLastWordShown) {
    const auto newYork = replacement("new york", "New York");
    EXPECT_EQ(SlidingWindowTranscript::renderingReplacements("flights to new york today", {newYork}), "flights to New York today");
    EXPECT_EQ(SlidingWindowTranscript::renderingReplacements("flights to boston", {newYork}), "flights to boston");
    // One replacement changes one place, the last match, so the earlier "new york" keeps its
    // spelling.
    EXPECT_EQ(SlidingWindowTranscript::renderingReplacements("new york or new york", {newYork}), "new york or New York");
    // Three that must do nothing: one not marked for replacing, one with an empty new word and one
    // with an empty original.
    EXPECT_EQ(SlidingWindowTranscript::renderingReplacements("new york", {replacement("new york", "New York", false),
                                                                          replacement("new york", ""), replacement("", "X")}),
              "new york");
    EXPECT_EQ(SlidingWindowTranscript::renderingReplacements("  a   b ", {}), "a b");

    const auto tomorrow = replacement("tomorow", "tomorrow");
    EXPECT_EQ(SlidingWindowTranscript::renderedLastWord("see you tomorow", "see you tomorrow", {tomorrow}), "tomorrow");
    // Matching ignores case and punctuation, and the answer is the replacement's own word,
    // "tomorrow", not "Tomorrow!" as rendered. Without a replacement word the last word of the
    // rendered text is used.
    EXPECT_EQ(SlidingWindowTranscript::renderedLastWord("see you Tomorow!", "see you Tomorrow!", {tomorrow}), "tomorrow");
    EXPECT_EQ(SlidingWindowTranscript::renderedLastWord("see you tomorow", "see you then", {replacement("tomorow", std::nullopt)}),
              "then");
    EXPECT_EQ(SlidingWindowTranscript::renderedLastWord("", "x", {tomorrow}), std::nullopt);
    EXPECT_EQ(SlidingWindowTranscript::renderedLastWord("a", "", {}), std::nullopt);
}

TEST(SlidingWindowTranscriptTest, MidWordJoins) {
    auto transcript = texts("", "the conf");
    // The shown text ends in "conf", the third argument, so the fragment "iguration" is glued on
    // and only the rest of the window is returned.
    EXPECT_EQ(transcript.joinMidWordWindow("iguration is", "iguration is", "conf"), "is");
    EXPECT_EQ(transcript.volatileTranscript, "the configuration");

    auto rendered = texts("", "the SQL");
    // Here the word was rendered as "SQL", which does not end in "seq". Gluing would give
    // "SQLuel", so the fragment is discarded and just its comma is kept.
    EXPECT_EQ(rendered.joinMidWordWindow("uel, yes", "uel, yes", "seq"), "yes");
    EXPECT_EQ(rendered.volatileTranscript, "the SQL,");

    // Rescoring changed the window's first word: nothing is joined.
    auto changed = texts("", "the conf");
    EXPECT_EQ(changed.joinMidWordWindow("Iguration is", "iguration is", "conf"), "Iguration is");
    EXPECT_EQ(changed.volatileTranscript, "the conf");

    // Onto the confirmed text when nothing is volatile; nothing to join onto at all.
    auto confirmed = texts("the conf", "");
    // The blanks before the fragment are skipped, and an empty return means the whole window was
    // used up by the join.
    EXPECT_EQ(confirmed.joinMidWordWindow("  ig", "  ig", "conf"), "");
    EXPECT_EQ(confirmed.confirmedTranscript, "the config");
    SlidingWindowTranscript empty;
    EXPECT_EQ(empty.joinMidWordWindow("ing more", "ing more", "x"), "ing more");
    EXPECT_EQ(SlidingWindowTranscript::joiningMidWordStart("a", "   ", "   ", "a"), (std::pair<std::string, std::string>{"a", "   "}));
}

}  // namespace
}  // namespace sonavel
