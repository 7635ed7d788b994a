/*
 * Table-driven checks of how Mandarin text is read: pinyin becomes a base and a tone, a base and
 * tone become the voice's tokens, ordinary Bopomofo goes back to pinyin, and digits in running
 * text become Chinese numerals. The functions under test are static and the tables share no state,
 * so a row can be added or moved freely. The trace in each loop names the row that failed.
 */
#include <gtest/gtest.h>

#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-bopomofo-map.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-number-normalizer.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-pinyin-normalizer.hpp"

namespace sonavel {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

TEST(MandarinPinyinNormalizer, ReadsToneMarksAndToneDigits) {
    // The tone mark is stripped from the base and becomes the tone number, and a syllable without
    // a mark is tone 5. ü is written v, so "lǜ" gives "lv" with tone 4. Letter case is kept here:
    // "Hǎo" stays "Hao".
    const std::pair<const char*, Syllable> marked[] = {
        {"lǜ", {"lv", 4}}, {"nü", {"nv", 5}}, {"ma", {"ma", 5}}, {"ḿ", {"m", 2}},
        {"ǹg", {"ng", 4}}, {"Hǎo", {"Hao", 3}}, {"zhōng", {"zhong", 1}}, {"", {"", 5}},
        {"āǒ", {"ao", 3}},  // the last marked vowel wins
    };
    for (const auto& [raw, syllable] : marked) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(MandarinPinyinNormalizer::normalize(raw), syllable);
    }
    // The digit form is strict: letters, then one digit from 1 to 5, and nothing else. A missing
    // digit, a 0 or 6, a hyphen or a tone mark beside the digit gives no value rather than a
    // guess. Unlike normalize, it lowers the case: "Nü3" becomes "nv".
    const std::pair<const char*, std::optional<Syllable>> digits[] = {
        {"Nü3", Syllable{"nv", 3}}, {"zhong1", Syllable{"zhong", 1}}, {"ma5", Syllable{"ma", 5}},
        {"ma", std::nullopt},       {"ma0", std::nullopt},           {"ma6", std::nullopt},
        {"3", std::nullopt},        {"ma-3", std::nullopt},          {"mā1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [token, syllable] : digits) {
        SCOPED_TRACE(token);
        EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(token), syllable);
    }
}

TEST(MandarinBopomofoMap, EncodesSyllablesAsVoiceTokens) {
    struct Case {
        const char* syllable;
        int tone;
        bool erhua;
        std::optional<std::string> tokens;
    };
    // A tone outside 1 to 5 adds no digit, so "ma" with 0 or 6 ends after its vowel. Erhua either
    // replaces the final, as in "ge" to ㄍㄦ4, or puts R before the tone, as in "hua" to ㄏ穵R1. After
    // j, q and x a written u stands for ü, which is why "ju" ends in ㄩ.
    const Case cases[] = {
        {"zhi", 1, false, "ㄓ十1"}, {"si", 4, false, "ㄙㄭ4"},  {"ri", 4, false, "ㄖ十4"},  {"yi", 1, false, "ㄧ1"},
        {"yue", 4, false, "月4"},   {"wo", 3, false, "我3"},    {"ju", 4, false, "ㄐㄩ4"},  {"xue", 2, false, "ㄒ月2"},
        {"gui", 4, false, "ㄍ为4"}, {"liu", 2, false, "ㄌ又2"}, {"ge", 4, true, "ㄍㄦ4"},   {"hua", 1, true, "ㄏ穵R1"},
        {"e", 4, true, "ㄜR4"},     {"ma", 0, false, "ㄇㄚ"},   {"ma", 6, false, "ㄇㄚ"},   {"n", 2, false, "ㄋ2"},
        {"ng", 2, false, std::nullopt}, {"", 1, false, std::nullopt}, {"quan", 2, false, "ㄑ元2"},
        {"chun", 1, false, "ㄔ文1"}, {"zhong", 1, false, "ㄓ中1"}, {"weng", 1, false, "瓮1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.syllable);
        EXPECT_EQ(MandarinBopomofoMap::encode(c.syllable, c.tone, c.erhua), c.tokens);
    }
    // The exact sizes catch an entry lost or added in a map even when no row above uses it.
    EXPECT_EQ(MandarinBopomofoMap::initialMap().size(), 21u);
    EXPECT_EQ(MandarinBopomofoMap::finalMap().size(), 38u);
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
}

TEST(MandarinBopomofoMap, DecodesOrdinaryBopomofo) {
    // Bopomofo without a mark is tone 1, while pinyin without one is tone 5. A digit may stand for
    // the mark, as in "ㄨㄥ4". ㄨㄥ reads "weng" on its own but "ong" after an initial. The voice's
    // own tokens such as 月 are refused, so decode does not undo encode.
    const std::pair<const char*, std::optional<Syllable>> cases[] = {
        {"ㄓ", Syllable{"zhi", 1}},       {"ㄉㄨㄥ", Syllable{"dong", 1}}, {"ㄐㄩㄢˇ", Syllable{"juan", 3}},
        {"ㄧㄡˊ", Syllable{"you", 2}},    {"ㄨㄥ4", Syllable{"weng", 4}},  {"ㄍㄨㄟˋ", Syllable{"gui", 4}},
        {"ㄌㄧㄡˊ", Syllable{"liu", 2}},  {"ㄇㄚ˙", Syllable{"ma", 5}},    {"ㄦˊ", Syllable{"er", 2}},
        {"ㄅ", std::nullopt},             {"月4", std::nullopt},           {"4", std::nullopt},
        {"", std::nullopt},               {"ㄝ", std::nullopt},
    };
    for (const auto& [bopomofo, syllable] : cases) {
        SCOPED_TRACE(bopomofo);
        EXPECT_EQ(MandarinBopomofoMap::decode(bopomofo), syllable);
    }
}

TEST(MandarinNumberNormalizer, RewritesNumericExpressions) {
    // The same slash means two things: "2024/3/5" is a date, while "3/4" is a fraction read
    // denominator first. Years go digit by digit, months and days as cardinals. A 17-digit run is
    // spelled digit by digit, and the 20-digit one, too large for a 64-bit integer, comes back
    // unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"没有数字", "没有数字"},
        {"2024年3月5日", "二零二四年三月五日"},
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024-03-05", "二零二四年三月五日"},
        {"2024/3/5", "二零二四年三月五日"},
        {"2024年", "二零二四年"},
        {"1999年12月", "一九九九年十二月"},
        {"12:30", "十二点三十分"},
        {"9:05", "九点五分"},
        {"10:00", "十点零分"},
        {"23:59:59", "二十三点五十九分五十九秒"},
        {"¥12.50", "十二点五元"},
        {"$3", "三美元"},
        {"€2.5", "二点五欧元"},
        {"£100", "一百英镑"},
        {"￥8", "八元"},
        {"50%", "百分之五十"},
        {"3.5%", "百分之三点五"},
        {"3/4", "四分之三"},
        {"1/2", "二分之一"},
        {"3.0", "三"},
        {"0.05", "零点零五"},
        {"10086", "一万零八十六"},
        {"iPhone15", "iPhone十五"},
        {"12345678901234567", "一二三四五六七八九零一二三四五六七"},
        {"12345678901234567890", "12345678901234567890"},
    };
    for (const auto& [text, normalized] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(MandarinNumberNormalizer::normalize(text), normalized);
    }
}

