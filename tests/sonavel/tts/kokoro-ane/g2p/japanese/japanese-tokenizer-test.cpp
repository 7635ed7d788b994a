/*
 * Checks how Japanese text is cut into words, first against the mecab program and then against
 * hand-sized costs. For the broad comparison a Python script prints sentences, mecab analyses them
 * in one run, and the tokenizer must give the same surfaces and unknown flags sentence by
 * sentence. The other tests compile a seven-word dictionary in a temporary folder, where path
 * costs can be added up by hand. The last test pins a case where the two analyses differ on
 * purpose, the ideographic space.
 */
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-tokenizer.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "mecab-fixtures.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// Sentences made with a fixed seed from the IPA dictionary's own words, with punctuation,
// spaces, Latin words and digits between them.
const char* sentenceMaker = R"(
import glob, random, sys
words = []
for path in sorted(glob.glob(sys.argv[1] + '/*.csv')):
    with open(path, encoding='euc_jp', errors='replace') as f:
        for line in f:
            surface = line.split(',', 1)[0]
            if surface and '\ufffd' not in surface:
                words.append(surface)
random.seed(20240607)
extras = ['、', '。', '「', '」', '！', '？', ' ', 'Tokyo', '2024', 'ー']
for _ in range(300):
    pieces = [random.choice(words) if random.random() < 0.8 else random.choice(extras)
              for _ in range(random.randint(2, 8))]
    print(''.join(pieces).strip())
)";

