// Our best-path search against OpenFst's ShortestPath on the same lattices: the English
// classification grammar composed with each sentence of a long text, trimmed and made
// epsilon-free once; each benchmark then only searches them.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "peers/openfst-shortest-path.hpp"
#include "textnorm/fst/built-in-grammars.hpp"
#include "textnorm/fst/transducer.hpp"

namespace {

// Times two searches over one shared set of lattices. The set is built on the first call to
// composedSentences and handed by reference to both benchmarks, which differ only in the search
// they call on each lattice.
const int described = benchreport::describe("OpenFst's ShortestPath on the same lattices (openFstShortestPath)",
                                              "mean time per iteration over Google Benchmark's automatic iteration count",
                                              "1");

using textnorm::fst::engine::LatticePointer;

// The function-local static runs its lambda once, on the first call; later calls return the same
// vector, so both benchmarks search the very same lattice objects.
const std::vector<LatticePointer>& composedSentences() {
    static const std::vector<LatticePointer> composed = [] {
        textnorm::fst::Grammar grammar;
        for (const auto& builtIn : textnorm::fst::builtInGrammars())
            if (builtIn.name == "en_classify") grammar = textnorm::fst::load_gz(builtIn.bytes, builtIn.size);
        const std::vector<std::string> sentences = {
            "On 12 March we met 3 people at 10 and talked for 45 minutes about the 2024 plan.",
            "The team of 8 shipped 1500 lines, fixed 27 bugs, and wrote 3 reports before 9.",
            "She said: we need 4 more days, 2 more people and maybe 100 more tests!",
        };
        std::vector<LatticePointer> all;
        // The 3 sentences are composed again in each of 100 rounds, so the vector holds 300
        // entries and one benchmark iteration is 300 searches.
        for (int round = 0; round < 100; ++round)
            for (const std::string& sentence : sentences) all.push_back(textnorm::fst::engine::lattice(*grammar, sentence));
        return all;
    }();
    return composed;
}

void ourBestPath(benchmark::State& state) {
    // Fetched ahead of the state loop, so that loading the grammar and composing stay out of the
    // measured time.
    const auto& composed = composedSentences();
    for (auto _ : state)
        for (const LatticePointer& lattice : composed) benchmark::DoNotOptimize(textnorm::fst::engine::bestPath(*lattice));
}

void openFstShortestPath(benchmark::State& state) {
    // If ourBestPath has already run, this returns the finished vector at once; under a filter
    // that selects this benchmark alone, the build happens here, still untimed.
    const auto& composed = composedSentences();
    for (auto _ : state)
        for (const LatticePointer& lattice : composed)
            benchmark::DoNotOptimize(benchpeer::openFstShortestPath(*lattice));
}

}  // namespace

BENCHMARK(ourBestPath)->Unit(benchmark::kMillisecond);
BENCHMARK(openFstShortestPath)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
