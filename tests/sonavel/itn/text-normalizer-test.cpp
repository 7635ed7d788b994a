/*
 * Checks how TextNormalizer prepares text for its C library and treats what comes back, using a
 * fake library and a scripted tagger. Words the tagger calls nouns are swapped for private-use
 * characters before the library sees the text and put back afterwards. The fake keeps its state in
 * two globals, the last sentence received and the number of results not yet freed. The fixture
 * installs the fake before each test and, after it, removes the fake and checks that no result is
 * left unfreed.
 */
#include "sonavel/itn/text-normalizer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <cstring>
#include <string>

namespace sonavel {
namespace {

// A library stand-in: sentence normalisation turns the spoken punctuation words into marks
// and records what it was given; every result is malloc'ed and counted back.
std::string lastSentence;
int outstanding = 0;

// Allocates with malloc because freeString releases with free; the extra byte carries the
// terminating zero.
char* copy(const std::string& text) {
    ++outstanding;
    char* block = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(block, text.c_str(), text.size() + 1);
    return block;
}

// Replaces the words wherever they occur, even inside longer ones. Each search restarts at the
// beginning and still ends, because no mark contains a word; "Dot" has its own entry as the search
// is case-sensitive.
std::string punctuated(std::string text) {
    for (auto [word, mark] : {std::pair{"period", "."}, {"dot", "."}, {"dash", "-"}, {"Dot", "."}}) {
        for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word)) text.replace(at, std::strlen(word), mark);
    }
    return text;
}

TextNormalizer::CInterface fakeLibrary() {
    TextNormalizer::CInterface c;
    c.normalize = [](const char* text) { return copy(std::string("N:") + text); };
    c.normalizeSentence = [](const char* text) {
        lastSentence = text;
        return copy(punctuated(text));
    };
    c.normalizeSentenceWithOptions = [](const char* text, std::int32_t, std::uint32_t span, std::int32_t) {
        lastSentence = text;
        // Appends the span, so a test can tell that this entry point was used and which value
        // reached it.
        return copy(punctuated(text) + " /" + std::to_string(span));
    };
    c.tnNormalize = [](const char*) -> char* { return nullptr; };
    c.freeString = [](char* text) {
        --outstanding;
        std::free(text);
    };
    c.version = [] { return "0.3.0"; };
    return c;
}

// Says "noun" for the words it is told about, nothing for the others.
class ScriptedTagger : public LexicalTagger {
public:
    explicit ScriptedTagger(std::set<std::string> nouns) : nouns_(std::move(nouns)) {}
    std::optional<LexicalClass> tag(std::string_view text, std::size_t offset) const override {
        std::string_view rest = text.substr(offset);
        // Takes the text up to the next space; for the last word there is none, and the whole
        // remainder is the word.
        std::string word(rest.substr(0, rest.find(' ')));
        if (nouns_.contains(word)) return LexicalClass::noun;
        return std::nullopt;
    }

private:
    std::set<std::string> nouns_;
};

class TextNormalizerTest : public ::testing::Test {
protected:
    void SetUp() override { TextNormalizer::install(fakeLibrary()); }
    void TearDown() override {
        // The installed library is shared by all normalizers, so it is taken out again for
        // whatever test comes next.
        TextNormalizer::install({});
        EXPECT_EQ(outstanding, 0);
    }
};

TEST_F(TextNormalizerTest, MasksAmbiguousWordsTheTaggerCallsOrdinary) {
    TextNormalizer normalizer(std::make_shared<ScriptedTagger>(std::set<std::string>{"period"}));
    EXPECT_EQ(normalizer.normalizeSentence("the trial period ended dot"), "the trial period ended .");
    // "period" was hidden behind U+E000, while "dot", which the tagger does not know, went through
    // and became a mark.
    EXPECT_EQ(lastSentence, "the trial \uE000 ended dot");
    // One word is never masked.
    EXPECT_EQ(normalizer.normalizeSentence("period"), ".");
    // Masking leaves the caller's own private-use characters alone.
    EXPECT_EQ(normalizer.normalizeSentence("\uE000 the period \uE001"), "\uE000 the period \uE001");
    // U+E000 and U+E001 are already in the text, so the first free character, U+E002, stands in
    // for "period".
    EXPECT_EQ(lastSentence, "\uE000 the \uE002 \uE001");
    EXPECT_EQ(normalizer.normalizeSentence("a period", 0), "a period /0");
}

TEST_F(TextNormalizerTest, TheRuleBasedTaggerKeepsNounsAfterDeterminers) {
    TextNormalizer normalizer;
    EXPECT_EQ(normalizer.normalizeSentence("the trial period ended dot"), "the trial period ended .");
    // The decision at the first occurrence holds for every occurrence of the word.
    EXPECT_EQ(normalizer.normalizeSentence("the trial period ended period"), "the trial period ended period");
    // Ordinary use is not limited to nouns after a determiner: "dash" after "to" is kept as well.
    EXPECT_EQ(normalizer.normalizeSentence("I want to dash home"), "I want to dash home");
    TextNormalizer::Masked masked = normalizer.maskAmbiguousWords("no ambiguous words here");
    EXPECT_EQ(masked.text, "no ambiguous words here");
    EXPECT_TRUE(masked.restore.empty());
}

TEST_F(TextNormalizerTest, ResultsAndUnchangedTexts) {
    // With no nouns known, nothing is masked and "dot" reaches the library as it is.
    TextNormalizer normalizer(std::make_shared<ScriptedTagger>(std::set<std::string>{}));
    ASRResult result;
    result.text = "hello dot world";
    result.confidence = 0.5f;
    result.performanceMetrics = ASRPerformanceMetrics{};
    ASRResult normalized = normalizer.normalize(result);
    EXPECT_EQ(normalized.text, "hello . world");
    EXPECT_EQ(normalized.confidence, 0.5f);
    // Once the text has changed, the metrics are dropped but the confidence stays; an unchanged
    // text gives back an equal result.
    EXPECT_FALSE(normalized.performanceMetrics);
    result.text = "nothing to change";
    EXPECT_EQ(normalizer.normalize(result), result);
    // The library gives nothing: the text as given.
    EXPECT_EQ(normalizer.tnNormalize("  $5 "), "  $5 ");
    EXPECT_EQ(normalizer.normalize("twenty"), "N:twenty");
    EXPECT_EQ(normalizer.version(), "0.3.0");
    // The normalizer made earlier now has no library behind it: text passes through unchanged, and
    // rules and version report nothing.
    TextNormalizer::install({});
    EXPECT_EQ(normalizer.normalize("twenty"), "twenty");
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_FALSE(normalizer.removeRule("x"));
    EXPECT_EQ(normalizer.version(), std::nullopt);
}

}  // namespace
}  // namespace sonavel
