/*
 * Checks the path from Japanese text to phonemes, first in its separate steps and then as a whole.
 * The early tests call the number reader and the text steps of JapaneseCutlet directly, without a
 * dictionary. The later ones build JapaneseG2P over a small MeCab dictionary and word list, which
 * the fixture writes to a temporary folder. The test of half-width forms takes its expected output
 * from Python, so it needs a working interpreter.
 */
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-g2p.hpp"

#include <random>

#include <gtest/gtest.h>

#include "mecab-fixtures.hpp"
#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-number-reader.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// Up to nine digits are read as one number, and ten digits are read one by one. Commas and leading
// zeros drop out, so "007" reads as 7. A plain 1000 is "せん", but a thousand after or before "まん"
// is "いっせん", as in 11000 and 10000000.
TEST(JapaneseNumberReader, ReadsDigitStrings) {
    const std::pair<const char*, const char*> cases[] = {
        {"0", "ゼロ"},          {"007", "なな"},            {"10", "じゅう"},        {"11", "じゅういち"},
        {"20", "にじゅう"},     {"105", "ひゃくご"},        {"300", "さんびゃく"},   {"600", "ろっぴゃく"},
        {"1000", "せん"},       {"1005", "せんご"},         {"3000", "さんぜん"},    {"8800", "はっせんはっぴゃく"},
        {"10000", "いちまん"},  {"11000", "いちまんいっせん"}, {"10000000", "いっせんまん"},
        {"100000000", "いちおく"},
        {"123456789", "いちおくにせんさんびゃくよんじゅうごまんろくせんななひゃくはちじゅうきゅう"},
        {"1234567890", "いちにさんよんごろくななはちきゅうゼロ"},
        {"1,000", "せん"},      {",,", ""},                 {"", ""},
    };
    for (const auto& [digits, reading] : cases) {
        SCOPED_TRACE(digits);
        EXPECT_EQ(JapaneseNumberReader::hiragana(digits), reading);
    }
}

// The sound of ん depends on what follows: m in "sampo", ŋ in "ɾʲiŋɡo", ɲ in "kaɲʥi", n in "honto"
// and ɴ in "hoɴja".
TEST(JapaneseCutlet, MapsReadingsToPhonemes) {
    const std::pair<const char*, const char*> cases[] = {
        {"さんぽ", "sampo"},   {"りんご", "ɾʲiŋɡo"},  {"かんじ", "kaɲʥi"},  {"しんぶん", "ɕimbɯɴ"}, {"ほんや", "hoɴja"},
        {"いっしょ", "iʔɕo"},  {"かー", "kaː"},       {"ちぃ", "ʨi"},       {"きゃく", "kʲakɯ"},    {"ゔぁ", "va"},
        {"こゝろ", "koこɾo"},  {"すゞ", "sɨzɨ"},      {"ほんと", "honto"},  {"みんな", "mʲinna"},   {"てぃ", "tʲi"},
    };
    for (const auto& [hira, phonemes] : cases) {
        SCOPED_TRACE(hira);
        EXPECT_EQ(JapaneseCutlet::romajiWord({hira, hira, 6}), phonemes);
    }
    // With an empty reading the surface is used instead: ASCII is kept, brackets become quotation
    // marks, and a kanji gives nothing.
    EXPECT_EQ(JapaneseCutlet::romajiWord({"Tokyo", "", 2}), "Tokyo");  // ASCII passes through
    EXPECT_EQ(JapaneseCutlet::romajiWord({"「」", "", 3}), "“”");
    EXPECT_EQ(JapaneseCutlet::romajiWord({"漢", "", 2}), "");  // not pronounced
    EXPECT_EQ(JapaneseCutlet::katakanaToHiragana("ガッコーヷヽ"), "がっこーヷヽ");
}