// The part of a word that both sides can report: mecab's output is reduced to a surface and a
// known or unknown mark, so readings are not compared in the large test.
struct Segment {
    std::string surface;
    bool isUnknown;
    bool operator==(const Segment&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Segment& segment) {
    return out << segment.surface << (segment.isUnknown ? "?" : "");
}

TEST(JapaneseTokenizer, SegmentsAsMecabDoesOnTheIpaDictionary) {
    const auto made = testsupport::runCommand(
        {testsupport::systemPython(), "-c", sentenceMaker, fixtures::ipadicSourceDirectory().string()});
    ASSERT_EQ(made.status, 0) << made.error;
    // The %s field is mecab's node status, 0 for a dictionary word and 1 for an unknown one. Both
    // formats are spelled out so that known and unknown words print alike, whatever the
    // dictionary's own output settings are.
    const auto analysed = testsupport::runCommand({"mecab", "-d", fixtures::ipadicDirectory().string(),
                                                   "--node-format=%m\t%s\n", "--unk-format=%m\t%s\n", "--eos-format=EOS\n"},
                                                  made.output);
    ASSERT_EQ(analysed.status, 0) << analysed.error;

    // Starts with one open sentence. Each EOS line closes the current sentence and opens the next,
    // so 300 sentences leave 301 vectors, the last of them empty.
    std::vector<std::vector<Segment>> oracle(1);
    std::istringstream lines(analysed.output);
    for (std::string line; std::getline(lines, line);) {
        if (line == "EOS") {
            oracle.emplace_back();
            continue;
        }
        // The status follows the last tab, so searching from the right keeps a surface whole
        // whatever it contains.
        const auto tab = line.rfind('\t');
        oracle.back().push_back({line.substr(0, tab), line.substr(tab + 1) == "1"});
    }
    // Drops the empty sentence opened by the final EOS. Without this the sizes would not match one
    // to one.
    oracle.pop_back();

    const JapaneseTokenizer tokenizer(std::make_shared<const JapaneseMecabDictionary>(fixtures::ipadicDirectory()));
    std::istringstream sentences(made.output);
    std::size_t index = 0;
    int compared = 0;
    for (std::string sentence; std::getline(sentences, sentence); ++index) {
        SCOPED_TRACE(sentence);
        // Guards the oracle[index] access below. It must be fatal, since reading past the end
        // would be undefined behaviour.
        ASSERT_LT(index, oracle.size());
        std::vector<Segment> ours;
        for (const auto& word : tokenizer.tokenize(sentence)) ours.push_back({word.surface, word.isUnknown});
        EXPECT_EQ(ours, oracle[index]);
        ++compared;
    }
    // Catches a script that printed too few lines, which the loop alone would accept. An empty
    // line still counts, because the index advances for it too.
    EXPECT_EQ(compared, 300);
}

// A small dictionary whose costs make the cheapest path plain to see.
std::shared_ptr<const JapaneseMecabDictionary> smallDictionary(const fs::path& folder) {
    // The numbers after the surface are left id, right id and word cost. A path costs its words
    // plus a matrix entry for each join, looked up by the right id of the earlier word and the
    // left id of the later one. Id 0 stands for the sentence's start and end.
    return std::make_shared<const JapaneseMecabDictionary>(fixtures::compileDictionary(
        folder, {
                    "猫,1,1,3000,名詞,ネコ,ねこ",
                    "猫又,2,2,4000,名詞,ネコマタ,ねこまた",
                    "又,1,1,3000,名詞,マタ,また",
                    "が,2,1,500,助詞,ガ,が",
                    "好き,1,2,2000,形容詞,スキ,すき",
                    "です,2,2,1000,助動詞,デス,です",
                    "都,1,2,2800,名詞,*,みやこ",
                }));
}

std::vector<std::string> surfaces(const std::vector<JapaneseTokenizer::Word>& words) {
    std::vector<std::string> out;
    for (const auto& word : words) out.push_back(word.surface);
    return out;
}

TEST(JapaneseTokenizer, TreatsWhiteSpaceAsAbsent) {
    testsupport::TemporaryFolder folder;
    const JapaneseTokenizer tokenizer(smallDictionary(folder.path()));
    EXPECT_TRUE(tokenizer.tokenize("").empty());
    // The fixture's char.def lists U+3000 under SYMBOL, not SPACE, and unk.def has a row for
    // SYMBOL. The empty result therefore shows that the tokenizer itself drops the character.
    EXPECT_TRUE(tokenizer.tokenize(" \t\n\u3000 ").empty());
    const auto plain = tokenizer.tokenize("猫が好きです");
    EXPECT_EQ(surfaces(plain), (std::vector<std::string>{"猫", "が", "好き", "です"}));
    // Compares whole words, not just surfaces, so white space between, before or after words must
    // leave no trace in the result.
    EXPECT_EQ(tokenizer.tokenize("  猫 が  好き\tです \n"), plain);
    EXPECT_EQ(plain[0].pron, "ネコ");
    EXPECT_EQ(plain[0].kana, "ねこ");
    EXPECT_FALSE(plain[0].isUnknown);
    const auto capital = tokenizer.tokenize("都");
    ASSERT_EQ(capital.size(), 1u);
    EXPECT_EQ(capital[0].pron, "");  // "*" reads as empty
    EXPECT_EQ(capital[0].kana, "みやこ");
}

TEST(JapaneseTokenizer, ChoosesTheCheapestPathOverWordsAndUnknownRuns) {
    testsupport::TemporaryFolder folder;
    // With the fixture's matrix, 猫又 costs 20 + 4000 + 30 = 4050, while 猫 and 又 cost 10 + 3000 +
    // 100 + 3000 + 5 = 6115.
    const JapaneseTokenizer tokenizer(smallDictionary(folder.path()));
    // 猫又 alone (4000 + connections) is cheaper than 猫 + 又 (3000 + 3000 + 100).
    EXPECT_EQ(surfaces(tokenizer.tokenize("猫又")), std::vector<std::string>{"猫又"});
    // A katakana run groups into one unknown word; its category is KATAKANA (7).
    const auto run = tokenizer.tokenize("ネコが");
    ASSERT_EQ(run.size(), 2u);
    // As one unknown word the path costs 20 + 6000 + 200 + 500 + 5 = 6725. Splitting the run into
    // ネ and コ would add another 6000 and another join of 200.
    EXPECT_EQ(run[0].surface, "ネコ");
    EXPECT_TRUE(run[0].isUnknown);
    EXPECT_EQ(run[0].charType, 7);
    EXPECT_EQ(run[0].pron, "");
    // Kanji are not grouped but span up to two characters. 漢|字表 and 漢字|表 cost the same:
    // the end node added first wins.
    EXPECT_EQ(surfaces(tokenizer.tokenize("漢字")), std::vector<std::string>{"漢字"});
    // Both two-word splits cost 20 + 9000 + 200 + 9000 + 30 = 18250, and three single characters
    // cost 27450. The expected result fixes the tie-break, so a change in the order in which nodes
    // are added can show up here.
    EXPECT_EQ(surfaces(tokenizer.tokenize("漢字表")), (std::vector<std::string>{"漢", "字表"}));
}

TEST(JapaneseTokenizer, DropsIdeographicSpacesThatMecabKeepsAsSymbols) {
    // U+3000 has the White_Space property, so it is transparent here; the IPA dictionary's
    // MeCab makes a symbol word of it.
    const JapaneseTokenizer tokenizer(std::make_shared<const JapaneseMecabDictionary>(fixtures::ipadicDirectory()));
    const auto analysed = testsupport::runCommand(
        {"mecab", "-d", fixtures::ipadicDirectory().string(), "--node-format=%m\n", "--eos-format=EOS\n"}, "旧劇\u3000作田\n");
    // Pins mecab's side of the difference too, so that the test notices if the installed
    // dictionary stops producing the extra word.
    EXPECT_EQ(analysed.output, "旧劇\n\u3000\n作田\nEOS\n");
    EXPECT_EQ(surfaces(tokenizer.tokenize("旧劇\u3000作田")), (std::vector<std::string>{"旧劇", "作田"}));
}

}  // namespace
}  // namespace sonavel
