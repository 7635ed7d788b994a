/*
 * Checks loading and scoring of ARPA language models, whose files hold base-10 logarithms while
 * the loaded model holds natural ones. The fixture writes each text to a temporary file, loads it
 * and captures the log, so a test can compare both the model and the warnings. One test takes its
 * files and expected scores from a Python script; the others spell out small files for the format
 * rules, skipped lines, long input and the errors that stop a load.
 */
#include "sonavel/asr/parakeet/ctc/arpa-language-model.hpp"

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sonavel/shared/captured-log.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

constexpr float ln10 = 2.3025851f;

// Each test gets a new fixture, so warnings() holds only what its own loads have logged. A second
// loadText in the same test overwrites the first file, but the warnings add up.
class ArpaTest : public ::testing::Test {
protected:
    ARPALanguageModel loadText(std::string_view text) {
        testsupport::writeFile(folder_ / "model.arpa", text);
        return ARPALanguageModel::load(folder_ / "model.arpa");
    }
    std::vector<std::string> warnings() const { return log_.messages("ARPALanguageModel"); }

    testing::CapturedLog log_;
    testsupport::TemporaryFolder folder_;
};

TEST_F(ArpaTest, ScoresEqualThoseOfTheProbabilitiesAnIndependentEstimatorWrote) {
    for (int seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        const auto model = folder_ / "oracle.arpa";
        const auto scores = folder_ / "scores.tsv";
        auto run = testsupport::runCommand({testsupport::systemPython(),
                                            (testsupport::sourceDirectory() / "tests/sonavel/asr/parakeet/ctc/arpa_oracle.py").string(),
                                            model.string(), scores.string(), std::to_string(seed)});
        ASSERT_EQ(run.status, 0) << run.error;
        ARPALanguageModel lm = ARPALanguageModel::load(model);
        EXPECT_EQ(lm.unigrams.size(), 12u);
        std::istringstream lines(testsupport::readFile(scores));
        std::string line;
        int compared = 0;
        while (std::getline(lines, line)) {
            // A line holds the previous word, the word and the expected score, with tabs between
            // them. A previous word of "-" means that there is none.
            auto first = line.find('\t'), second = line.find('\t', first + 1);
            std::string prev = line.substr(0, first);
            std::string word = line.substr(first + 1, second - first - 1);
            double expected = std::stod(line.substr(second + 1));
            std::optional<std::string> previous = prev == "-" ? std::nullopt : std::optional(prev);
            EXPECT_NEAR(lm.score(word, previous), expected, 1e-4) << prev << " " << word;
            ++compared;
        }
        // Without this count, an empty or cut-off score file would pass with nothing compared. The
        // script has to supply 182 pairs.
        EXPECT_EQ(compared, 14 * 13);
        // The log spans all three seeds, so a warning from an earlier one would show up here as
        // well.
        EXPECT_TRUE(warnings().empty());
    }
}

