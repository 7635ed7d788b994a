/*
 * Checks the reader of MeCab's binary dictionary files: which files it accepts, what it says when
 * it refuses one, and what its searches return. Validation is tried on the IPA dictionary and on
 * copies of its files changed at chosen byte offsets. Searches run on small dictionaries compiled
 * from CSV lines into temporary folders, where the expected entries are known. One test compares
 * the prefix search with a plain scan over the source rows, so it does not depend on how the
 * lexicon is stored.
 */
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-mecab-dictionary.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <regex>
#include <tuple>

#include <gtest/gtest.h>

#include "mecab-fixtures.hpp"
#include "platform/files/files.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using Dictionary = JapaneseMecabDictionary;

// Turns a refusal into its message, so that one comparison covers both outcomes. The fixed text
// "(accepted)" stands for a check that threw nothing. Only KokoroAneError is caught; file errors
// pass through, which is why the tests for missing files use EXPECT_THROW instead.
std::string refusal(const std::function<void()>& check) {
    try {
        check();
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::modelNotLoaded);
        return error.text();
    }
    return "(accepted)";
}

// The span only points into the string, so the string must stay alive and keep its size while the
// span is in use.
std::span<const std::byte> span(const std::string& bytes) {
    return {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()};
}

// Writes the lowest byte first whatever the byte order of the host, so 102 becomes the bytes 66 00
// 00 00 in hexadecimal. The string must already reach at least four bytes past the offset, since
// nothing is appended.
void putU32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>(value >> (8 * k) & 0xFF);
}

// Only the low 16 bits are stored. The matrix header uses this width for its two context counts.
void putU16(std::string& bytes, std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8 & 0xFF);
}

TEST(JapaneseMecabDictionary, AcceptsDebiansIpaDictionary) {
    const auto folder = fixtures::ipadicDirectory();
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(Dictionary::validateAsset(name, folder / name));
    }
    const Dictionary dictionary(folder);
    // The category names as char.def declares them, in order.
    const auto charDef = testsupport::readFile(fixtures::ipadicSourceDirectory() / "char.def");
    std::vector<std::string> declared;
    // A category line starts with a capitalised name followed by two 0 or 1 flags and a number.
    // Lines that map code points start with a digit, so they do not match.
    const std::regex categoryLine(R"(^([A-Z]+)\s+[01]\s+[01]\s+\d+)", std::regex::multiline);
    for (auto it = std::sregex_iterator(charDef.begin(), charDef.end(), categoryLine); it != std::sregex_iterator(); ++it) {
        declared.push_back((*it)[1]);
    }
    EXPECT_EQ(dictionary.categoryNames(), declared);
    EXPECT_EQ(dictionary.system().leftSize(), dictionary.leftSize());
    // Code points from U+FFFF up read as U+0000.
    const auto nul = dictionary.charInfo(0);
    for (char32_t codePoint : {U'\uFFFF', U'\U0001F600', U'\U00020000'}) {
        const auto info = dictionary.charInfo(codePoint);
        EXPECT_EQ(info.categoryMask, nul.categoryMask);
        EXPECT_EQ(info.defaultCategory, nul.defaultCategory);
    }
    // The default category is an index into the list of names, so these two checks also prove that
    // names and character entries are numbered alike.
    EXPECT_EQ(dictionary.categoryNames()[dictionary.charInfo(U'ア').defaultCategory], "KATAKANA");
    EXPECT_EQ(dictionary.categoryNames()[dictionary.charInfo(U'漢').defaultCategory], "KANJI");
}

