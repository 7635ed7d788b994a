// The LuxTTS G2P over a lexicon of the real one's size (140,000 rows): loading it, against
// inflating and splitting the same file alone, and phonemizing a text of 1,000 lexicon words
// with clause punctuation, per word.

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/compression/raw-inflate.hpp"
#include "platform/files/files.hpp"
#include "sonavel/tts/luxtts/g2p/luxtts-g2p.hpp"
#include "support/support.hpp"

namespace {

// Three benchmarks share one set of generated files, which benchFiles() builds on its first call
// and keeps for the rest of the run. The constructor writes a lexicon of made-up words, an
// auxiliary JSON file and a text drawn from the same words. Loading and the inflate-only peer read
// the same compressed file, so their difference is the cost of building the tables. Phonemizing
// loads once before its loop and times only the text.
const int described = benchreport::describe("inflating and splitting the same lexicon alone (inflateAndSplitOnly); phonemizing has none",
                                              "mean time per iteration over Google Benchmark's automatic iteration count",
                                              "1");

constexpr int lexiconRows = 140000;
constexpr int textWords = 1000;

// Writes index + 1 in base 26 with the lowest digit first, a = 0 to z = 25. Index 0 gives "b",
// index 25 gives 26 and so "ab". The last letter is the highest digit and never zero, so no two
// indexes share a word.
std::string headword(int index) {
    std::string word;
    for (int n = index + 1; n > 0; n /= 26) word.push_back(static_cast<char>('a' + n % 26));
    return word;
}

struct LuxG2pBenchFiles {
    testsupport::TemporaryFolder folder;
    std::filesystem::path lexicon = folder / "lexicon.tsv.zz";
    std::filesystem::path aux = folder / "aux.json";
    std::string text;

    LuxG2pBenchFiles() {
        const std::vector<std::string> phones = {"p", "t", "k", "s", "m", "n", "l", "ɹ", "æ", "ɪ", "ə", "ɑː", "oʊ", "eɪ"};
        std::mt19937 random(11);
        const auto pronunciation = [&] {
            std::string out = "ˈ";
            // Two to seven phones follow the stress mark; n is drawn once, before the loop.
            for (int i = 0, n = 2 + static_cast<int>(random() % 6); i < n; ++i) out += phones[random() % phones.size()];
            return out;
        };
        std::string rows;
        for (int i = 0; i < lexiconRows; ++i) {
            rows += headword(i) + "\t" + pronunciation();
            // One row in four carries context forms.
            if (i % 4 == 0) rows += "\t" + pronunciation() + "\t" + pronunciation() + "\t" + pronunciation() + "\t\t\t";
            rows += "\n";
        }
        // Window bits of -15 make zlib emit a bare deflate stream without header or checksum, the
        // form inflateRaw is given below.
        const auto compressed = testsupport::runCommand(
            {testsupport::systemPython(), "-c",
             "import sys, zlib; c = zlib.compressobj(9, zlib.DEFLATED, -15); sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())"},
            rows);
        testsupport::writeFile(lexicon, compressed.output);
        testsupport::writeFile(aux, R"({"phrases": {"ab ac": {"mid": "ˈæbæk"}}, "homographs": {"ad": {"verb": "ˈæd"}},
            "flag_sets": {"verbf": ["ba"], "pause": ["ca"], "allcaps": []}, "letters": {"a": "ˈeɪ"}})");
        for (int i = 0; i < textWords; ++i) {
            // The second draw happens only when the first gives no comma, so about 1 gap in 12 is
            // a comma and 1 in 16 a full stop.
            if (i > 0) text += random() % 12 == 0 ? ", " : random() % 15 == 0 ? ". " : " ";
            // Only the first 2,000 headwords are used, which have one to three letters and include
            // "ab", "ac" and "ad" from the auxiliary file.
            text += headword(static_cast<int>(random() % 2000));
        }
        text += ".";
    }
};

const LuxG2pBenchFiles& benchFiles() {
    static const LuxG2pBenchFiles files;
    return files;
}

void loadLexicon(benchmark::State& state) {
    const auto& files = benchFiles();
    for (auto _ : state) benchmark::DoNotOptimize(sonavel::LuxTtsG2p(files.lexicon, files.aux));
}

void inflateAndSplitOnly(benchmark::State& state) {
    const auto& files = benchFiles();
    for (auto _ : state) {
        const std::string text = platform::inflateRaw(platform::readFileContents(files.lexicon));
        std::size_t lines = 0;
        // Every row ends in a newline, so this finds 140,000 lines without copying a row.
        for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ++lines;
        benchmark::DoNotOptimize(lines);
    }
}

void phonemizeText(benchmark::State& state) {
    const auto& files = benchFiles();
    const sonavel::LuxTtsG2p g2p(files.lexicon, files.aux);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(files.text));
    // Counting 1,000 items per iteration makes the reported rate words per second.
    state.SetItemsProcessed(state.iterations() * textWords);
}

}  // namespace

BENCHMARK(loadLexicon)->Unit(benchmark::kMillisecond);
BENCHMARK(inflateAndSplitOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(phonemizeText)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
