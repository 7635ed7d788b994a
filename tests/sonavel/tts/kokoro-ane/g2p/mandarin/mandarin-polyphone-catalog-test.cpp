/*
 * Checks the parser that turns lines of a character and a reading into the sorted tables used to
 * number classifier labels. Characters and labels are each sorted by code point and addressed by
 * index, while a character's candidates keep the order of their lines. Since those indices must
 * agree with a model's output, the sort is compared with Python's own. The rest covers malformed
 * lines, file loading and the rewriting of tone marks as digits.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-polyphone-catalog.hpp"

#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// If the text parses after all, the failure is recorded and an empty string is returned, which
// matches none of the expected messages.
std::string parseError(std::string_view text) {
    try {
        MandarinPolyphoneCatalog catalog(text);
    } catch (const MandarinPolyphoneCatalog::LoadError& error) {
        return error.description();
    }
    ADD_FAILURE() << "parsed";
    return {};
}

TEST(MandarinPolyphoneCatalog, ReadsCharactersAndReadingsInCodePointOrder) {
    const MandarinPolyphoneCatalog catalog(
        "# readings of polyphonic characters\r\n"
        "为 ㄨㄟˋ\r\n"
        "为\tㄨㄟˊ\n"
        "\n"
        "  # an indented comment\n"
        "行  ㄒㄧㄥˊ\n"
        "行 ㄏㄤˊ\n"
        "为 ㄨㄟˋ\n"
        "\u3000了 ㄌㄜ˙ \t\n");
    EXPECT_EQ(catalog.chars, (std::vector<std::string>{"为", "了", "行"}));  // U+4E3A, U+4E86, U+884C
    // The two readings of 为 differ only in the tone mark: ˊ is U+02CA and ˋ is U+02CB, so ㄨㄟˊ is
    // label 3 and ㄨㄟˋ label 4.
    EXPECT_EQ(catalog.labels, (std::vector<std::string>{"ㄌㄜ˙", "ㄏㄤˊ", "ㄒㄧㄥˊ", "ㄨㄟˊ", "ㄨㄟˋ"}));
    // First-appearance order, the repeated line adding nothing.
    EXPECT_EQ(*catalog.candidates("为"), (std::vector<int>{4, 3}));
    // ㄒㄧㄥˊ comes first in the text but sorts after ㄏㄤˊ, hence 2 before 1.
    EXPECT_EQ(*catalog.candidates("行"), (std::vector<int>{2, 1}));
    EXPECT_EQ(catalog.charIndex.at("行"), 2);
    EXPECT_EQ(catalog.candidates("好"), nullptr);
    EXPECT_EQ(catalog.bopomofo(3), "ㄨㄟˊ");
    EXPECT_EQ(catalog.bopomofoDigitForm(3), "ㄨㄟ2");
    // Indices outside the labels give no value on either side of the range, rather than an error.
    EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
    EXPECT_EQ(catalog.bopomofo(static_cast<int>(catalog.labels.size())), std::nullopt);
    EXPECT_EQ(catalog.bopomofoDigitForm(99), std::nullopt);

    const MandarinPolyphoneCatalog tabbed("为\tㄨㄟˊ");
    const MandarinPolyphoneCatalog spaced("为  ㄨㄟˊ");
    EXPECT_EQ(tabbed.labels, spaced.labels);
    EXPECT_EQ(tabbed.candidatesByChar, spaced.candidatesByChar);
    EXPECT_TRUE(MandarinPolyphoneCatalog("# only a comment\n\n").chars.empty());
    // A reading keeps spaces of its own.
    EXPECT_EQ(MandarinPolyphoneCatalog("为 ㄨ ㄟ").labels, std::vector<std::string>{"ㄨ ㄟ"});
}

TEST(MandarinPolyphoneCatalog, SortsLabelsAsPythonSortsThem) {
    // Readings from several blocks (Bopomofo, tone marks, ASCII, supplementary) against
    // Python's sorted(), which orders by code point.
    const std::vector<std::string> readings = {"ㄨㄟˋ", "ㄨㄟˊ", "ㄨㄟ", "ma3", "ㄇㄚ˙", "𠀀x", "Ｚ", "ㄅ", "ㄅㄚ", "é"};
    std::string text;
    std::string python = "import sys\nprint('\\n'.join(sorted([";
    for (const auto& reading : readings) {
        // All readings hang on one character, as only the labels matter here.
        text += "字 " + reading + "\n";
        python += "'" + reading + "',";
    }
    python += "])))";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", python});
    ASSERT_EQ(result.status, 0) << result.error;
    std::string expected;
    // Each label ends in a newline, and so does Python's print, so the outputs can be compared
    // whole.
    for (const auto& label : MandarinPolyphoneCatalog(text).labels) expected += label + "\n";
    EXPECT_EQ(expected, result.output);
}

TEST(MandarinPolyphoneCatalog, StopsAtTheFirstMalformedLine) {
    struct Case {
        const char* text;
        const char* description;
    };
    // In the fourth case the last two lines are both bad, and the error names the earlier one.
    // Trimming also strips the trailing separator, which is why 为 followed by blanks is reported
    // as 为 alone.
    const Case cases[] = {
        {"为", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '为'"},
        {"为 \t", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '为'"},
        {"为为 ㄨㄟˊ", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '为为'"},
        {"行 ㄒㄧㄥˊ\n为为 ㄨㄟˊ\n为", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '为为'"},
        // A character of two scalars (e and a combining accent) is one character.
        {"e\u0301\u0301x ㄨ", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got 'e\u0301\u0301x'"},
        // Line trimming leaves no blank reading after a separator.
        {"行 \u3000", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseError(c.text), c.description);
    }
    // The counterpart of the refused case above: a letter with its combining accent passes as a
    // single character and is stored unchanged.
    EXPECT_EQ(MandarinPolyphoneCatalog("e\u0301 ㄨ").chars, std::vector<std::string>{"e\u0301"});
}

TEST(MandarinPolyphoneCatalog, LoadsFilesAndPassesReadErrorsOn) {
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "POLYPHONIC_CHARS.txt", "为 ㄨㄟˊ\n");
    EXPECT_EQ(MandarinPolyphoneCatalog::load(folder / "POLYPHONIC_CHARS.txt").labels, std::vector<std::string>{"ㄨㄟˊ"});
    EXPECT_THROW(MandarinPolyphoneCatalog::load(folder / "missing.txt"), platform::FileReadError);
    // A lone E9 byte followed by a space is not valid UTF-8, so loading must fail instead of
    // keeping a broken character.
    testsupport::writeFile(folder / "latin1.txt", "\xE9 x\n");
    EXPECT_THROW(MandarinPolyphoneCatalog::load(folder / "latin1.txt"), std::runtime_error);
}

TEST(MandarinPolyphoneCatalog, WritesTonesAsTrailingDigits) {
    // A reading without a mark is tone 1 and the dot ˙ is tone 5. One that already ends in a digit
    // stays as it is, and an empty reading gets no digit.
    const std::pair<const char*, const char*> cases[] = {
        {"ㄨㄟˊ", "ㄨㄟ2"}, {"ㄇㄚ", "ㄇㄚ1"}, {"ㄇㄚ˙", "ㄇㄚ5"}, {"ㄇㄚˇ", "ㄇㄚ3"},
        {"ㄇㄚˋ", "ㄇㄚ4"}, {"ma3", "ma3"},   {"", ""},           {"ㄦ5", "ㄦ5"},
    };
    for (const auto& [reading, digitForm] : cases) {
        SCOPED_TRACE(reading);
        EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(reading), digitForm);
    }
}

}  // namespace
}  // namespace sonavel