// A space goes only when it touches a glottal stop and no punctuation or quotation mark stands on
// its other side. At the edges the two cases differ: a leading space before ʔ stays, a trailing
// one after ʔ is removed.
TEST(JapaneseCutlet, RemovesSpacesNextToGlottalStops) {
    const std::pair<const char*, const char*> cases[] = {
        {"aʔ neko", "aʔneko"}, {"neko ʔa", "nekoʔa"}, {"! ʔa", "! ʔa"}, {"aʔ “x", "aʔ “x"},
        {"aʔ \"x", "aʔ \"x"},  {" ʔa", " ʔa"},        {"aʔ ", "aʔ"},     {"a b", "a b"},
    };
    for (const auto& [text, result] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(JapaneseCutlet::removingSpacesAroundGlottalStop(text), result);
    }
}

TEST(JapaneseCutlet, NormalisesTildesExtensionsAndNumbers) {
    // Each number is written with a space before it, and the tilde before a digit is read as "から":
    // " さん", "から", " ご".
    EXPECT_EQ(JapaneseCutlet::normalize("3〜5"), " さんから ご");
    EXPECT_EQ(JapaneseCutlet::normalize("～x"), "~x");
    EXPECT_EQ(JapaneseCutlet::normalize("ㇰ"), "ク");
    EXPECT_EQ(JapaneseCutlet::normalize("猫12匹"), "猫 じゅうに匹");
    EXPECT_EQ(JapaneseCutlet::normalize("（１０）"), "( じゅう)");
}

TEST(JapaneseCutlet, FoldsHalfWidthFormsAsPythonsNfkcDoes) {
    // The fixed seed repeats the same texts in each run with the same standard library, so a
    // mismatch can be reproduced.
    std::mt19937 random(11);
    // Each half-width run is normalised as a unit, so that a letter and its voicing mark join, ｶﾞ
    // to ガ. Characters outside a run, such as the full-width １, must stay untouched. The split
    // leaves an empty piece after the last newline, which [:-1] removes.
    std::string python = "import re, sys, unicodedata\n"
                         "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                         "    line = re.sub('[\\uff61-\\uff9f]+', lambda m: unicodedata.normalize('NFKC', m.group()), line)\n"
                         "    print(re.sub('\\uff5e(?=\\\\d)', '\\u301c', line))\n";
    std::vector<std::string> texts;
    const std::vector<char32_t> others = {U'ア', U'ガ', U'漢', U'a', U'1', U'～', U'〜', U'ｰ', U'ﾞ', U'ﾟ', U'１'};
    std::string input;
    for (int round = 0; round < 200; ++round) {
        std::u32string text;
        const int length = std::uniform_int_distribution<int>(0, 12)(random);
        for (int i = 0; i < length; ++i) {
            // About a third of the characters come from outside the half-width range, which breaks
            // up the runs and puts tildes next to digits.
            if (random() % 3 == 0) {
                text.push_back(others[random() % others.size()]);
            } else {
                text.push_back(static_cast<char32_t>(std::uniform_int_distribution<int>(0xFF61, 0xFF9F)(random)));
            }
        }
        texts.push_back(platform::fromScalars(text));
        input += texts.back() + "\n";
    }
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", python}, input);
    // Without a successful Python run there is nothing to compare with, so the test ends here and
    // shows the interpreter's error.
    ASSERT_EQ(result.status, 0) << result.error;
    std::string folded;
    for (const auto& text : texts) folded += JapaneseCutlet::foldingHalfWidthForms(text) + "\n";
    EXPECT_EQ(folded, result.output);
    EXPECT_EQ(JapaneseCutlet::foldingHalfWidthForms("ｶﾞｷﾞ"), "ガギ");
    EXPECT_EQ(JapaneseCutlet::foldingHalfWidthForms("ガ～1"), "ガ〜1");
}

