#include "platform/unicode/comparison-folding.hpp"
#include "platform/unicode/unicode.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Unicode, ValidatesUtf8Strictly) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},          // emoji
        {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
        {"\xC0\xAF", false},                 // overlong "/"
        {"\xE0\x80\xAF", false},             // overlong, three bytes
        {"\xED\xA0\x80", false},             // surrogate U+D800
        {"\xF4\x90\x80\x80", false},         // above U+10FFFF
        {"\xC3", false},                     // truncated
        {"\x80", false},                     // lone continuation
        {"ab\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    }
}

TEST(Unicode, ValidatesUtf8AtEveryOffsetOfALongAsciiRun) {
    // Long ASCII runs are checked a word at a time: a sequence anywhere in one, a word
    // boundary inside it included, is still judged on its own bytes.
    const std::string run(19, 'a');
    const std::pair<std::string, bool> sequences[] = {
        {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\xFF", false},
        {"\xED\xA0\x80", false}, {"\xC0\xAF", false}, {"\x80", false},
    };
    for (const auto& [sequence, valid] : sequences) {
        for (std::size_t offset = 0; offset <= run.size(); ++offset) {
            const std::string text = run.substr(0, offset) + sequence + run.substr(offset);
            SCOPED_TRACE(::testing::Message() << "offset " << offset << " of " << text);
            EXPECT_EQ(isValidUtf8(text), valid);
        }
    }
    EXPECT_FALSE(isValidUtf8(run + "\xE2\x82"));  // truncated at the very end
}

TEST(Unicode, ConvertsBetweenUtf8AndScalars) {
    std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(toScalars(text), (std::u32string{U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}));
    EXPECT_EQ(fromScalars(toScalars(text)), text);
    EXPECT_EQ(scalarCount(text), 4u);
    EXPECT_EQ(scalarSlices(text), (std::vector<std::string_view>{"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}));
    EXPECT_EQ(scalarSlices("a\xFF\xC3"), (std::vector<std::string_view>{"a", "\xFF", "\xC3"}));
    EXPECT_EQ(toScalars("a\xFF" "b"), (std::u32string{U'a', U'\uFFFD', U'b'}));
}

TEST(Unicode, NormalisesAndCaseMapsFully) {
    EXPECT_EQ(normalizedNfc("e\xCC\x81"), "\xC3\xA9");
    // The check agrees with normalising and comparing; ill-formed text is not NFC.
    for (const std::string_view text : {"", "caf\xC3\xA9 \xE2\x96\x81", "cafe\xCC\x81", "q\xCC\x81", "a\xCC\x81\xCC\xA3", "\xE0\xA5\x98",
                                        "\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1", "a\xFF"}) {
        EXPECT_EQ(isNormalizedNfc(text), isValidUtf8(text) && normalizedNfc(text) == text) << text;
    }
    EXPECT_FALSE(isNormalizedNfc("cafe\xCC\x81"));
    EXPECT_EQ(normalizedNfkd("\xC3\xA9"), "e\xCC\x81");
    EXPECT_EQ(normalizedNfkd("\xEF\xAC\x81"), "fi");  // ligature fi
    EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");    // İ lowercases to i + combining dot
    EXPECT_EQ(uppercased("stra\xC3\x9F" "e"), "STRASSE");
    EXPECT_EQ(lowercased("\xCE\x91\xCE\x92"), "\xCE\xB1\xCE\xB2");
}

// Every ASCII character lowercases alone as ICU lowercases it beside a letter that is not
// ASCII, which takes ICU's full case mapping.
TEST(Unicode, LowercasesAsciiAsIcuDoes) {
    const std::string beyondAscii = "\xC3\x89";  // É, which lowercases to é
    for (int code = 0; code < 0x80; ++code) {
        const std::string ascii(1, static_cast<char>(code));
        SCOPED_TRACE(code);
        EXPECT_EQ(lowercased(ascii) + "\xC3\xA9", lowercased(ascii + beyondAscii));
    }
    EXPECT_EQ(lowercased("Quill NOTES 12:30 [Zz@`]"), "quill notes 12:30 [zz@`]");
    EXPECT_EQ(lowercased(""), "");
}

TEST(Unicode, FoldsDiacriticsAway) {
    struct Case {
        const char* text;
        const char* folded;
    };
    const Case cases[] = {
        {"Café", "Cafe"},
        {"Cafe\u0301", "Cafe"},
        {"Zoë Łódź", "Zoe Łodz"},  // a stroke is part of the letter, not a mark
        {"\u1EA0\u0300", "A"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(foldingDiacritics(c.text), c.folded);
    }
}

TEST(Unicode, FoldsForComparison) {
    struct Case {
        const char* text;
        const char* folded;
    };
    const Case cases[] = {
        {"\uFF23\uFF41\uFF46\u00E9", "cafe"},  // full width and an accent
        {"Stra\u00DFe", "strasse"},  // full case folding
        {"\u03A3\u03BF\u03C6\u03AF\u03B1", "\u03C3\u03BF\u03C6\u03B9\u03B1"},
        {"\uFB01ne", "fine"},  // a ligature
        {"\u2460", "1"},  // a circled digit
        {"\u30AB\u3099", "\u30AB"},  // the voicing mark goes
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(foldingForComparison(c.text), c.folded);
    }
}

TEST(Unicode, ComparesIgnoringCaseButNotAccents) {
    EXPECT_LT(compareIgnoringCase("apple", "Zed"), 0);
    EXPECT_GT(compareIgnoringCase("Zed", "apple"), 0);
    EXPECT_EQ(compareIgnoringCase("KWOR", "kwor"), 0);
    EXPECT_NE(compareIgnoringCase("resume", "r\u00e9sum\u00e9"), 0);
    EXPECT_LT(compareIgnoringCase("b", "\u00c9clair"), 0);  // É sorts with e, not after z
}

TEST(Unicode, SplitsGraphemeClusters) {
    // e + combining acute, a flag of two regional indicators, a family emoji joined by ZWJ.
    std::string text = "e\xCC\x81" "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7" "x"
                       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";
    auto clusters = graphemeClusters(text);
    ASSERT_EQ(clusters.size(), 4u);
    EXPECT_EQ(clusters[0], "e\xCC\x81");
    EXPECT_EQ(clusters[1], "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");
    EXPECT_EQ(clusters[2], "x");
    EXPECT_TRUE(graphemeClusters("").empty());
    EXPECT_EQ(graphemeClusters("\r\n").size(), 1u);
}

TEST(Unicode, SplitsAsciiAsTheFullSegmentationDoes) {
    // Every pair of ASCII characters and a few longer texts. A non-ASCII letter after each
    // sends it down the full segmentation, where the letter starts a cluster of its own.
    std::vector<std::string> texts{"2024-03-05T10:30:00+01:00", "a\r\nb", "\r\r\n\n", "\r\n\r\n"};
    for (int first = 0; first < 0x80; ++first) {
        for (int second = 0; second < 0x80; ++second) texts.push_back({char(first), char(second)});
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        const std::string marked = text + "\u00e9";
        std::vector<std::string_view> full = graphemeClusters(marked);
        ASSERT_FALSE(full.empty());
        EXPECT_EQ(full.back(), "\u00e9");
        full.pop_back();
        EXPECT_EQ(graphemeClusters(text), full);
    }
}

TEST(Unicode, ReportsGeneralCategories) {
    EXPECT_EQ(generalCategory(U'A'), GeneralCategory::uppercaseLetter);
    EXPECT_EQ(generalCategory(U'\u0301'), GeneralCategory::nonspacingMark);
    EXPECT_EQ(generalCategory(U'\u0663'), GeneralCategory::decimalNumber);  // Arabic-Indic three
    EXPECT_EQ(generalCategory(U'-'), GeneralCategory::dashPunctuation);
    EXPECT_EQ(generalCategory(U'\u00A0'), GeneralCategory::spaceSeparator);
    EXPECT_EQ(generalCategory(U'\u2028'), GeneralCategory::lineSeparator);
    EXPECT_EQ(generalCategory(U'\u200D'), GeneralCategory::format);
    EXPECT_EQ(generalCategory(U'\U0010FFFF'), GeneralCategory::unassigned);
    EXPECT_TRUE(isLetter(U'\u4E2D'));
    EXPECT_TRUE(isSymbol(U'\u20AC'));
    EXPECT_FALSE(isPunctuation(U'a'));
    for (char32_t space : {U'\t', U'\n', U'\u0085', U'\u00A0', U'\u2028', U'\u3000'}) EXPECT_TRUE(isWhiteSpace(space));
    for (char32_t other : {U'a', U'\u200B', U'\u200D'}) EXPECT_FALSE(isWhiteSpace(other));  // zero-width ones are not
}

TEST(Unicode, ReportsBinaryAndNumericProperties) {
    struct Case {
        char32_t scalar;
        bool alphabetic, uppercase, emoji, emojiPresentation, diacritic;
        NumericType numeric;
    };
    const Case cases[] = {
        {U'a', true, false, false, false, false, NumericType::none},
        {U'\u00C9', true, true, false, false, false, NumericType::none},           // É
        {U'\u4E2D', true, false, false, false, false, NumericType::none},          // 中
        {U'\u0301', false, false, false, false, true, NumericType::none},          // combining acute
        {U'7', false, false, true, false, false, NumericType::decimal},             // digits are Emoji
        {U'#', false, false, true, false, false, NumericType::none},
        {U'\u0663', false, false, false, false, false, NumericType::decimal},      // Arabic-Indic three
        {U'\u00B2', false, false, false, false, false, NumericType::digit},        // superscript two
        {U'\u00BD', false, false, false, false, false, NumericType::numeric},      // ½
        {U'\u216B', true, true, false, false, false, NumericType::numeric},        // Roman twelve
        {U'\u4E09', true, false, false, false, false, NumericType::numeric},       // 三
        {U'\U0001F600', false, false, true, true, false, NumericType::none},       // grinning face
        {U'\u00A9', false, false, true, false, false, NumericType::none},          // ©: text presentation
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.scalar));
        EXPECT_EQ(isAlphabetic(c.scalar), c.alphabetic);
        EXPECT_EQ(isUppercase(c.scalar), c.uppercase);
        EXPECT_EQ(isEmoji(c.scalar), c.emoji);
        EXPECT_EQ(isEmojiPresentation(c.scalar), c.emojiPresentation);
        EXPECT_EQ(isDiacritic(c.scalar), c.diacritic);
        EXPECT_EQ(numericType(c.scalar), c.numeric);
    }
    EXPECT_EQ(numericValue(U'\u00BD'), 0.5);
    EXPECT_EQ(numericValue(U'\u216B'), 12.0);
    EXPECT_EQ(numericValue(U'\u0663'), 3.0);
    EXPECT_FALSE(numericValue(U'x').has_value());
    EXPECT_TRUE(isLowercase(U'\u00DF'));
}

TEST(Unicode, TrimsOnlyTheEnds) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n", ""},
        {"\xE2\x80\xA8" "caf\xC3\xA9 au lait\xC2\x85\xE3\x80\x80", "caf\xC3\xA9 au lait"},  // U+2028, U+0085, U+3000
        {"\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B"},  // zero-width space is not white space
        {" a\xFF b ", "a\xFF b"},          // ill-formed bytes inside are kept as they are
        {"\x80 a \xC3", "\x80 a \xC3"},   // and at the ends they stop the trimming
        {" \xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trimmingWhitespaceAndNewlines(c.text), c.expected);
    }
}

}  // namespace
}  // namespace platform
