/*
 * Checks the text helpers behind vocabulary matching: normalising, edit-distance similarity, the
 * spelled forms of a term, capital letters and byte ranges. Normalised text is the common ground,
 * since similarity and term forms both compare it. The alignment of words to byte ranges is tested
 * twice, against a table of worked cases and against an exhaustive search over random texts, which
 * also shows when a reading is ambiguous.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/text-forms.hpp"

#include <functional>
#include <random>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using namespace TextForms;
using Strings = std::vector<std::string>;

TEST(TextFormsTest, NormalisesForComparison) {
    struct Case {
        const char* text;
        const char* normalized;
    };
    // Not all white space separates words: a tab or "\n" becomes a space, while "\r" and the
    // no-break space vanish and join their neighbours. Symbols are dropped before runs of spaces
    // shrink to one, so "A++ / B#" ends as "a b". The straight apostrophe and the hyphen stay, but
    // the curly apostrophe goes.
    const Case cases[] = {
        {"  Hello,\tWorld! ", "hello world"},
        {"A++ / B#", "a b"},
        {"O'Brien-Smith", "o'brien-smith"},
        {"a\rb", "ab"},
        {"a\nb", "a b"},
        {"a\u00a0b", "ab"},
        {"don't", "don't"},
        {"don\u2019t", "dont"},
        {"e.g.", "eg"},
        {"?!.", ""},
        {"  ", ""},
        {"CAFÉ 42", "café 42"},
        {"a , b", "a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalizeForSimilarity(c.text), c.normalized);
    }
    // Unlike the normaliser above, the key turns the curly apostrophe into a straight one, so both
    // spellings of "don't" share a key.
    EXPECT_EQ(canonicalKey("Don\u2019t"), "don't");
    EXPECT_EQ(wordCount("new  york"), 2);
}

TEST(TextFormsTest, SimilarityIsOneMinusEditDistanceOverTheLongerLength) {
    struct Case {
        const char* first;
        const char* second;
        float similarity;
    };
    // Swapped letters cost two edits, so "teh" against "the" gives 1 - 2/3. "Kubernetes" against
    // "kubernetis" is one edit over ten letters, 0.9, and case costs nothing.
    const Case cases[] = {
        {"Kubernetes", "kubernetis", 0.9f}, {"colour", "color", 1.0f - 1.0f / 6}, {"abc", "", 0.0f},
        {"", "", 1.0f}, {"teh", "the", 1.0f - 2.0f / 3}, {"Kafka", "kafka", 1.0f},
        {"café", "cafe", 0.75f},  // one character, though two bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_FLOAT_EQ(stringSimilarity(c.first, c.second), c.similarity);
        // The order of the arguments must not matter.
        EXPECT_FLOAT_EQ(stringSimilarity(c.second, c.first), c.similarity);
    }
}

TEST(TextFormsTest, FormsOfATermCoverTheAliasesOfItsCaseVariants) {
    // "POSTGRES" normalises to the term itself and "!!" to nothing, so neither adds a form. The
    // number is the count of words in the form; the alias is absent for the term's own text.
    auto forms = normalizedForms("Postgres", {"post gres", "POSTGRES", "!!"});
    EXPECT_EQ(forms, (std::vector<NormalizedForm>{{"postgres", 1, std::nullopt}, {"post gres", 2, "post gres"}}));

    CustomVocabularyContext vocabulary{{CustomVocabularyTerm("iOS", std::nullopt, Strings{"eye os"}),
                                        CustomVocabularyTerm("IOS"), CustomVocabularyTerm("...")}};
    auto prepared = prepareNormalizedForms(vocabulary);
    const std::vector<NormalizedForm> expected = {{"ios", 1, std::nullopt}, {"eye os", 2, "eye os"}};
    // "IOS" has no aliases of its own but shares its normalised text with "iOS", so it gets the
    // same list.
    EXPECT_EQ(prepared.at(termFormKey(vocabulary.terms[0])), expected);
    EXPECT_EQ(prepared.at(termFormKey(vocabulary.terms[1])), expected);
    // A term of punctuation alone still has an entry, with no forms in it; `at` would throw if the
    // key were absent.
    EXPECT_TRUE(prepared.at(termFormKey(vocabulary.terms[2])).empty());
    // A term outside the prepared map is computed against the vocabulary the same way.
    CustomVocabularyTerm outsider("ios", std::nullopt, Strings{"i o s"});
    // The aliases found in the vocabulary come first, followed by the term's own.
    EXPECT_EQ(buildNormalizedForms(outsider, prepared, vocabulary),
              (std::vector<NormalizedForm>{{"ios", 1, std::nullopt}, {"eye os", 2, "eye os"}, {"i o s", 3, "i o s"}}));
}

TEST(TextFormsTest, CarriesACapitalOverOnly) {
    struct Case {
        const char* original;
        const char* replacement;
        const char* result;
    };
    // A capital at the start of the original raises the first letter of the replacement, and
    // capitals already there, as in "MySQL", are kept. "9lives" starts with a digit and stays as
    // it is. "Émile" shows that the first letter may take more than one byte.
    const Case cases[] = {{"Sequel", "mysql", "Mysql"}, {"sequel", "mysql", "mysql"}, {"Sequel", "MySQL", "MySQL"},
                          {"Sequel", "9lives", "9lives"}, {"", "mysql", "mysql"}, {"Émile", "été", "Été"},
                          {"Sequel", "", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.original);
        EXPECT_EQ(preserveCapitalization(c.original, c.replacement), c.result);
    }
    EXPECT_TRUE(isWordBoundary("\u2581new"));
    EXPECT_TRUE(isWordBoundary(" new"));
    EXPECT_FALSE(isWordBoundary("new"));
    EXPECT_EQ(stripWordBoundaryPrefix("\u2581new"), "new");
    EXPECT_EQ(stripWordBoundaryPrefix("new"), "new");
}

TEST(TextFormsTest, CutsTextOnlyOnCharacterBoundaries) {
    // "é" takes two bytes, so a cut after the first would leave broken UTF-8. Reversed ranges and
    // ranges past the end are refused in the same way, not shortened to fit.
    EXPECT_EQ(substring("\u00e9a", {0, 1}), std::nullopt);
    EXPECT_EQ(substring("\u00e9a", {0, 2}), "\u00e9");
    EXPECT_EQ(substring("abc", {1, 3}), "bc");
    EXPECT_EQ(substring("abc", {2, 1}), std::nullopt);
    EXPECT_EQ(substring("abc", {1, 4}), std::nullopt);
}

TEST(TextFormsTest, AlignsBaseWordsToByteRanges) {
    using Ranges = std::vector<std::optional<ByteRange>>;
    struct Case {
        const char* text;
        Strings words;
        Ranges expected;
    };
    // Ranges are half-open byte offsets with surrounding marks trimmed: `"hi"` stands at 7 to 11
    // and gives 8 to 10. A letter no word accounts for, such as the x in "a xb", voids the whole
    // reading. Words wrapped in brackets or ending in "!" get no range while their neighbours keep
    // theirs. A curly quote takes three bytes, which puts the second "Kafka" at 11.
    const Case cases[] = {
        {"I said \"hi\" - twice.", {"I", "said", "\"hi\"", "twice."},
         {ByteRange{0, 1}, ByteRange{2, 6}, ByteRange{8, 10}, ByteRange{14, 19}}},
        {"a a", {"a", "a"}, {ByteRange{0, 1}, ByteRange{2, 3}}},
        {"a a a", {"a", "a"}, {std::nullopt, std::nullopt}},
        {"ab", {"a", "b"}, {ByteRange{0, 1}, ByteRange{1, 2}}},
        {"a xb", {"a", "b"}, {std::nullopt, std::nullopt}},
        {"say hi!", {"say", "hi!"}, {ByteRange{0, 3}, std::nullopt}},
        {"(Kafka) \u201cKafka,\u201d", {"(Kafka)", "\u201cKafka,\u201d"}, {std::nullopt, ByteRange{11, 16}}},
        {"x", {}, {}},
        {"x y", {"x", ""}, {std::nullopt, std::nullopt}},
        {"caf\u00e9 ok", {"caf\u00e9", "ok"}, {ByteRange{0, 5}, ByteRange{6, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(alignBaseWordsToUTF8Ranges(c.text, c.words), c.expected);
    }
}

// Every reading of the words out of the text: each word placed exactly, starting from the
// end of the previous word up to the first letter after it, nothing alphanumeric after
// the last.
int bruteForceAlignments(const std::string& text, const Strings& words, std::vector<ByteRange>& found) {
    // Tests single bytes, which is enough because the random texts are plain ASCII.
    auto firstAlphanumeric = [&](std::size_t from) {
        while (from < text.size() && !std::isalnum(static_cast<unsigned char>(text[from]))) ++from;
        return from;
    };
    int alignments = 0;
    std::vector<ByteRange> current;
    // Tries a place for one word, then calls itself for the next. `std::function` gives the lambda
    // a name it can call.
    std::function<void(std::size_t, std::size_t)> place = [&](std::size_t index, std::size_t cursor) {
        if (index == words.size()) {
            if (firstAlphanumeric(cursor) == text.size()) {
                // Only the first reading is stored, so `found` is meaningful to the caller only
                // when the count is 1.
                if (alignments++ == 0) found = current;
            }
            return;
        }
        // Starting at or before the next letter means no letter is skipped, while a word's own
        // leading stop can still match. The word "." in the text ".." fits at 0 and at 1, so it
        // counts as two readings.
        for (std::size_t start = cursor; start <= firstAlphanumeric(cursor) && start < text.size(); ++start) {
            if (text.compare(start, words[index].size(), words[index]) != 0) continue;
            current.push_back({start, start + words[index].size()});
            place(index + 1, start + words[index].size());
            current.pop_back();
        }
    };
    place(0, 0);
    return alignments;
}

TEST(TextFormsTest, AlignmentAgreesWithABruteForceSearch) {
    // The fixed seed gives the same 400 texts on every run, and the standard defines the numbers
    // this generator yields, so a failing trial can be repeated.
    std::mt19937 random(23);
    const std::string alphabet = "ab .\"";
    int unique = 0;
    for (int trial = 0; trial < 400; ++trial) {
        // Words of a, b and full stops, joined by runs of blanks, stops and quotes, now and
        // then with a stray letter that may make the reading impossible or ambiguous.
        Strings words;
        for (int i = 0, n = 1 + static_cast<int>(random() % 3); i < n; ++i) {
            std::string word;
            // One character in four is a full stop, index 3 of the alphabet; the others are a or
            // b.
            for (int j = 0, m = 1 + static_cast<int>(random() % 2); j < m; ++j) word += alphabet[random() % 4 == 0 ? 3 : random() % 2];
            words.push_back(word);
        }
        auto separator = [&] {
            std::string run;
            // Up to two characters from index 2 onwards: blank, stop or quote.
            for (int i = static_cast<int>(random() % 3); i > 0; --i) run += alphabet[2 + random() % 3];
            // One separator in six ends in a stray letter.
            if (random() % 6 == 0) run += alphabet[random() % 2];
            return run;
        };
        std::string text = separator();
        for (const auto& word : words) text += word + separator();
        SCOPED_TRACE("'" + text + "'");
        std::vector<ByteRange> raw;
        const int alignments = bruteForceAlignments(text, words, raw);
        const auto ranges = alignBaseWordsToUTF8Ranges(text, words);
        ASSERT_EQ(ranges.size(), words.size());
        // No reading and several readings are treated alike: every word goes without a range,
        // because a guess could replace the wrong bytes.
        if (alignments != 1) {
            for (const auto& range : ranges) EXPECT_EQ(range, std::nullopt);
            continue;
        }
        ++unique;
        for (std::size_t i = 0; i < words.size(); ++i) {
            // The range is the word's placement with wrappers and final punctuation trimmed.
            if (!ranges[i]) continue;
            // Trimming may only shrink a placement, never move it outside the word, and must leave
            // something.
            EXPECT_GE(ranges[i]->lower, raw[i].lower);
            EXPECT_LE(ranges[i]->upper, raw[i].upper);
            EXPECT_FALSE(ranges[i]->empty());
        }
        // Words of letters alone have nothing to trim, so their ranges must be present and equal
        // to the exact placement.
        bool plain = std::all_of(words.begin(), words.end(),
                                 [](const std::string& w) { return w.find_first_not_of("ab") == std::string::npos; });
        if (plain) {
            for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(ranges[i], raw[i]);
        }
    }
    // Keeps the test from passing emptily: more than 100 of the 400 trials must have had exactly
    // one reading.
    EXPECT_GT(unique, 100);
}

}  // namespace
}  // namespace sonavel