class JapaneseG2PTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each line holds surface, left context, right context and cost, then the features. 都 has
        // "*" in its second feature column, so its reading must come from the third.
        folder_ = fixtures::compileDictionary(temporary_.path(), {
                                                                     "猫,1,1,3000,名詞,ネコ,ねこ",
                                                                     "が,2,1,500,助詞,ガ,が",
                                                                     "好き,1,2,2000,形容詞,スキ,すき",
                                                                     "です,2,2,1000,助動詞,デス,です",
                                                                     "東京,1,1,2500,名詞,トーキョー,とうきょう",
                                                                     "都,1,2,2800,名詞,*,みやこ",
                                                                     "学校,1,1,2500,名詞,ガッコー,がっこう",
                                                                     "あっ,1,1,1000,感動詞,アッ,あっ",
                                                                 });
        // The line ends, blank line and padding are uneven on purpose: entries must come out
        // trimmed, while the space inside "猫 が" stays.
        testsupport::writeFile(folder_ / "ja_words.txt", "東京都\r\n\r\n  好きです \n猫 が\n");
    }

    std::string phonemes(std::string_view text) { return JapaneseG2P(folder_).phonemize(text); }

    // Returns the error's description, or a text that no expected message equals when nothing is
    // thrown. Other exception types pass through and fail the test.
    std::string failure(std::string_view text) {
        try {
            JapaneseG2P(folder_).phonemize(text);
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
            return error.description();
        }
        return "(no error)";
    }

    testsupport::TemporaryFolder temporary_;
    fs::path folder_;
};

TEST_F(JapaneseG2PTest, ReadsTheWordListAsASet) {
    const JapaneseG2P g2p(folder_);
    EXPECT_EQ(g2p.dictionaryWords(), (JapaneseCutlet::WordSet{"東京都", "好きです", "猫 が"}));
    // Other Unicode line breaks separate entries too, and the ideographic space after "d" is
    // trimmed.
    EXPECT_EQ(JapaneseG2P::parseWordList("a\u2028b\u0085c\u000Bd\u3000"), (JapaneseCutlet::WordSet{"a", "b", "c", "d"}));
}

TEST_F(JapaneseG2PTest, TurnsTextIntoPhonemes) {
    // Trace of "東京都": 東京 gives "toːkʲoː", 都 gives "mʲijako", and the word list joins them without
    // a space.
    const std::pair<const char*, const char*> cases[] = {
        {"猫が好きです。", "neko ɡa sɨkʲidesɨ."},          // 好き + です is a compound of the list
        {"猫が", "neko ɡa"},                                // "猫 が" holds a space: never a compound
        {"東京都", "toːkʲoːmʲijako"},                       // merged by the list
        {"東京 都", "toːkʲoːmʲijako"},                      // white space is transparent
        {"「猫」が", "“neko” ɡa"},
        {"（猫）", "«neko»"},
        {"猫・猫", "neko neko"},
        {"学校", "ɡaʔkoː"},
        {"あっ猫", "aʔneko"},                               // no space after a glottal stop
        {"ネコが", "neko ɡa"},                              // an unknown katakana run read through its kana
        {"猫漢字が", "neko ɡa"},                            // unknown kanji are not pronounced
        {"猫2", "neko ɲi"},
        {"Tokyo猫", "Tokyo neko"},
        {"  猫\n", "neko"},
    };
    for (const auto& [text, result] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(phonemes(text), result);
    }
}

TEST_F(JapaneseG2PTest, RefusesBlankTextAndTextWithoutPhonemes) {
    EXPECT_EQ(failure(" \t\n"), "KokoroAne input processing failed: Japanese G2P received empty text.");
    // The message quotes the text as it was given, with its outer spaces.
    EXPECT_EQ(failure(" 漢字 "), "KokoroAne input processing failed: Japanese G2P produced no phonemes for ' 漢字 '.");
}

TEST_F(JapaneseG2PTest, NeedsTheWordListAndAValidDictionary) {
    fs::remove(folder_ / "ja_words.txt");
    EXPECT_THROW(JapaneseG2P{folder_}, platform::FileReadError);
    testsupport::writeFile(folder_ / "ja_words.txt", "\xFF\n");
    EXPECT_THROW(JapaneseG2P{folder_}, std::runtime_error);
    // The list is made readable again first, so that the damaged char.bin is what the constructor
    // reports.
    testsupport::writeFile(folder_ / "ja_words.txt", "");
    testsupport::writeFile(folder_ / "char.bin", "abc");
    try {
        JapaneseG2P g2p(folder_);
        FAIL() << "built";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.description(), "KokoroAne model 'MeCab char.bin is truncated' not loaded. Call initialize() first.");
    }
}

}  // namespace
}  // namespace sonavel