TEST(MandarinNumberNormalizer, ReadsCardinalsAndDecimals) {
    // A gap of zeros is read as a single 零: 100010 is 十万零一十. A leading ten is 十, but inside a
    // number it is 一十, as in 110. From ten to the sixteenth on, no unit is used and the digits are
    // spelled out.
    const std::pair<std::int64_t, const char*> cardinals[] = {
        {0, "零"},           {10, "十"},          {15, "十五"},        {100, "一百"},
        {105, "一百零五"},   {110, "一百一十"},   {1001, "一千零一"},  {1010, "一千零一十"},
        {20000, "二万"},     {100010, "十万零一十"}, {10086, "一万零八十六"},
        {123456789, "一亿二千三百四十五万六千七百八十九"},
        {100000000, "一亿"}, {100001000, "一亿一千"}, {1000000000000, "一兆"}, {-42, "负四十二"},
        {10000000000000000, "一零零零零零零零零零零零零零零零零"},
    };
    for (const auto& [value, reading] : cardinals) {
        SCOPED_TRACE(value);
        EXPECT_EQ(MandarinNumberNormalizer::cardinal(value), reading);
    }
    // Trailing zeros of the fraction are dropped and inner ones are read, so "3.50" ends in 五 but
    // "3.05" keeps its 零. When nothing is left after the point, the point goes too. An integer
    // part too large to convert is spelled digit by digit.
    const std::pair<const char*, const char*> decimals[] = {
        {"3.50", "三点五"}, {"3.05", "三点零五"}, {"0.5", "零点五"}, {"3.0", "三"},
        {"3.", "三"},      {"3.00", "三"},       {"12", "十二"},     {"99999999999999999999", "九九九九九九九九九九九九九九九九九九九九"},
    };
    for (const auto& [digits, reading] : decimals) {
        SCOPED_TRACE(digits);
        EXPECT_EQ(MandarinNumberNormalizer::decimal(digits), reading);
    }
    EXPECT_EQ(MandarinNumberNormalizer::digitString("2024"), "二零二四");
    // The minus sign and the point have readings of their own, the letter is skipped, and a digit
    // of another script is read by its value.
    EXPECT_EQ(MandarinNumberNormalizer::digitString("-1.5x٣"), "负一点五三");
}

}  // namespace
}  // namespace sonavel
