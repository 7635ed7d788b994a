/*
 * Holds the tokenizer to the SentencePiece command-line tools instead of stored ids. Small unigram
 * models are trained into a temporary folder, then the same lines go through the tokenizer and
 * spm_encode and the id lists must match. User-defined pieces are compared with a Python oracle,
 * and a last test covers byte pieces and refused model data. Training has to come first, as it
 * writes the model file the tools read by path. The spm_ programs must be installed where a
 * command finds them.
 */
#include "sonavel/tts/pocket-tts/sentence-piece-tokenizer.hpp"

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "platform/sentencepiece/sentencepiece-model.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-tokenizer.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

const char* corpus = "Le café était très animé ce matin-là.\n"
                     "Il a commandé un thé glacé et une crème brûlée.\n"
                     "The quick brown fox jumps over the lazy dog.\n"
                     "Élodie préfère les forêts où l'on entend les oiseaux chanter.\n"
                     "Numbers like 42 and 1999 appear, with tabs\tand  double  spaces.\n";

// A unigram model trained by spm_train on the corpus.
std::string trainedModel(const fs::path& folder, bool byteFallback) {
    std::string text;
    for (int k = 0; k < 40; ++k) text += corpus;
    // Byte fallback puts 256 byte pieces in the vocabulary, so 400 leaves 144 for the rest, close
    // to the 150 of the plain model. The name given here must match the one the test builds its
    // .model path from.
    return testing::trainedSentencePieceModel(folder, byteFallback ? "bytes" : "plain", text, byteFallback ? 400 : 150, byteFallback);
}

// spm_encode's ids of each line.
std::vector<std::vector<int>> libraryIds(const fs::path& model, const std::vector<std::string>& lines) {
    std::string input;
    // spm_encode takes one text a line, so a text must hold no line break, or the answers would no
    // longer line up with the inputs.
    for (const auto& line : lines) input += line + "\n";
    const auto result = testsupport::runCommand({"spm_encode", "--model=" + model.string(), "--output_format=id"}, input);
    // Not an ASSERT, which works only in functions returning void; the callers assert the number
    // of lists before indexing them.
    EXPECT_EQ(result.status, 0) << result.error;
    std::vector<std::vector<int>> ids;
    std::istringstream out(result.output);
    for (std::string line; std::getline(out, line);) {
        std::istringstream numbers(line);
        // Added before any id is read, so a line without ids still takes its place and the later
        // ones keep their index.
        ids.emplace_back();
        for (int id; numbers >> id;) ids.back().push_back(id);
    }
    return ids;
}

TEST(SentencePieceTokenizer, SegmentsAsTheLibraryDoes) {
    testsupport::TemporaryFolder folder;
    const std::vector<std::string> lines = {
        "Le café était très animé.",
        "crème brûlée et thé glacé",
        "the lazy dog jumps",
        "Ça coûte 42 €, dit Zoë ж ж жжж!",  // scalars no piece covers, alone and in runs
        "tabs\tstay\tas they are",
        "runs   of    spaces",
        " a leading space",
        "🙂 emoji 🙂🙂 end",
    };
    // Without byte fallback, a scalar no piece covers can only become the unknown id, and the
    // library joins a run of them into one. With it, each becomes its UTF-8 bytes, four pieces for
    // 🙂.
    for (const bool byteFallback : {false, true}) {
        SCOPED_TRACE(byteFallback ? "byte fallback" : "no byte fallback");
        const auto model = trainedModel(folder.path(), byteFallback);
        const SentencePieceTokenizer tokenizer(model);
        EXPECT_EQ(tokenizer.unknownId(), 0);
        const auto expected = libraryIds(folder / (std::string(byteFallback ? "bytes" : "plain") + ".model"), lines);
        ASSERT_EQ(expected.size(), lines.size());
        for (std::size_t k = 0; k < lines.size(); ++k) {
            SCOPED_TRACE(lines[k]);
            EXPECT_EQ(tokenizer.encode(lines[k]), expected[k]);
        }
        // A decomposed é (e and a combining acute) takes the precomposed piece.
        EXPECT_EQ(tokenizer.encode("cafe\u0301 e\u0301tait"), tokenizer.encode("café était"));
        // Empty text gives no ids at all, not even one for the space mark put in front of other
        // text.
        EXPECT_TRUE(tokenizer.encode("").empty());
    }
}