// The checks run in a fixed order: length of the header, version, section sizes, total size.
// Copies with two faults show which one is reported first, so reordering the checks changes the
// messages expected here.
TEST(JapaneseMecabDictionary, RefusesDamagedFilesInOrder) {
    const auto folder = fixtures::ipadicDirectory();
    const std::string lexicon = testsupport::readFile(folder / "unk.dic");
    const std::string chars = testsupport::readFile(folder / "char.bin");
    const std::string matrix = testsupport::readFile(folder / "matrix.bin");
    // Each call changes a fresh copy, so no damage carries over to the next case.
    const auto lexiconWith = [&](const std::function<void(std::string&)>& change) {
        std::string copy = lexicon;
        change(copy);
        return refusal([&] { Dictionary::validateLexicon(span(copy), "unk.dic"); });
    };
    EXPECT_EQ(lexiconWith([](std::string& b) { b.resize(71); }), "MeCab dictionary unk.dic is truncated");
    // The version is wrong as well, but a header one byte short of 72 must be refused before any
    // of its fields is trusted.
    EXPECT_EQ(lexiconWith([](std::string& b) { b.resize(71); putU32(b, 4, 7); }), "MeCab dictionary unk.dic is truncated");
    // Here the version fault wins over the zeroed section size at byte 24.
    EXPECT_EQ(lexiconWith([](std::string& b) { putU32(b, 4, 101); putU32(b, 24, 0); }),
              "MeCab dictionary unk.dic has version 101, expected 102");
    // Exactly 72 bytes with the right version pass the first two checks, which leaves the empty
    // sections as the reason.
    EXPECT_EQ(lexiconWith([](std::string& b) { b.assign(72, '\0'); putU32(b, 4, 102); }),
              "MeCab dictionary unk.dic has an empty section");
    // A size need not be zero to count as empty: 12 at byte 24 and, in the next case, 24 at byte
    // 28 are also too small.
    EXPECT_EQ(lexiconWith([](std::string& b) { putU32(b, 24, 12); }), "MeCab dictionary unk.dic has an empty section");
    EXPECT_EQ(lexiconWith([](std::string& b) { putU32(b, 28, 24); }), "MeCab dictionary unk.dic has an empty section");
    EXPECT_EQ(lexiconWith([](std::string& b) { putU32(b, 12, 0); }), "MeCab dictionary unk.dic has an empty section");
    // The sizes in the header must add up to the file length exactly, so even one byte too many is
    // refused.
    EXPECT_EQ(lexiconWith([](std::string& b) { b.push_back('x'); }),
              "MeCab dictionary unk.dic is " + std::to_string(lexicon.size() + 1) + " bytes, header implies " +
                  std::to_string(lexicon.size()));

    const auto charsWith = [&](const std::function<void(std::string&)>& change) {
        std::string copy = chars;
        change(copy);
        return refusal([&] { Dictionary::validateCharCategories(span(copy)); });
    };
    // The count is stored lowest byte first, so the first byte is the whole count as long as it is
    // below 256. The cast keeps a byte above 127 from turning negative.
    const auto categories = static_cast<unsigned char>(chars[0]);
    EXPECT_EQ(charsWith([](std::string& b) { b.resize(3); }), "MeCab char.bin is truncated");
    EXPECT_EQ(charsWith([](std::string& b) { putU32(b, 0, 0); }),
              "MeCab char.bin is " + std::to_string(chars.size()) + " bytes with 0 categories");
    EXPECT_EQ(charsWith([](std::string& b) { b.pop_back(); }),
              "MeCab char.bin is " + std::to_string(chars.size() - 1) + " bytes with " + std::to_string(categories) + " categories");
    // One category is valid at exactly 262,176 bytes.
    std::string single(262176, '\0');
    // The size follows from MeCab's layout: a 4-byte count, one 32-byte name and 65,535 entries of
    // 4 bytes give 4 + 32 + 262,140 = 262,176. The table therefore ends at U+FFFE.
    putU32(single, 0, 1);
    EXPECT_EQ(refusal([&] { Dictionary::validateCharCategories(span(single)); }), "(accepted)");
    single.push_back('\0');
    EXPECT_EQ(refusal([&] { Dictionary::validateCharCategories(span(single)); }),
              "MeCab char.bin is 262177 bytes with 1 categories");

    const auto matrixWith = [&](const std::function<void(std::string&)>& change) {
        std::string copy = matrix;
        change(copy);
        return refusal([&] { Dictionary::validateConnectionMatrix(span(copy)); });
    };
    EXPECT_EQ(matrixWith([](std::string& b) { b.resize(3); }), "MeCab matrix.bin is truncated");
    // A context count of zero is refused, and the message still names both counts. The 1316 is the
    // size of the installed IPA dictionary, so another dictionary would need other texts here.
    EXPECT_EQ(matrixWith([](std::string& b) { putU16(b, 0, 0); }),
              "MeCab matrix.bin is " + std::to_string(matrix.size()) + " bytes for 0×1316 contexts");
    EXPECT_EQ(matrixWith([](std::string& b) { b.pop_back(); }),
              "MeCab matrix.bin is " + std::to_string(matrix.size() - 1) + " bytes for 1316×1316 contexts");

    testsupport::TemporaryFolder temporary;
    testsupport::writeFile(temporary / "ja_words.txt", "");
    // The word list has no binary header to check; an empty file is refused and one with a single
    // word is enough.
    EXPECT_EQ(refusal([&] { Dictionary::validateAsset("ja_words.txt", temporary / "ja_words.txt"); }),
              "Japanese G2P asset ja_words.txt is empty");
    testsupport::writeFile(temporary / "ja_words.txt", "猫又\n");
    EXPECT_EQ(refusal([&] { Dictionary::validateAsset("ja_words.txt", temporary / "ja_words.txt"); }), "(accepted)");
    EXPECT_THROW(Dictionary::validateAsset("sys.dic", temporary / "missing.dic"), platform::FileError);
}

