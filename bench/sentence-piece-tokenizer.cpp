// Encoding 1 MB of text with a 4001-piece unigram model that spm_train trains at start-up
// (identity normalisation, white space kept, byte fallback on), by our tokenizer and by the
// library's own EncodeAsIds in the same run. Counters: MB/s of each, and whether both gave the
// same ids.

#include <chrono>
#include <random>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/sentencepiece/sentencepiece-model.hpp"
#include "sonavel/tts/pocket-tts/sentence-piece-tokenizer.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("libsentencepiece's EncodeAsIds on the same text (libraryMBps)",
                                              "mean over 3 iterations",
                                              "1");

namespace fs = std::filesystem;

// Words of random syllables, some accented, in random sentences: enough distinct text for
// thousands of pieces.
std::string text(std::size_t bytes, unsigned seed) {
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "va", "ze", "chi", "dé", "fè", "gü", "hô", "jà",
                                      "kï", "lu", "mé", "nö", "pa", "qu", "ro", "sé", "tu", "vi", "wa", "xo", "yé", "zu", "bra", "cle",
                                      "dri", "flo", "gra", "pré", "str", "ên", "ña", "ôu", "ai", "ei", "ou", "an", "on", "in", "er", "el"};
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < bytes) {
        const int length = 4 + static_cast<int>(random() % 12);
        for (int k = 0; k < length; ++k) {
            if (k) out += ' ';
            const int parts = 1 + static_cast<int>(random() % 4);
            for (int p = 0; p < parts; ++p) out += syllables[random() % std::size(syllables)];
        }
        out += random() % 3 ? ". " : ", ";
    }
    out.resize(bytes);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();  // no cut sequence
    while (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out;
}

void encoding(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    // One sentence a line: spm_train skips lines longer than a few kilobytes.
    std::string corpus = text(4 << 20, 7);
    for (std::size_t at = corpus.find(". "); at != std::string::npos; at = corpus.find(". ", at + 1)) corpus[at + 1] = '\n';
    testsupport::writeFile(folder / "corpus.txt", corpus);
    const auto prefix = (folder / "model").string();
    const auto trained = testsupport::runCommand({"spm_train", "--input=" + (folder / "corpus.txt").string(), "--model_prefix=" + prefix,
                                                  "--vocab_size=4001", "--model_type=unigram", "--normalization_rule_name=identity",
                                                  "--remove_extra_whitespaces=false", "--byte_fallback=true", "--character_coverage=1.0",
                                                  "--hard_vocab_limit=false", "--input_sentence_size=200000"});
    if (trained.status != 0) {
        state.SkipWithError(trained.error.c_str());
        return;
    }
    const std::string model = testsupport::readFile(prefix + ".model");
    const sonavel::SentencePieceTokenizer ours(model);
    const platform::SentencePieceLibraryEncoder library(model);
    const std::string input = text(1 << 20, 11);
    double oursSeconds = 0, librarySeconds = 0;
    bool same = true;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto mine = ours.encode(input);
        oursSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        const auto theirs = library.encode(input);
        librarySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        same = same && mine == theirs;
    }
    const double megabytes = static_cast<double>(input.size()) / 1e6 * static_cast<double>(state.iterations());
    state.counters["pieces"] = static_cast<double>(ours.pieceCount());
    state.counters["oursMBps"] = megabytes / oursSeconds;
    state.counters["libraryMBps"] = megabytes / librarySeconds;
    state.counters["sameIds"] = same ? 1 : 0;
}

BENCHMARK(encoding)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
