/*
 * Trains real SentencePiece models for the tests by running the spm_train command on a corpus
 * written to a folder the caller supplies. The English helper repeats a few sentences into a
 * corpus and hands it to the general trainer, which returns the model's bytes. The intermediate
 * files stay in the folder, so the caller decides when they go.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-test-tokenizer.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel::testing {

// A failed run is reported with spm_train's error output but does not stop the function, which
// still goes on to read the model file. The soft vocabulary limit lets training finish with fewer
// pieces than vocabSize when the corpus cannot supply them.
std::string trainedSentencePieceModel(const std::filesystem::path& folder, std::string_view name, std::string_view corpus,
                                      int vocabSize, bool byteFallback) {
    const auto corpusFile = folder / (std::string(name) + ".txt");
    testsupport::writeFile(corpusFile, corpus);
    const auto prefix = (folder / name).string();
    const auto result = testsupport::runCommand({"spm_train", "--input=" + corpusFile.string(), "--model_prefix=" + prefix,
                                                 "--vocab_size=" + std::to_string(vocabSize), "--model_type=unigram",
                                                 "--normalization_rule_name=identity", "--remove_extra_whitespaces=false",
                                                 "--hard_vocab_limit=false", "--character_coverage=1.0",
                                                 std::string("--byte_fallback=") + (byteFallback ? "true" : "false")});
    EXPECT_EQ(result.status, 0) << result.error;
    return testsupport::readFile(prefix + ".model");
}

// Ten sentences, 30 times over, make 300 lines. Byte fallback gives characters missing from these
// sentences, such as a long dash or an ellipsis, byte pieces instead of the unknown token.
std::string englishSentencePieceModel(const std::filesystem::path& folder) {
    static constexpr std::string_view sentences =
        "The quick brown fox jumps over the lazy dog.\n"
        "We walked home along the river after the rain had stopped.\n"
        "She said that the meeting would start at nine, not at ten.\n"
        "Doctor Smith arrived early; the others came later in the evening.\n"
        "Please bring bread, milk, eggs and a little cheese from the market.\n"
        "It was a long day, and everyone was tired when the train finally left.\n"
        "Numbers such as 3.14, 1,000 and 42 appear in the report.\n"
        "What a surprise! Are you sure? Yes, I am quite sure.\n"
        "The children played in the garden while their parents talked about the weather.\n"
        "He opened the window (it was warm outside) and looked at the street below.\n";
    std::string corpus;
    for (int k = 0; k < 30; ++k) corpus += sentences;
    return trainedSentencePieceModel(folder, "english", corpus, 600, true);
}

}  // namespace sonavel::testing
