#include "sonavel/tts/styletts2/styletts2-phonemizer.hpp"

#include <gtest/gtest.h>

#include "../shared/spelling-g2p.hpp"
#include "sonavel/tts/styletts2/styletts2-error.hpp"
#include "sonavel/tts/styletts2/styletts2-text-cleaner.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

G2PModelSettings outsideCI() {
    G2PModelSettings settings;
    settings.environment = [](const std::string&) { return std::optional<std::string>(); };
    return settings;
}

class StyleTTS2PhonemizerTest : public ::testing::Test {
protected:
    StyleTTS2PhonemizerTest() {
        testing::writeSpellingG2P(folder / "models" / "kokoro", "styletts2-phonemizer-");
        g2p = std::make_shared<G2PModel>(folder / "models", outsideCI());
    }

    StyleTTS2Phonemizer phonemizer(LexiconEntries lower, LexiconEntries caseSensitive) const {
        // No normalisation grammar: the pattern rules alone.
        return {std::move(lower), std::move(caseSensitive), g2p, [](std::string_view) { return std::optional<std::string>(); }};
    }

    testsupport::TemporaryFolder folder;
    std::shared_ptr<G2PModel> g2p;
    const LexiconEntries letters = {{"U", {"j", "u"}}, {"S", {"\u025B", "s"}}, {"N", {"\u025B", "n"}}, {"A", {"A"}}, {"B", {"b", "i"}}};
    const LexiconEntries lower = {{"us", {"\u028C", "s"}},          {"don't", {"d", "O", "n", "t"}}, {"wellknown", {"w", "\u025B", "l"}},
                                  {"hello", {"h", "\u0259", "l", "O"}}, {"empty", {}}};
};

TEST_F(StyleTTS2PhonemizerTest, ResolvesEachWordFromTheFirstSourceThatHasIt) {
    struct Case {
        std::string text;
        std::string phonemes;
    };
    const std::vector<Case> cases = {
        {"US", "ju \u025Bs"},                                // forced letter names before the lexicon's "us"
        {"NASA", "\u025Bn e\u026A \u025Bs e\u026A"},         // a short initialism, spelled
        {"hello, don't.", "h\u0259lo\u028A , do\u028Ant ."},  // joined, shorthand expanded; "don't" one word
        {"well-known", "w\u025Bl"},                         // looked up without the hyphen
        {"xyz", "xyz"},                                     // the G2P spells it
        {"empty.", "empty ."},                              // an empty entry is a miss: the G2P has it
        {"ABCDEF.", "ABCDEF ."},                            // six capitals go to the G2P, which has nothing
        {"ABC1 .", "ABC1 ."},                               // a digit: no initialism
        {"don\u2019t.", "d\u0251n \u2019 t ."},               // a curly apostrophe is no word character
    };
    LexiconEntries withDon = lower;
    withDon["don"] = {"d", "\u0251", "n"};
    withDon["t"] = {"t"};
    const auto subject = phonemizer(withDon, letters);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(subject.phonemize(c.text), c.phonemes);
    }
    EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("Well-Known"), "wellknown");
    EXPECT_EQ(StyleTTS2Phonemizer::splitWords("a,b  don't!?"), (std::vector<std::string>{"a", ",", "b", "don't", "!", "?"}));
}

TEST_F(StyleTTS2PhonemizerTest, ForcedLetterNamesWithoutLettersFallBackToTheLexicon) {
    testsupport::LogCapture log;
    EXPECT_EQ(phonemizer(lower, {{"X", {"\u025B", "k", "s"}}}).phonemize("US"), "\u028Cs");
    EXPECT_TRUE(log.contains("Letter-name override 'US' unspellable"));
    // A single capital is never spelled by the initialism rule: the G2P gets it, and has nothing.
    EXPECT_THROW(phonemizer(lower, letters).phonemize("Q"), StyleTTS2Error);
}

TEST_F(StyleTTS2PhonemizerTest, FailsOnlyWhenNothingResolves) {
    const auto subject = phonemizer(lower, letters);
    EXPECT_EQ(subject.phonemize(" \n\t "), "");
    EXPECT_EQ(subject.phonemize("\u201C , \u201D"), "\u201C , \u201D");
    try {
        subject.phonemize(" ZZZZZZ QQQQQQ QQQQQQ QQQQQQ QQQQQQ QQQQQQ QQQQQQ ");
        ADD_FAILURE() << "resolved";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::phonemizationFailed);
        // The first 40 characters as passed in.
        EXPECT_EQ(error.description(),
                  "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input=' ZZZZZZ QQQQQQ QQQQQQ QQQQQQ QQQQQQ QQQQ')");
    }
    // The same words before a full stop: their letters and the stop.
    EXPECT_EQ(subject.phonemize("ZZZZZZ QQQQQQ."), "ZZZZZZ QQQQQQ .");
}

TEST_F(StyleTTS2PhonemizerTest, AFailingG2PPassesTheWordAsItsLetters) {
    testsupport::LogCapture log;
    const auto broken = std::make_shared<G2PModel>(folder / "nowhere", outsideCI());
    const StyleTTS2Phonemizer subject(lower, letters, broken, [](std::string_view) { return std::optional<std::string>(); });
    EXPECT_EQ(subject.phonemize("hello zork"), "h\u0259lo\u028A zork");
    EXPECT_TRUE(log.contains("G2P failed for 'zork': "));
}

TEST(StyleTTS2TextCleanerTest, SymbolTableAndEncoding) {
    const auto& symbols = StyleTTS2TextCleaner::symbols();
    ASSERT_EQ(symbols.size(), StyleTTS2TextCleaner::vocabularySize);
    EXPECT_EQ(StyleTTS2TextCleaner::dictionary().size(), symbols.size());  // no symbol twice
    struct Case {
        std::string text;
        bool pad;
        std::vector<std::int32_t> ids;
    };
    const std::vector<Case> cases = {
        {"$ab", true, {0, 0, 43, 44}},
        {"'\u0329", false, {174}},
        {"'", false, {175}},
        {"\u1D7B", false, {176}},
        {"\u0251\u0250\u0252\u00E6", false, {69, 70, 71, 72}},
        {"; Z", false, {1, 16, 42}},
        {"\u0259\u0303x", false, {66}},  // a character with a mark the table lacks is dropped whole
        {"", true, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StyleTTS2TextCleaner::encode(c.text, c.pad), c.ids);
    }
}

}  // namespace
}  // namespace sonavel