// Each file can be valid alone and still not fit the others, because the context numbers of both
// lexicons index the same connection matrix. The constructor has to compare the sizes, or a search
// could read outside the matrix.
TEST(JapaneseMecabDictionary, NamesBothSizesWhenContextsDoNotMatch) {
    testsupport::TemporaryFolder temporary;
    const auto folder = fixtures::compileDictionary(temporary.path(), {"猫,1,1,3000,名詞,ネコ,ねこ"});
    ASSERT_NO_THROW(Dictionary{folder});
    for (const char* name : {"sys.dic", "unk.dic"}) {
        SCOPED_TRACE(name);
        const auto original = testsupport::readFile(folder / name);
        std::string changed = original;
        // Byte 16 holds the left context count. Raising it from 3 to 4 leaves the file length and
        // section sizes alone, so only the comparison with the 3×3 matrix can fail.
        putU32(changed, 16, 4);
        testsupport::writeFile(folder / name, changed);
        EXPECT_EQ(refusal([&] { Dictionary{folder}; }), "MeCab dictionary contexts 4×3 do not match matrix.bin 3×3");
        // Restoring the file keeps the next round down to one mismatch; otherwise unk.dic would be
        // tested with sys.dic still wrong.
        testsupport::writeFile(folder / name, original);
    }
    fs::remove(folder / "matrix.bin");
    EXPECT_THROW(Dictionary{folder}, platform::FileError);
}

// One source line of a test dictionary. The second column keeps its raw "*" here, and the
// comparison turns it into the empty string that the reader returns.
struct Row {
    std::string surface;
    std::int64_t left, right, cost;
    std::string column1, column2, column3;
};

// Writes the fields in the order of MeCab's source CSV. Nothing is quoted, so no field may contain
// a comma.
std::string csv(const Row& row) {
    return row.surface + "," + std::to_string(row.left) + "," + std::to_string(row.right) + "," + std::to_string(row.cost) +
           "," + row.column1 + "," + row.column2 + "," + row.column3;
}

