/*
 * Builds small MeCab dictionaries on disk and names the installed IPA ones. compileDictionary
 * writes the five source files that mecab-dict-index reads, runs it and returns the folder with
 * the binary result. The category table, unknown-word rows and connection matrix are shared
 * constants, so path costs worked out in a test depend on them.
 */
#include "mecab-fixtures.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel::fixtures {

namespace fs = std::filesystem;

namespace {

// The numbers after a category are invoke, group and length. KANJI 0 0 2 proposes unknown words of
// one or two characters where no dictionary word begins, while KATAKANA 1 1 2 always proposes them
// and adds the whole run as one word. Row order gives the category index, so moving a row changes
// charType.
const char* charDefinitions = R"(DEFAULT 0 1 0
SPACE 0 1 0
KANJI 0 0 2
SYMBOL 1 1 0
NUMERIC 1 1 0
ALPHA 1 1 0
HIRAGANA 0 1 2
KATAKANA 1 1 2
0x0009 SPACE
0x0020 SPACE
0x0021..0x002F SYMBOL
0x0030..0x0039 NUMERIC
0x0041..0x005A ALPHA
0x0061..0x007A ALPHA
0x3000..0x303F SYMBOL
0x3041..0x309F HIRAGANA
0x30A1..0x30FF KATAKANA
0x30FC KATAKANA HIRAGANA
0x4E00..0x9FFF KANJI
0xFF01..0xFF0F SYMBOL
)";

// One row for each of the eight categories above, with the category name in place of the surface.
const std::vector<std::string> defaultUnknownRows = {
    "DEFAULT,1,1,8000,記号,*,*", "SPACE,1,1,8000,空白,*,*",    "KANJI,2,2,9000,名詞,*,*",
    "SYMBOL,1,1,3000,記号,*,*",  "NUMERIC,2,2,4000,名詞,*,*", "ALPHA,2,2,5000,名詞,*,*",
    "HIRAGANA,2,2,9000,名詞,*,*", "KATAKANA,2,2,6000,名詞,*,*",
};

// Three context ids with uneven costs, so that connections matter.
const char* matrixDefinition = "3 3\n0 0 0\n0 1 10\n0 2 20\n1 0 5\n1 1 100\n1 2 -50\n2 0 30\n2 1 40\n2 2 200\n";

std::string lines(const std::vector<std::string>& rows) {
    std::string out;
    for (const auto& row : rows) out += row + "\n";
    return out;
}

}  // namespace

fs::path compileDictionary(const fs::path& folder, const std::vector<std::string>& rows,
                           const std::vector<std::string>& unknownRows) {
    const auto source = folder / "source";
    const auto output = folder / "dictionary";
    fs::create_directories(source);
    fs::create_directories(output);
    testsupport::writeFile(source / "char.def", charDefinitions);
    // An empty list means the defaults, so a caller cannot ask for a dictionary without
    // unknown-word rows.
    testsupport::writeFile(source / "unk.def", lines(unknownRows.empty() ? defaultUnknownRows : unknownRows));
    testsupport::writeFile(source / "matrix.def", matrixDefinition);
    testsupport::writeFile(source / "dicrc", "cost-factor = 700\nbos-feature = BOS/EOS,*,*\n");
    testsupport::writeFile(source / "words.csv", lines(rows));
    const auto result = testsupport::runCommand({"/usr/lib/mecab/mecab-dict-index", "-d", source.string(), "-o",
                                                 output.string(), "-f", "UTF-8", "-t", "UTF-8"});
    // A fatal ASSERT cannot be used in a function that returns a value, so after a failure the
    // path is still returned and the caller goes on.
    EXPECT_EQ(result.status, 0) << result.error;
    return output;
}

fs::path ipadicDirectory() { return "/var/lib/mecab/dic/ipadic-utf8"; }
fs::path ipadicSourceDirectory() { return "/usr/share/mecab/dic/ipadic"; }

}  // namespace sonavel::fixtures
