#include "sonavel/tts/pocket-tts/sentence-piece-tokenizer.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/sentencepiece/sentencepiece-model.hpp"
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
    return testing::trainedSentencePieceModel(folder, byteFallback ? "bytes" : "plain", text, byteFallback ? 400 : 150, byteFallback);
}

// spm_encode's ids of each line.
std::vector<std::vector<int>> libraryIds(const fs::path& model, const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    const auto result = testsupport::runCommand({"spm_encode", "--model=" + model.string(), "--output_format=id"}, input);
    EXPECT_EQ(result.status, 0) << result.error;
    std::vector<std::vector<int>> ids;
    std::istringstream out(result.output);
    for (std::string line; std::getline(out, line);) {
        std::istringstream numbers(line);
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
        EXPECT_TRUE(tokenizer.encode("").empty());
    }
}

TEST(SentencePieceTokenizer, ReadsBytePiecesAndRefusesWhatTheLibraryRefuses) {
    struct Case {
        const char* piece;
        std::optional<std::uint8_t> byte;
    };
    const Case cases[] = {{"<0xC3>", 0xC3}, {"<0x0a>", 10}, {"<0xff>", 255}, {"<0x0>", std::nullopt}, {"<0xG1>", std::nullopt}, {"0xC3>", std::nullopt}, {"<0xC3", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        EXPECT_EQ(SentencePieceTokenizer::byteValue(c.piece), c.byte);
    }
    // No pieces: nothing comes out, and nothing fails.
    const SentencePieceTokenizer empty("");
    EXPECT_EQ(empty.pieceCount(), 0u);
    EXPECT_TRUE(empty.encode("ab").empty());
    EXPECT_EQ(empty.unknownScore(), -10.0f);
    try {
        SentencePieceTokenizer refused("\x0a\x05not a model at all");
        ADD_FAILURE() << "loaded";
    } catch (const platform::SentencePieceModelError& error) {
        EXPECT_EQ(error.errorCase(), platform::SentencePieceModelError::Case::invalidData);
    }
}

}  // namespace
}  // namespace sonavel