TEST(JapaneseMecabDictionary, PrefixSearchFindsWhatABruteForceSearchFinds) {
    // Many words over a few kana share prefixes; some surfaces repeat with other features.
    std::mt19937 random(7);
    // Every entry takes three bytes in UTF-8, so steps of three bytes below always land on the
    // start of a character.
    const std::vector<std::string> kana = {"あ", "い", "う", "か", "き", "ん", "ア", "漢"};
    std::vector<Row> rows;
    for (int i = 0; i < 300; ++i) {
        std::string surface;
        const int length = std::uniform_int_distribution<int>(1, 4)(random);
        for (int k = 0; k < length; ++k) surface += kana[std::uniform_int_distribution<std::size_t>(0, kana.size() - 1)(random)];
        // The context numbers run through all nine pairs of 0 to 2, which the fixture's matrix
        // covers. The first column is unique, so repeated surfaces remain distinct entries. For i
        // = 5 the row has left 2, right 1, cost 105 and "*" in the second column.
        rows.push_back({surface, i % 3, (i / 3) % 3, 100 + i, "品" + std::to_string(i), i % 5 == 0 ? "*" : "P" + std::to_string(i),
                        "K" + std::to_string(i)});
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) lines.push_back(csv(row));
    testsupport::TemporaryFolder temporary;
    const Dictionary dictionary(fixtures::compileDictionary(temporary.path(), lines));

    using Found = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string, std::string, std::string>;
    for (int round = 0; round < 60; ++round) {
        std::string text;
        for (int k = 0; k < 8; ++k) text += kana[std::uniform_int_distribution<std::size_t>(0, kana.size() - 1)(random)];
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        for (std::size_t from = 0; from < text.size(); from += 3) {
            SCOPED_TRACE(text.substr(from));
            std::vector<Found> expected;
            for (const auto& row : rows) {
                // Near the end of the text compare() shortens the piece it takes, so a surface
                // longer than the rest simply does not match.
                if (text.compare(from, row.surface.size(), row.surface) == 0) {
                    expected.emplace_back(static_cast<std::int64_t>(row.surface.size()), row.left, row.right, row.cost,
                                          row.column1, row.column2 == "*" ? "" : row.column2, row.column3);
                }
            }
            std::vector<Found> found;
            std::int64_t previousLength = 0;
            for (const auto& entry : dictionary.system().entries(bytes, from)) {
                // Equal lengths are allowed because one surface may have several entries.
                EXPECT_GE(entry.byteLength, previousLength);  // shortest first
                previousLength = entry.byteLength;
                const auto feature = dictionary.system().feature(entry.featureOffset);
                found.emplace_back(entry.byteLength, entry.leftID, entry.rightID, entry.cost, feature.column1, feature.column2,
                                   feature.column3);
            }
            // The order among entries of equal length is not part of the rule, so both lists are
            // sorted before they are compared.
            std::sort(expected.begin(), expected.end());
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, expected);
        }
    }
    // A key that is the whole remaining text is found at the end of the walk.
    const auto& whole = rows.front().surface;
    // Called without a start offset, the search returns only entries for the whole key, not those
    // for its shorter prefixes.
    const auto exact = dictionary.system().entries(whole);
    EXPECT_FALSE(exact.empty());
    for (const auto& entry : exact) EXPECT_EQ(entry.byteLength, static_cast<std::int64_t>(whole.size()));
}

// A "*" and a missing column both read as empty, and columns after the third are ignored. 丙 shows
// that an empty first column keeps its place, so "x" stays in the second.
TEST(JapaneseMecabDictionary, ReadsTheFirstThreeFeatureColumns) {
    testsupport::TemporaryFolder temporary;
    const Dictionary dictionary(fixtures::compileDictionary(
        temporary.path(), {"甲,1,1,10,A,*,B", "乙,1,1,10,A", "丙,1,1,10,,x", "丁,1,1,10,A,B,C,D,E"}));
    const auto featureOf = [&](std::string_view word) {
        const auto entries = dictionary.system().entries(word);
        EXPECT_EQ(entries.size(), 1u);
        // A failed EXPECT does not stop the test, so the empty case is handled here; calling
        // front() on an empty result would be undefined behaviour.
        return entries.empty() ? Dictionary::Feature{} : dictionary.system().feature(entries.front().featureOffset);
    };
    EXPECT_EQ(featureOf("甲"), (Dictionary::Feature{"A", "", "B"}));
    EXPECT_EQ(featureOf("乙"), (Dictionary::Feature{"A", "", ""}));
    EXPECT_EQ(featureOf("丙"), (Dictionary::Feature{"", "x", ""}));
    EXPECT_EQ(featureOf("丁"), (Dictionary::Feature{"A", "B", "C"}));
    // An offset far beyond the feature table gives an empty feature instead of reading past its
    // end.
    EXPECT_EQ(dictionary.system().feature(1 << 30), Dictionary::Feature{});
    EXPECT_TRUE(dictionary.system().entries("戊").empty());
    // The unknown-word lexicon is keyed by category name.
    EXPECT_EQ(dictionary.unknown().entries("KATAKANA").size(), 1u);
    // The cost comes from the fixture's own definition of unknown words, not from the four rows
    // above.
    EXPECT_EQ(dictionary.unknown().entries("KATAKANA").front().cost, 6000);
}

}  // namespace
}  // namespace sonavel