TEST_F(ArpaTest, ReadsEntriesBackOffsAndScoresAsTheFormatSays) {
    // The header announces 3 unigrams, but all 5 are read, so its counts do not limit the load.
    // The bigram line with one word, the trigram and the text after the end mark are all passed
    // over without a warning.
    auto lm = loadText(
        "\\data\\\nngram 1=3\nngram 2=1\n\n"
        "\\1-grams:\n"
        "-1.5\thello\t-0.3\n"
        "-1\ta\t-0.5\n"
        "-2\tb\n"
        "-0.5\tnew york\tjunk\n"
        "-3\tshort\t\n"
        "\\2-grams:\n"
        "-0.2\ta\tb\n"
        "-0.1\tonly\n"
        "\\3-grams:\n"
        "-0.7\ta\tb\tc\n"
        "\\end\\\n"
        "garbage\tafter\tend\n");
    ASSERT_EQ(lm.unigrams.count("hello"), 1u);
    // The file's -1.5 is multiplied by ln 10: -1.5 * 2.3026 = -3.4539. The back-off of -0.3
    // becomes -0.6908 in the same way.
    EXPECT_NEAR(lm.unigrams.at("hello").logProb, -3.4539f, 1e-4);
    EXPECT_NEAR(lm.unigrams.at("hello").backoff, -0.6908f, 1e-4);
    EXPECT_EQ(lm.unigrams.at("b").backoff, 0.0f);
    // A space is part of the word; a back-off that does not parse counts as 0.
    EXPECT_EQ(lm.unigrams.at("new york"), (ARPALanguageModel::Entry{-0.5f * ln10, 0.0f}));
    EXPECT_EQ(lm.unigrams.at("short").backoff, 0.0f);
    EXPECT_EQ(lm.bigrams.size(), 1u);
    EXPECT_EQ(lm.bigrams.at("a").at("b"), (ARPALanguageModel::Entry{-0.2f * ln10, 0.0f}));

    struct Case {
        const char* word;
        std::optional<std::string> prev;
        float expected;
    };
    // A known pair uses its bigram alone. Otherwise the back-off of the previous word is added to
    // the word's unigram: "a" after "hello" gives (-0.3 - 1) * ln 10, about -2.99. An unknown
    // previous word adds nothing. An unknown word counts as -23.026, and the back-off is still
    // added to it.
    const Case cases[] = {
        {"hello", std::nullopt, -1.5f * ln10},
        {"nobody", std::nullopt, -23.026f},
        {"hello", std::string("stranger"), -1.5f * ln10},
        {"b", std::string("a"), -0.2f * ln10},
        {"a", std::string("hello"), -0.3f * ln10 + -1.0f * ln10},
        {"nobody", std::string("a"), -0.5f * ln10 + -23.026f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_FLOAT_EQ(lm.score(c.word, c.prev), c.expected);
    }
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ArpaTest, MalformedEntriesAreLoggedAndSkipped) {
    // The comment line is reported because it is neither a header line nor an entry, and x1
    // because it is not a number. The carriage returns must go with the line ends, or the section
    // heading would not be recognised and "kept" would be stored under another name.
    auto lm = loadText("# a comment\n\\1-grams:\r\nx1\tword\n-1\tkept\r\n 1\tspaced\n-2\tlast");
    EXPECT_EQ(warnings(), (std::vector<std::string>{"Skipping malformed ARPA line: # a comment",
                                                    "Skipping malformed ARPA line: x1\tword"}));
    // A leading blank is trimmed with the line; the last line needs no line feed.
    EXPECT_EQ(lm.unigrams.size(), 3u);
    EXPECT_EQ(lm.unigrams.count("spaced"), 1u);
    EXPECT_FLOAT_EQ(lm.unigrams.at("last").logProb, -2.0f * ln10);
    EXPECT_EQ(lm.unigrams.count("word"), 0u);
}

TEST_F(ArpaTest, AFileWithoutSectionsIsAnEmptyModel) {
    auto lm = loadText("");
    EXPECT_TRUE(lm.unigrams.empty());
    EXPECT_FLOAT_EQ(lm.score("any", std::string("thing")), -23.026f);
}

TEST_F(ArpaTest, LinesSpanningReadChunksAreReadWhole) {
    // Every entry is 22 bytes long and the heading 10. A break after 65536 bytes therefore falls
    // 10 bytes into an entry, between "word" and its digits, so a reader that dropped or split the
    // remainder would lose or rename that entry.
    std::string text = "\\1-grams:\n";
    int count = 0;
    while (text.size() < 3 * 65536 + 100) text += fmt::format("-{}.25\tword{:06}\t-0.5\n", count % 7, count), ++count;
    auto lm = loadText(text);
    ASSERT_EQ(lm.unigrams.size(), static_cast<std::size_t>(count));
    // The probability depends on the index modulo 7, and steps of 997 change that remainder each
    // time, so neighbouring samples expect different values.
    for (int i = 0; i < count; i += 997) EXPECT_FLOAT_EQ(lm.unigrams.at(fmt::format("word{:06}", i)).logProb, -(i % 7 + 0.25f) * ln10);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ArpaTest, ReportsWhatItCannotReadInsteadOfATruncatedModel) {
    try {
        loadText("\\1-grams:\n-1\tfine\n-1\tbad\xff\n-1\tlost\n");
        // Reached only if the load returned, which would mean that a partial model had been
        // accepted.
        ADD_FAILURE();
    } catch (const ARPAError& error) {
        EXPECT_EQ(error.errorCase(), ARPAError::Case::invalidLine);
        EXPECT_EQ(error.lineNumber(), 3u);
        EXPECT_EQ(error.description(), "Invalid UTF-8 in ARPA file " + (folder_ / "model.arpa").string() + " on line 3");
    }
    const auto missing = folder_ / "missing.arpa";
    try {
        ARPALanguageModel::load(missing);
        ADD_FAILURE();
    } catch (const ARPAError& error) {
        EXPECT_EQ(error.errorCase(), ARPAError::Case::cannotOpen);
        EXPECT_EQ(error.description(), "Cannot open ARPA file: " + missing.string());
    }
    // A folder opens but cannot be read.
    try {
        ARPALanguageModel::load(folder_.path());
        ADD_FAILURE();
    } catch (const ARPAError& error) {
        EXPECT_EQ(error.errorCase(), ARPAError::Case::readFailed);
        // The end of the message is the system's own text for reading a directory.
        EXPECT_EQ(error.description(), "Cannot read ARPA file " + folder_.path().string() + ": Is a directory");
    }
}

}  // namespace
}  // namespace sonavel
