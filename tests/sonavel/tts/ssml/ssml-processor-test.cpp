/*
 * Runs SSML strings through SSMLProcessor::process and compares the plain text and the
 * pronunciation overrides that come back. The processor replaces phoneme, sub and say-as elements
 * by what is to be spoken, and a phoneme element also leaves an override holding its symbols, its
 * word and the number of words before it. One test looks at SSMLTagParser alone, whose tags carry
 * the ranges of the elements. Word indexes refer to the marked-up input, not to the cleaned text,
 * which matters when an override is matched to a word.
 */
#include "sonavel/tts/ssml/ssml-processor.hpp"

#include <gtest/gtest.h>

#include "sonavel/tts/ssml/ssml-tag-parser.hpp"

namespace sonavel {
namespace {

TEST(SSMLProcessor, LeavesTextWithoutRecognisedMarkupAlone) {
    // An element counts only with its deciding attribute: ph for phoneme, alias for sub,
    // interpret-as for say-as. The three here lack it, so even their tags stay in the text, as do
    // speak and break.
    for (const char* text : {"Hello world", "<speak>Hi <break time='1s'/> there</speak>", "<phoneme alphabet='ipa'>x</phoneme>",
                             "<sub>WHO</sub>", "<say-as format='mdy'>1/2/2003</say-as>", "a < b"}) {
        SCOPED_TRACE(text);
        const auto result = SSMLProcessor::process(text);
        EXPECT_EQ(result.text, text);
        EXPECT_TRUE(result.phoneticOverrides.empty());
    }
}

TEST(SSMLProcessor, ReplacesPhonemeElementsAndRecordsOverrides) {
    const auto result = SSMLProcessor::process("Say <phoneme alphabet='ipa' ph='təˈmeɪtoʊ'>tomato</phoneme> now");
    EXPECT_EQ(result.text, "Say tomato now");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    const auto& override = result.phoneticOverrides[0];
    EXPECT_EQ(override.wordIndex, 1);
    EXPECT_EQ(override.tokens, std::vector<std::string>{"təˈmeɪtoʊ"});
    EXPECT_EQ(override.raw, "təˈmeɪtoʊ");
    EXPECT_EQ(override.word, "tomato");
    // scalarTokens cuts ph into single code points, nine here with the stress mark on its own,
    // while tokens splits only at spaces and so keeps one entry.
    EXPECT_EQ(override.scalarTokens, (std::vector<std::string>{"t", "ə", "ˈ", "m", "e", "ɪ", "t", "o", "ʊ"}));

    const auto spaced = SSMLProcessor::process("<phoneme ph='t ə m'> x </phoneme>");
    EXPECT_EQ(spaced.text, " x ");  // the content is kept as it is, spaces and all
    EXPECT_EQ(spaced.phoneticOverrides[0].tokens, (std::vector<std::string>{"t", "ə", "m"}));
    EXPECT_EQ(spaced.phoneticOverrides[0].word, "x");
    // A ph of one space still yields an override: tokens holds one empty string rather than
    // nothing, and scalarTokens keeps the space itself.
    const auto blank = SSMLProcessor::process("<phoneme ph=' '>x</phoneme>");
    EXPECT_EQ(blank.phoneticOverrides[0].tokens, std::vector<std::string>{""});
    EXPECT_EQ(blank.phoneticOverrides[0].scalarTokens, std::vector<std::string>{" "});
    // Names match in any case; the quotes need not pair.
    EXPECT_EQ(SSMLProcessor::process("<PHONEME PH='x\">y</PHONEME>").text, "y");
}

TEST(SSMLProcessor, ReplacesSubAndSayAsElements) {
    EXPECT_EQ(SSMLProcessor::process("The <sub alias='World Health Organization'>WHO</sub> said").text,
              "The World Health Organization said");
    EXPECT_EQ(SSMLProcessor::process("<say-as interpret-as='cardinal'>42</say-as>").text, "forty-two");
    // The format sets the spoken order: ymd puts the year first, then month and day.
    EXPECT_EQ(SSMLProcessor::process("On <say-as interpret-as=\"date\" format=\"ymd\">2023-12-25</say-as>.").text,
              "On twenty twenty-three December twenty-fifth.");
    // Only the innermost element is recognised; the outer markup stays as text.
    EXPECT_EQ(SSMLProcessor::process("<sub alias=\"x\"><say-as interpret-as=\"digits\">12</say-as></sub>").text,
              "<sub alias=\"x\">one two</sub>");
}

TEST(SSMLProcessor, CountsWordsBeforeEachElementInTheTextAsWritten) {
    // The second element's index counts the first element's markup: phoneme, ph, a, b, phoneme.
    const auto result = SSMLProcessor::process("one <phoneme ph='a'>b</phoneme> two <phoneme ph='c'>d</phoneme>");
    ASSERT_EQ(result.phoneticOverrides.size(), 2u);
    EXPECT_EQ(result.text, "one b two d");
    EXPECT_EQ(result.phoneticOverrides[0].word, "b");
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 1);
    EXPECT_EQ(result.phoneticOverrides[1].word, "d");
    // Seven is "one", the five words of the first element's markup, and "two".
    EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 7);
    // A sub before the phoneme contributes sub, alias, x, y, sub.
    EXPECT_EQ(SSMLProcessor::process("<sub alias=\"x\">y</sub> <phoneme ph='p'>q</phoneme>").phoneticOverrides[0].wordIndex, 5);
    // A word touching the element is not counted.
    EXPECT_EQ(SSMLProcessor::process("abc<phoneme ph='x'>d</phoneme>").phoneticOverrides[0].wordIndex, 0);
    // Apostrophes of the set, digits and emoji are word characters; ’ is not.
    EXPECT_EQ(SSMLProcessor::process("don't 42 😀 <phoneme ph='x'>d</phoneme>").phoneticOverrides[0].wordIndex, 3);
    // The typographic apostrophe splits the word into "don" and "t", hence 2 where the plain one
    // gives 1.
    EXPECT_EQ(SSMLProcessor::process("don’t <phoneme ph='x'>d</phoneme>").phoneticOverrides[0].wordIndex, 2);
    // '#' has the Unicode Emoji property as a keycap base, so true is expected here.
    EXPECT_TRUE(isEmoji("#"));
    EXPECT_TRUE(isEmoji("😀"));
    EXPECT_FALSE(isEmoji("a"));
}

// With the last element first, a caller can replace each range in turn without shifting the ranges
// still to be handled.
TEST(SSMLTagParser, ListsElementsLastFirst) {
    const auto tags = SSMLTagParser::parse("<say-as interpret-as='digits'>1</say-as> <sub alias='b'>a</sub> "
                                           "<phoneme ph='p'>q</phoneme>");
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<SSMLParsedTag::Phoneme>(tags[0].type));
    EXPECT_TRUE(std::holds_alternative<SSMLParsedTag::Sub>(tags[1].type));
    EXPECT_TRUE(std::holds_alternative<SSMLParsedTag::SayAs>(tags[2].type));
    // The range spans the whole element: 30 characters of opening tag, 1 of content and 9 of
    // closing tag.
    EXPECT_EQ(tags[2].range, (platform::TextRange{0, 40}));
    EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(tags[0].type).alphabet, "ipa");
    EXPECT_EQ(std::get<SSMLParsedTag::SayAs>(tags[2].type).format, std::nullopt);
}

}  // namespace
}  // namespace sonavel
