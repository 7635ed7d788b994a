/*
 * Checks how vocabulary terms and whole vocabulary files become `CustomVocabularyTerm` lists with
 * their thresholds. The earlier tests work on strings and JSON values alone; the file tests write
 * bytes into a temporary folder, load them through one of three entry points and compare terms,
 * settings and log messages. Cleaning of control characters is tested by itself and then again
 * through both file formats, which differ in the weight they give a term and in whether they log
 * warnings.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "sonavel/shared/captured-log.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Strings = std::vector<std::string>;

// Captures the speech package's log records for one test.
class VocabularyFileTest : public ::testing::Test {
protected:
    std::filesystem::path write(std::string_view name, std::string_view bytes) {
        auto path = folder_ / name;
        testsupport::writeFile(path, bytes);
        return path;
    }
    Strings warnings() const { return log_.messages("CustomVocabulary"); }

    // GoogleTest builds a new fixture object for each test, so messages and files of one test
    // cannot show up in another.
    testing::CapturedLog log_;
    testsupport::TemporaryFolder folder_;
};

TEST(CustomVocabularyTermTest, ClampsMinimumSimilarityAndDerivesLowerCase) {
    struct Case {
        std::optional<float> given;
        std::optional<float> stored;
    };
    // NaN needs its own case: comparisons with it are false, so a plain clamp would let it
    // through. An absent value must stay absent and not turn into 0.
    const Case cases[] = {{1.7f, 1.0f}, {-0.2f, 0.0f}, {0.4f, 0.4f}, {NAN, 0.0f}, {std::nullopt, std::nullopt}};
    for (const Case& c : cases) {
        CustomVocabularyTerm term("Straße İz", 200.0f, std::nullopt, std::nullopt, std::nullopt, c.given);
        EXPECT_EQ(term.minSimilarity, c.stored);
        EXPECT_EQ(term.weight, 200.0f);  // never clamped
        // "İ" is one character of two bytes, but its lower-case form is "i" plus a combining dot,
        // three bytes. Offsets into the lower-cased text therefore need not fit the original.
        EXPECT_EQ(term.textLowercased, "straße i\u0307z");
    }
}

TEST(CustomVocabularyTermTest, JsonLeavesOutAbsentValuesAndReadsBack) {
    // 2.5 and 0.75 are exact in binary, so widening the floats cannot add stray digits to the
    // dumped text.
    CustomVocabularyTerm full("Acme", 2.5f, Strings{"akme"}, std::vector<int>{1, 2}, std::vector<int>{3}, 0.75f);
    // Comparing the dumped string also fixes the order of the keys, which a comparison of parsed
    // values could miss.
    EXPECT_EQ(full.toJson().dump(),
              R"({"text":"Acme","weight":2.5,"aliases":["akme"],"tokenIds":[1,2],"ctcTokenIds":[3],"minSimilarity":0.75})");
    EXPECT_EQ(CustomVocabularyTerm::fromJson(full.toJson()), full);
    CustomVocabularyTerm bare("Acme");
    EXPECT_EQ(bare.toJson().dump(), R"({"text":"Acme"})");
    // Unknown keys are ignored, and an explicit null counts as an absent value.
    EXPECT_EQ(CustomVocabularyTerm::fromJson(platform::JsonValue::parse(R"({"text":"Acme","extra":1,"weight":null})")),
              bare);
    // In turn: no text, text that is not a string, aliases that are not a list, a fractional token
    // id, and a similarity given as a string. A wrong type is refused, not converted.
    for (const char* bad : {R"({"weight":1})", R"({"text":3})", R"({"text":"a","aliases":"b"})",
                            R"({"text":"a","tokenIds":[1.5]})", R"({"text":"a","minSimilarity":"x"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(CustomVocabularyTerm::fromJson(platform::JsonValue::parse(bad)), platform::JsonError);
    }
}

TEST(SanitizeVocabularyTermTest, CleansControlCharactersAndWarnsInOrder) {
    struct Case {
        const char* text;
        const char* sanitized;
        Strings warnings;
    };
    // The warnings come in a fixed order: diacritics, numbers, unusual characters. One character
    // can raise two of them, as the digits of "R2D2" do. In the cases with a control character
    // that warning stands alone, even where a no-break space is removed too.
    const Case cases[] = {
        {"Acme Corp", "Acme Corp", {}},
        {"O'Neil-Smith", "O'Neil-Smith", {}},
        {"Café", "Café", {"contains diacritics - consider adding ASCII alias"}},
        {"R2D2", "R2D2", {"contains numbers", "contains unusual characters"}},
        {"C# tips", "C# tips", {"contains unusual characters"}},
        {"\t", "", {"contains control characters"}},
        {"New\tYork\n", "NewYork", {"contains control characters"}},
        // No-break space and other white space goes once a control character is there;
        // plain spaces stay and nothing is trimmed.
        {" a\u00a0b\u2003c\r ", " abc ", {"contains control characters"}},
        // Bidirectional and zero-width format characters go as well.
        {"\u202eAcme\u200b", "Acme", {"contains control characters"}},
        {"Ac\x01me", "Acme", {"contains control characters"}},
        // Without a control character, other white space is kept (and is unusual).
        {"a\u2028b", "a\u2028b", {"contains unusual characters"}},
        {"Zoë 3", "Zoë 3", {"contains diacritics - consider adding ASCII alias", "contains numbers",
                           "contains unusual characters"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = sanitizeVocabularyTerm(c.text);
        EXPECT_EQ(result.sanitized, c.sanitized);
        EXPECT_EQ(result.warnings, c.warnings);
    }
}

TEST_F(VocabularyFileTest, SimpleFormatReadsTermsAliasesAndComments) {
    // Each line tests one parsing rule. The blank alias between two commas is dropped, "#" opens a
    // comment only at the start of a line, and U+2028 and U+0085 end a line as "\n" does. Only the
    // first colon separates term from aliases, so "kube: netes" stays whole; a line with no term
    // before its colon is skipped. The last line needs no line break.
    auto context = CustomVocabularyContext::loadFromSimpleFormat(
        write("v.txt",
              "Acme Corp: acme corp, ,ackme\r\n"
              "   # comment\n"
              "\n"
              "C# tips\u2028"
              "    \n"
              "Kubernetes : k8s, kube: netes\u0085"
              ": orphan alias\n"
              "Solo:\n"
              "Tab\tbed"));
    // Terms of this format get weight 10, while JSON terms without a weight keep none. "Solo:" has
    // absent aliases, not an empty list, and the tab inside "Tab\tbed" is cleaned away without
    // leaving a space.
    std::vector<CustomVocabularyTerm> expected = {
        CustomVocabularyTerm("Acme Corp", 10.0f, Strings{"acme corp", "ackme"}),
        CustomVocabularyTerm("C# tips", 10.0f),
        CustomVocabularyTerm("Kubernetes", 10.0f, Strings{"k8s", "kube: netes"}),
        CustomVocabularyTerm("Solo", 10.0f),
        CustomVocabularyTerm("Tabbed", 10.0f),
    };
    EXPECT_EQ(context.terms, expected);
    // The simple format carries no settings here, so these are the defaults of the context.
    EXPECT_EQ(context.alpha, 0.5f);
    EXPECT_EQ(context.minCtcScore, -12.0f);
    EXPECT_EQ(context.minSimilarity, 0.52f);
    EXPECT_EQ(context.minCombinedConfidence, 0.54f);
    EXPECT_EQ(context.minTermLength, 3);
    // "C# tips" and the term with the tab would both raise warnings in `sanitizeVocabularyTerm`,
    // but this loader logs none of them.
    EXPECT_TRUE(warnings().empty());
}

TEST_F(VocabularyFileTest, SimpleFormatRefusesTextThatIsNotUtf8) {
    // Bytes that are not UTF-8 raise the same error type as a file that does not exist, so a
    // caller can handle both in one place.
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(write("bad.txt", "Acme\xff\n")), platform::FileReadError);
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(folder_ / "missing.txt"), platform::FileReadError);
}

TEST_F(VocabularyFileTest, JsonFileCleansTermsAndLogsWarnings) {
    // In this raw string "\t" is a JSON escape, which becomes a real tab only when parsed. It
    // appears once as an alias and once as a whole term, and both are empty after cleaning.
    auto context = CustomVocabularyContext::load(write("v.json", R"({
        "alpha": 0.7, "minTermLength": 2, "minSimilarity": 0.6,
        "terms": [
            {"text": "Café", "aliases": ["cafe", "\t"]},
            {"text": "R2D2", "weight": 3, "tokenIds": [4, 5], "ctcTokenIds": [6]},
            {"text": "\t"},
            {"text": "Acme", "aliases": [], "minSimilarity": 1.7},
            {"text": "Beta", "minSimilarity": -0.2}
        ]})"));
    // The third term is gone, the blank alias of "Café" is dropped, and an alias list that is
    // empty reads as absent. Similarities are clamped as in the constructor: 1.7 becomes 1 and
    // -0.2 becomes 0.
    std::vector<CustomVocabularyTerm> expected = {
        CustomVocabularyTerm("Café", std::nullopt, Strings{"cafe"}),
        CustomVocabularyTerm("R2D2", 3.0f, std::nullopt, std::vector<int>{4, 5}, std::vector<int>{6}),
        CustomVocabularyTerm("Acme", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1.0f),
        CustomVocabularyTerm("Beta", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.0f),
    };
    EXPECT_EQ(context.terms, expected);
    EXPECT_EQ(context.alpha, 0.7f);
    EXPECT_EQ(context.minSimilarity, 0.6f);
    EXPECT_EQ(context.minTermLength, 2);
    EXPECT_EQ(context.minCtcScore, -12.0f);
    // Warnings of one term are joined into one message that quotes the text as it was before
    // cleaning. A term that ends up empty logs a second message, and the dropped alias logs
    // nothing.
    EXPECT_EQ(warnings(), (Strings{
                              "Term 'Café': contains diacritics - consider adding ASCII alias",
                              "Term 'R2D2': contains numbers, contains unusual characters",
                              "Term '\t': contains control characters",
                              "Term '\t' is empty after sanitization, skipping",
                          }));
}

TEST_F(VocabularyFileTest, JsonFileOfTheWrongShapeIsAnError) {
    // The cases cover a missing or mistyped "terms", a term without text, a top level that is not
    // an object, a fractional integer setting and a document that breaks off. Shape errors and
    // syntax errors share one exception type.
    for (const char* bad : {R"({"alpha": 1})", R"({"terms": {}})", R"({"terms": [{"weight": 1}]})", R"([])",
                            R"({"terms": [], "minTermLength": 2.5})", R"({"terms": [)"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(CustomVocabularyContext::load(write("bad.json", bad)), platform::JsonError);
    }
}

TEST_F(VocabularyFileTest, FormatIsChosenByTheFirstByteAfterBlanks) {
    struct Case {
        const char* content;
        Strings texts;
    };
    // An opening brace after blanks selects JSON. With the byte-order mark in front, the first
    // byte is 0xEF, so the same kind of content is read as a simple line and split at its colon,
    // which leaves `{"terms"` as the term.
    const Case cases[] = {
        {" \t\r\n\n{\"terms\": [{\"text\": \"Json\"}]}", {"Json"}},
        // A byte-order mark makes it a line; the mark itself is cleaned away.
        {"\xEF\xBB\xBF{\"terms\": []}", {"{\"terms\""}},
        {"", {}},
        {" \n\t\r", {}},
        {"Plain\nLines", {"Plain", "Lines"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        auto context = CustomVocabularyContext::loadVocabularyFile(write("v", c.content));
        Strings texts;
        for (const auto& term : context.terms) texts.push_back(term.text);
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(context.minTermLength, 3);
    }
}

}  // namespace
}  // namespace sonavel