// Lines of made-up words from syllables, some accented, some marks between.
std::vector<std::string> madeUpLines(std::size_t count, unsigned seed) {
    // ASCII, accented Latin and Cyrillic letters take one or two bytes each, so byte offsets and
    // scalar counts drift apart within a word.
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "chi", "dé", "fè", "gü", "hô", "kï",
                                      "ña", "ôu", "str", "bra", "ai", "ou", "an", "er", "ж", "ö", "x", "qu", "é", "ü"};
    // The C++ standard fixes this generator's sequence, and % is used in place of a library
    // distribution, so a seed gives the same lines on any platform and a failure can be repeated.
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    for (std::size_t l = 0; l < count; ++l) {
        std::string line;
        const int words = 1 + static_cast<int>(random() % 12);
        for (int w = 0; w < words; ++w) {
            // The first word gets no separator, so no line starts with a space. Of the other gaps
            // about 8 in 9 are one space, and the rest split evenly between two spaces and a tab.
            if (w) line += random() % 9 ? " " : random() % 2 ? "  " : "\t";
            const int parts = 1 + static_cast<int>(random() % 4);
            for (int p = 0; p < parts; ++p) line += syllables[random() % std::size(syllables)];
            if (random() % 7 == 0) line += random() % 2 ? "," : ".";
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(SentencePieceTokenizer, SegmentsAMadeUpCorpusAsTheLibraryDoes) {
    testsupport::TemporaryFolder folder;
    // Hides the file-level corpus within this test.
    std::string corpus;
    for (const auto& line : madeUpLines(3000, 3)) corpus += line + "\n";
    const auto model = testing::trainedSentencePieceModel(folder.path(), "made-up", corpus, 1500, true);
    const SentencePieceTokenizer tokenizer(model);
    // Lines not trained on, with scalars the corpus never had (a byte fallback each).
    auto lines = madeUpLines(400, 4);
    lines.push_back("Zoë 🙂 ж€");
    const auto expected = libraryIds(folder / "made-up.model", lines);
    ASSERT_EQ(expected.size(), lines.size());
    for (std::size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(tokenizer.encode(lines[k]), expected[k]) << lines[k];
}

// The oracle: every segmentation of each line tried, scored with the normal pieces' scores as
// spm_export_vocab lists them and 0.1 per UTF-8 byte past the first for the user-defined ones;
// also as the file stores them (0), to show which lines that changes. A line whose best way wins
// by less than 0.001 (the list has six digits) gives null.
constexpr const char* userDefinedOracle = R"PY(
import sys, json
vocab = [line.rstrip("\n").split("\t") for line in open(sys.argv[1], encoding="utf-8")]
userDefined = set(json.loads(sys.argv[2]))
lines = json.loads(sys.stdin.read())
table = {}
for id, (piece, score) in enumerate(vocab):
    if piece in ("<unk>", "<s>", "</s>"): continue
    table[piece] = (id, 0.1 * (len(piece.encode()) - 1) if piece in userDefined else float(score), float(score))
longest = max(len(p) for p in table)
def ways(text, at, memo):
    if at == len(text): return [(0.0, 0.0, [])]
    if at in memo: return memo[at]
    found = []
    for end in range(at + 1, min(len(text), at + longest) + 1):
        if text[at:end] in table:
            id, score, stored = table[text[at:end]]
            found += [(score + s, stored + z, [id] + rest) for s, z, rest in ways(text, end, memo)]
    memo[at] = found
    return found
def best(found, key):
    ranked = sorted(found, key=key, reverse=True)
    if not ranked or (len(ranked) > 1 and key(ranked[0]) - key(ranked[1]) < 1e-3): return None
    return ranked[0][2]
out = []
for line in lines:
    found = ways("\u2581" + line.replace(" ", "\u2581"), 0, {})
    scored, stored = best(found, lambda w: w[0]), best(found, lambda w: w[1])
    out.append({"ids": scored, "differs": scored is not None and stored is not None and scored != stored})
print(json.dumps(out))
)PY";

// User-defined pieces x + "ñu" and "ñu" + z for syllables of one to three bytes: in lines
// p x ñu z either can win, and which one does turns on their lengths' scores against the normal
// pieces beside them.
TEST(SentencePieceTokenizer, ScoresUserDefinedPiecesByTheirLength) {
    testsupport::TemporaryFolder folder;
    const std::vector<std::string> syllables = {"ka", "lo", "mi", "chi", "str", "é", "x", "ö", "ai", "ne", "ta", "po"};
    std::vector<std::string> userDefined, lines;
    for (const auto& syllable : syllables) {
        // Twelve syllables give 24 pieces and 12 * 2 * 12 = 288 lines. In "rikañustr" both "kañu"
        // and "ñustr" fit but share the "ñu", so only one can be used: the first has 5 bytes and
        // scores 0.4, the second has 6 and scores 0.5. With stored scores of 0 they would tie and
        // leave the choice to the normal pieces.
        userDefined.push_back(syllable + "ñu");
        userDefined.push_back("ñu" + syllable);
        for (const char* before : {"ri", "gü"}) {
            for (const auto& after : syllables) lines.push_back(before + syllable + "ñu" + after);
        }
    }
    std::string corpus, symbols;
    // These lines have ñ only before a, so no user-defined piece occurs in the training text; the
    // pieces enter the vocabulary through the option alone.
    for (const auto& line : madeUpLines(2000, 5)) corpus += line + "\n";
    for (const auto& symbol : userDefined) symbols += (symbols.empty() ? "" : ",") + symbol;
    testsupport::writeFile(folder / "user.txt", corpus);
    const auto prefix = (folder / "user").string();
    // Identity normalization and kept whitespace leave the text as it is, which the oracle counts
    // on: it only turns spaces into the space mark and puts one in front. The soft limit lets
    // training end with fewer than 600 pieces.
    const auto trained = testsupport::runCommand({"spm_train", "--input=" + (folder / "user.txt").string(), "--model_prefix=" + prefix,
                                                  "--vocab_size=600", "--model_type=unigram", "--normalization_rule_name=identity",
                                                  "--remove_extra_whitespaces=false", "--hard_vocab_limit=false", "--character_coverage=1.0",
                                                  "--user_defined_symbols=" + symbols});
    ASSERT_EQ(trained.status, 0) << trained.error;
    // The list has a piece and its score on each line, in id order; the oracle takes the line's
    // position as the id.
    const auto vocabulary = testsupport::runCommand({"spm_export_vocab", "--model=" + prefix + ".model", "--output=" + prefix + ".list"});
    ASSERT_EQ(vocabulary.status, 0) << vocabulary.error;

    const auto jsonList = [](const std::vector<std::string>& texts) {
        platform::JsonValue::Array values;
        for (const auto& text : texts) values.push_back(platform::JsonValue::string(text));
        return platform::JsonValue::array(std::move(values)).dump();
    };
    // The pieces go as an argument and the lines through standard input. For each line the answer
    // holds the best ids and whether the stored scores would have chosen others.
    const auto oracle = testsupport::runCommand({testsupport::systemPython(), "-c", userDefinedOracle, prefix + ".list", jsonList(userDefined)}, jsonList(lines));
    ASSERT_EQ(oracle.status, 0) << oracle.error;
    const auto expected = platform::JsonValue::parse(oracle.output).asArray();
    ASSERT_EQ(expected.size(), lines.size());

    const SentencePieceTokenizer tokenizer(testsupport::readFile(prefix + ".model"));
    std::size_t compared = 0, changedByTheScores = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const auto& ids = expected[k].at("ids");
        // Null also stands for a line that no sequence of pieces covers. Where two ways are nearly
        // level, rounding in the exported list could have swapped them, so there is no answer to
        // compare with.
        if (ids.isNull()) continue;
        std::vector<int> wanted;
        for (const auto& id : ids.asArray()) wanted.push_back(static_cast<int>(id.asInt64()));
        EXPECT_EQ(tokenizer.encode(lines[k]), wanted) << lines[k];
        ++compared;
        changedByTheScores += expected[k].at("differs").asBool() ? 1 : 0;
    }
    // Keeps the test from passing by skipping: at least 200 of the 288 lines must have had a clear
    // winner.
    EXPECT_GE(compared, 200u);
    // Some compared lines must come out differently under the stored scores, or a tokenizer that
    // ignored the length rule would pass unnoticed.
    EXPECT_GE(changedByTheScores, 5u);
}

TEST(SentencePieceTokenizer, ReadsBytePiecesAndRefusesWhatTheLibraryRefuses) {
    struct Case {
        const char* piece;
        std::optional<std::uint8_t> byte;
    };
    // A byte piece needs both brackets, the 0x and two hex digits of either case: "<0x0a>" is 10
    // and "<0xC3>" is 195. A single digit, a letter past F or a missing bracket gives no value.
    const Case cases[] = {{"<0xC3>", 0xC3}, {"<0x0a>", 10}, {"<0xff>", 255}, {"<0x0>", std::nullopt}, {"<0xG1>", std::nullopt}, {"0xC3>", std::nullopt}, {"<0xC3", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        EXPECT_EQ(platform::sentencePieceByteValue(c.piece), c.byte);
    }
    // No pieces: nothing comes out, and nothing fails.
    const SentencePieceTokenizer empty("");
    EXPECT_EQ(empty.pieceCount(), 0u);
    EXPECT_TRUE(empty.encode("ab").empty());
    EXPECT_EQ(empty.unknownScore(), -10.0f);
    try {
        SentencePieceTokenizer refused("\x0a\x05not a model at all");
        // Reached only when the constructor returns; without it, data that loaded would pass the
        // test in silence.
        ADD_FAILURE() << "loaded";
    } catch (const platform::SentencePieceModelError& error) {
        // The case is checked besides the type; an exception of another type is not caught here
        // and fails the test.
        EXPECT_EQ(error.errorCase(), platform::SentencePieceModelError::Case::invalidData);
    }
}

}  // namespace
}  // namespace sonavel
