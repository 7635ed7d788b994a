/*
 * Checks a user's word list that overrides Mandarin pronunciations, from text to lookup. Each
 * entry line gives a word and its tokens, which are either pinyin with a tone digit or, after "@",
 * symbols taken as written. Parsing validates tokens and reports the first problem as an
 * input-processing error. Lookup then takes the longest word at a character position, limited by
 * the stored length of the longest key, and that limit has to be kept up when lexicons are merged.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-custom-lexicon.hpp"

#include <gtest/gtest.h>

#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Token = MandarinCustomLexicon::Token;
using Syllable = MandarinPinyinNormalizer::Syllable;

// Returns the error text so that cases can compare it whole, and "(parsed)" when nothing is
// thrown, which matches none of the expected messages. The error case is checked here once for
// every caller.
std::string failure(std::string_view text) {
    try {
        MandarinCustomLexicon::parse(text);
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
        return error.description();
    }
    return "(parsed)";
}

std::vector<std::string> characters(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(MandarinCustomLexicon, ReadsEntriesOfPinyinAndBopomofo) {
    // The 银行 line is indented by a tab and an ideographic space and ends in a tab, so wide and
    // trailing white space must separate words like plain spaces. The comma belongs to its
    // bopomofo token and is kept.
    const auto lexicon = MandarinCustomLexicon::parse(
        "# names\n"
        "重庆 chong2 qing4\n"
        "\t　银行　@ㄧㄣ2 @ㄏㄤ2,\t\n"
        "\n"
        "中 ZHONG1 lü4 @R\n");
    EXPECT_EQ(lexicon.count(), 3u);
    // Length is counted in characters, not bytes: 重庆 is 2, though it takes six bytes in UTF-8.
    EXPECT_EQ(lexicon.maxKeyCharCount, 2);
    EXPECT_EQ(lexicon.entries.at("重庆"), (std::vector<Token>{Token::ofSyllable({"chong", 2}), Token::ofSyllable({"qing", 4})}));
    EXPECT_EQ(lexicon.entries.at("银行"), (std::vector<Token>{Token::ofBopomofo("ㄧㄣ2"), Token::ofBopomofo("ㄏㄤ2,")}));
    // Pinyin is brought to one form, so ZHONG1 becomes zhong and lü4 becomes lv. The symbols after
    // "@" keep their case, as R shows.
    EXPECT_EQ(lexicon.entries.at("中"),
              (std::vector<Token>{Token::ofSyllable({"zhong", 1}), Token::ofSyllable({"lv", 4}), Token::ofBopomofo("R")}));
    // The third field takes part in comparison, so a syllable with it set is a different token.
    EXPECT_NE(Token::ofSyllable({"zhong", 1}), Token::ofSyllable({"zhong", 1, true}));

    const auto blank = MandarinCustomLexicon::parse("\n# only\n   \n");
    EXPECT_TRUE(blank.isEmpty());
    EXPECT_EQ(blank.maxKeyCharCount, 0);
    EXPECT_EQ(blank, MandarinCustomLexicon::empty());
    EXPECT_EQ(blank.longestMatch(characters({"重", "庆"}), 0), std::nullopt);
}

TEST(MandarinCustomLexicon, NamesWhatIsWrongWithALine) {
    const std::string prefix = "KokoroAne input processing failed: MandarinCustomLexicon: ";
    struct Case {
        const char* text;
        std::string message;
    };
    const Case cases[] = {
        {"银行 yin2 hang2\n\n银行 yin2 xing2", "duplicate word '银行' on line 3"},
        {"# a\n# b\n重庆", "line 3 has no tokens: '重庆'"},
        {"中 zhong", "'中' has invalid pinyin token 'zhong' (expected base+tone-digit, e.g. 'zi4')"},
        {"中 zhong6", "'中' has invalid pinyin token 'zhong6' (expected base+tone-digit, e.g. 'zi4')"},
        {"中 zhong0", "'中' has invalid pinyin token 'zhong0' (expected base+tone-digit, e.g. 'zi4')"},
        {"中 xyz1", "'中' token 'xyz1' parsed but MandarinBopomofoMap can't encode it"},
        {"X @", "'X' has a bare '@' token"},
        {"X @@", "'X' bopomofo token contains char '@' that is not in the v1.1-zh vocab"},
        {"X @ㄏㄤ6", "'X' bopomofo token contains char '6' that is not in the v1.1-zh vocab"},
        // Carriage return and line feed is one character, not a line end: the text is one
        // line whose later words are tokens.
        {"重庆 chong2 qing4\r\n银行 yin2 hang2\r\n", "'重庆' has invalid pinyin token '银行' (expected base+tone-digit, e.g. 'zi4')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure(c.text), prefix + c.message);
    }
    // The pair does not end the line, so the comment runs on to the end of the text and swallows
    // the entry after it.
    EXPECT_TRUE(MandarinCustomLexicon::parse("# names\r\n银行 yin2 hang2\r\n").isEmpty());

    // Raw entries skip the text parser. An empty word or an empty token cannot be written in a
    // text line, where white space separates the parts, so those checks are reached from here.
    const auto raw = [](const MandarinCustomLexicon::RawEntries& entries) {
        try {
            MandarinCustomLexicon::fromRawEntries(entries);
        } catch (const KokoroAneError& error) {
            return error.description();
        }
        return std::string("(built)");
    };
    EXPECT_EQ(raw({{"", {"a1"}}}), prefix + "empty word");
    EXPECT_EQ(raw({{"中", {}}}), prefix + "'中' has no tokens");
    EXPECT_EQ(raw({{"中", {"zhong1", ""}}}), prefix + "'中' has an empty token");
    EXPECT_EQ(raw({{"中", {"zhong1"}}}), "(built)");
}

TEST(MandarinCustomLexicon, FindsTheLongestEntryAtAPosition) {
    const auto lexicon = MandarinCustomLexicon::parse("重庆 chong2 qing4\n重庆市 chong2 qing4 shi4\n庆 qing4");
    const auto text = characters({"重", "庆", "市", "长"});
    // Both 重庆 and 重庆市 begin here, and the longer wins with length 3.
    const auto match = lexicon.longestMatch(text, 0);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->length, 3);
    EXPECT_EQ(match->tokens.size(), 3u);
    EXPECT_EQ(lexicon.longestMatch(text, 1)->length, 1);
    EXPECT_EQ(lexicon.longestMatch(text, 2), std::nullopt);
    // Position 4 is the end of the four characters. Asking there is allowed and finds nothing.
    EXPECT_EQ(lexicon.longestMatch(text, 4), std::nullopt);
    // The longest key bounds the search.
    MandarinCustomLexicon bounded(lexicon.entries);
    // The three-character key is still in the map, but a limit of 2 hides it and 重庆 is found. A
    // limit that is too small therefore loses entries without any error.
    bounded.maxKeyCharCount = 2;
    EXPECT_EQ(bounded.longestMatch(text, 0)->length, 2);

    const auto xing = MandarinCustomLexicon::parse("行 xing2\n长 chang2");
    const auto hang = MandarinCustomLexicon::parse("行 hang2\n银行卡 yin2 hang2 ka3");
    // The lexicon given as argument wins where both have a word, so 行 reads hang. Two entries and
    // two entries with one shared make 3, and the limit rises from 1 to 3 for 银行卡.
    const auto merged = xing.merged(hang);
    EXPECT_EQ(merged.count(), 3u);
    EXPECT_EQ(merged.maxKeyCharCount, 3);
    EXPECT_EQ(merged.entries.at("行"), std::vector<Token>{Token::ofSyllable({"hang", 2})});
    EXPECT_EQ(MandarinCustomLexicon::empty().merged(MandarinCustomLexicon::empty()).maxKeyCharCount, 0);
}

TEST(MandarinCustomLexicon, LoadsFilesOfUtf8Text) {
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "good.txt", "重庆 chong2 qing4\n");
    EXPECT_EQ(MandarinCustomLexicon::load(folder / "good.txt").count(), 1u);
    testsupport::writeFile(folder / "bad.txt", "\xff\xfe 中 zhong1\n");
    try {
        MandarinCustomLexicon::load(folder / "bad.txt");
        // Reaching this line means that the load did not throw, which the catch alone would not
        // notice.
        ADD_FAILURE() << "loaded";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.description(), "KokoroAne input processing failed: MandarinCustomLexicon: file is not valid UTF-8 at " +
                                           (folder / "bad.txt").string());
    }
    EXPECT_ANY_THROW(MandarinCustomLexicon::load(folder / "missing.txt"));
}

}  // namespace
}  // namespace sonavel
