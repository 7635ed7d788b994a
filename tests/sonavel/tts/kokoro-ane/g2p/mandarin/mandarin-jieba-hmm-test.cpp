/*
 * Checks the hidden Markov model that cuts Chinese text into words, and the reader for its three
 * binary tables. The main test lets a Python script export jieba's own tables and cut random
 * texts, then expects the same cuts from the C++ code and the same bytes when the tables are
 * written back. The other tests build tables by hand, as raw bytes to pin down the format and its
 * errors, or as rows to force ties and forbidden transitions. Rows hold the states in the order
 * begin, middle, end, single throughout.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-jieba-hmm.hpp"

#include <bit>
#include <sstream>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// The span only borrows the text. A temporary string is fine as a constructor argument, since it
// lives until the full expression ends, but don't store the span beyond that.
std::span<const std::byte> bytesOf(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Shifting the bits out lowest byte first gives the same file bytes on any host: 1.0f is
// 0x3F800000 and becomes 00 00 80 3F.
std::string binary32(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    std::string out;
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
    return out;
}

// One record is 20 bytes: a four-byte code point, then four binary32 scores for begin, middle, end
// and single.
std::string emitRecord(std::uint32_t scalar, float b, float m, float e, float s) {
    std::string out;
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((scalar >> (8 * k)) & 0xFF));
    return out + binary32(b) + binary32(m) + binary32(e) + binary32(s);
}

// Jieba's own tables as the three files (binary32, its -3.14e100 becoming -infinity), and
// texts of characters with all four emissions cut by jieba's finalseg. A text whose cut
// changes when the tables are rounded to binary32 sits on a near tie and is left out.
constexpr const char* jiebaOracle = R"(
import random, sys, struct
import numpy as np
np.seterr(over="ignore")
import jieba.finalseg as fs
from jieba.finalseg.prob_start import P as start
from jieba.finalseg.prob_trans import P as trans
from jieba.finalseg.prob_emit import P as emit
folder = sys.argv[1]
order = "BMES"
f32 = lambda v: float(np.float32(v)) if v > -3.4e38 else float("-inf")
with open(folder + "/jieba_hmm_start.bin", "wb") as f:
    f.write(np.array([start[s] for s in order], dtype="<f4").tobytes())
with open(folder + "/jieba_hmm_trans.bin", "wb") as f:
    f.write(np.array([[trans[a].get(b, -3.14e100) for b in order] for a in order], dtype="<f4").tobytes())
chars = sorted(set.intersection(*(set(emit[s]) for s in order)))
with open(folder + "/jieba_hmm_emit.bin", "wb") as f:
    for c in chars:
        f.write(struct.pack("<I", ord(c)) + np.array([emit[s][c] for s in order], dtype="<f4").tobytes())
rounded = ({s: f32(start[s]) for s in order}, {a: {b: f32(v) for b, v in trans[a].items()} for a in order},
           {s: {c: f32(emit[s][c]) for c in chars} for s in order})
common = [c for c in chars if all(emit[s][c] > -9 for s in order)]
rng = random.Random(20240611)
kept = 0
while kept < 300:
    text = "".join(rng.choice(common) for _ in range(rng.randint(2, 14)))
    cut = list(getattr(fs, "__cut")(text))
    _, path = fs.viterbi(text, "BMES", *rounded)
    begin, words = 0, []
    for i, tag in enumerate(path):
        if tag in "ES":
            words.append(text[begin:i + 1]); begin = i + 1
    if begin < len(text): words.append(text[begin:])
    if words != cut: continue
    print(text + "\t" + " ".join(cut)); kept += 1
)";

TEST(MandarinJiebaHmm, CutsAsJiebasFinalsegDoesWithItsOwnTables) {
    testsupport::TemporaryFolder folder;
    // Needs a system Python that can import numpy and jieba; otherwise the script exits with an
    // error and the test fails with its message.
    const auto made = testsupport::runCommand({testsupport::systemPython(), "-c", jiebaOracle, folder.path().string()});
    ASSERT_EQ(made.status, 0) << made.error;
    const MandarinJiebaHmm hmm{MandarinJiebaHmmTables::load(folder.path())};
    // Guards against an export that ran but wrote hardly any characters, which would leave the
    // comparison with little to test.
    EXPECT_GT(hmm.tables.emit.size(), 1000u);

    std::istringstream lines(made.output);
    int compared = 0;
    for (std::string line; std::getline(lines, line);) {
        // Each output line is the text, a tab, then the words separated by spaces.
        const auto tab = line.find('\t');
        const std::string text = line.substr(0, tab);
        std::vector<std::string> expected;
        std::istringstream words(line.substr(tab + 1));
        for (std::string word; words >> word;) expected.push_back(word);
        SCOPED_TRACE(text);
        EXPECT_EQ(hmm.segment(text), expected);
        ++compared;
    }
    // Without this count, empty output would skip the loop and pass.
    EXPECT_EQ(compared, 300);

    // Written back: the same start and transition bytes, the emission records sorted.
    const auto files = hmm.tables.encoded();
    // The minus infinities in the tables must survive the round trip too. The script writes its
    // emission records in sorted character order, so the sorted output can match byte for byte.
    EXPECT_EQ(files.start, testsupport::readFile(folder / "jieba_hmm_start.bin"));
    EXPECT_EQ(files.trans, testsupport::readFile(folder / "jieba_hmm_trans.bin"));
    EXPECT_EQ(files.emit, testsupport::readFile(folder / "jieba_hmm_emit.bin"));
}

TEST(MandarinJiebaHmmTables, RefusesDamagedFilesInOrder) {
    // Zero-filled tables of the right size parse, so each case fails only because of the part it
    // damages.
    const std::string start16(16, '\0');
    const std::string trans64(64, '\0');
    struct Case {
        std::string start, trans, emit;
        std::string message;
    };
    // The second case damages both start and trans and expects start to be named, which fixes the
    // order of checks. 21 bytes is one record and a stray byte. U+D800 is a surrogate and U+110000
    // lies just past the last code point, and the latter follows a good record to show that later
    // ones are checked as well.
    const Case cases[] = {
        {std::string(12, '\0'), trans64, "", "Jieba HMM table start has size 12 bytes, expected 16"},
        {std::string(12, '\0'), std::string(68, '\0'), "", "Jieba HMM table start has size 12 bytes, expected 16"},
        {start16, std::string(68, '\0'), "", "Jieba HMM table trans has size 68 bytes, expected 64"},
        {start16, trans64, std::string(21, '\0'), "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {start16, trans64, emitRecord(0xD800, 0, 0, 0, 0), "Jieba HMM table emit codepoint U+D800 is truncated"},
        {start16, trans64, emitRecord(0x4E2D, 0, 0, 0, 0) + emitRecord(0x110000, 0, 0, 0, 0),
         "Jieba HMM table emit codepoint U+110000 is truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            MandarinJiebaHmmTables(bytesOf(c.start), bytesOf(c.trans), bytesOf(c.emit));
            ADD_FAILURE() << "parsed";
        } catch (const MandarinJiebaHmmTables::LoadError& error) {
            EXPECT_EQ(error.description(), c.message);
        }
    }
    // Looks at the error's separate fields. The loop above has already shown that this same damage
    // throws, so there is no failure call here.
    try {
        MandarinJiebaHmmTables(bytesOf(std::string(12, '\0')), bytesOf(trans64), bytesOf(""));
    } catch (const MandarinJiebaHmmTables::LoadError& error) {
        EXPECT_EQ(error.errorCase(), MandarinJiebaHmmTables::LoadError::Case::wrongSize);
        EXPECT_EQ(error.name(), "start");
        EXPECT_EQ(error.expected(), 16u);
        EXPECT_EQ(error.actual(), 12u);
    }
}

TEST(MandarinJiebaHmmTables, ReadsLittleEndianBinary32AndKeepsTheLaterRecord) {
    // These values are exact in binary32, so they can be compared with doubles without a
    // tolerance.
    const std::string start = binary32(1.0f) + binary32(-1.0f) + binary32(0.5f) + binary32(-2.0f);
    EXPECT_EQ(start.substr(0, 4), std::string("\x00\x00\x80\x3F", 4));
    EXPECT_EQ(start.substr(4, 4), std::string("\x00\x00\x80\xBF", 4));
    // 中 appears twice around a smaller code point, so one input covers both rules: the later
    // record replaces the earlier, and writing back sorts U+4E00 before U+4E2D.
    const std::string emit = emitRecord(0x4E2D, 1, 2, 3, 4) + emitRecord(0x4E00, 0, 0, 0, 0) + emitRecord(0x4E2D, 5, 6, 7, 8);
    const MandarinJiebaHmmTables tables(bytesOf(start), bytesOf(std::string(64, '\0')), bytesOf(emit));
    EXPECT_EQ(tables.start, (MandarinJiebaHmmTables::Row{1.0, -1.0, 0.5, -2.0}));
    ASSERT_EQ(tables.emit.size(), 2u);
    EXPECT_EQ(tables.emit.at("中"), (MandarinJiebaHmmTables::Row{5, 6, 7, 8}));
    EXPECT_EQ(tables.encoded().emit, emitRecord(0x4E00, 0, 0, 0, 0) + emitRecord(0x4E2D, 5, 6, 7, 8));
    // An empty emission file is valid, since zero is a multiple of 20.
    EXPECT_TRUE(MandarinJiebaHmmTables(bytesOf(start), bytesOf(std::string(64, '\0')), bytesOf("")).emit.empty());
}

TEST(MandarinJiebaHmm, EdgeCasesOfTheViterbiCut) {
    using Row = MandarinJiebaHmmTables::Row;
    // Marks a forbidden transition: adding minus infinity to a path's score keeps that path from
    // ever winning.
    const double no = -std::numeric_limits<double>::infinity();
    // Without emissions every character scores -3.14e38 in every state, beside which these
    // small values vanish: the allowed transitions and the order of ties decide.
    const std::array<Row, 4> pairs = {Row{no, -1.0, -0.1, no}, Row{no, -1.0, -0.5, no}, Row{-0.1, no, no, -5.0}, Row{-0.5, no, no, -5.0}};
    const MandarinJiebaHmm blind{MandarinJiebaHmmTables(Row{-0.1, 0.0, 0.0, -3.0}, pairs, {})};
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    // Words of two characters are begin then end, so abcd is tagged B E B E and a猫b is S B E.
    // Mixing ASCII with a three-byte character shows that the cut counts characters, not bytes.
    const Case cases[] = {
        {"", {}},
        {"猫", {"猫"}},
        {"abcd", {"ab", "cd"}},
        {"a猫b", {"a", "猫b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(blind.segment(c.text), c.words);
    }
    // Middle and end can never open a text, however likely the start table makes them.
    const std::array<Row, 4> open = {Row{no, 0, 0, no}, Row{no, 0, 0, no}, Row{0, no, no, 0}, Row{0, no, no, 0}};
    // B E scores -50 and S S scores -40, so the text splits in two. If a text could open in the
    // middle state, M E would reach 100 and join it.
    const MandarinJiebaHmm starting{MandarinJiebaHmmTables(Row{-50, 100, 100, -40}, open, {{"a", Row{}}, {"b", Row{}}})};
    EXPECT_EQ(starting.segment("ab"), (std::vector<std::string>{"a", "b"}));
    // The last character scoring equally as end and as single is tagged end.
    const std::array<Row, 4> even = {Row{no, no, 0, no}, Row{no, no, no, no}, Row{0, no, no, 0}, Row{0, no, no, 0}};
    // For xy, B E and S S both total -1. Ending in begin would score 0 through S B, yet it isn't
    // chosen: only end and single compete for the last character.
    const MandarinJiebaHmm tie{MandarinJiebaHmmTables(Row{0, no, no, 0}, even, {{"x", Row{}}, {"y", Row{0, 0, -1, -1}}})};
    EXPECT_EQ(tie.segment("xy"), (std::vector<std::string>{"xy"}));
}

}  // namespace
}  // namespace sonavel
