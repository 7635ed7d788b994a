// Our best-path search against OpenFst's ShortestPath on the same composed transducers: the
// English classification grammar over the sentences of a long text, composed, trimmed and
// epsilon-free once; each benchmark then only searches them. C++17 like every file that
// includes OpenFst.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "textnorm/fst/built-in-grammars.hpp"
#include "textnorm/fst/openfst.hpp"
#include "textnorm/fst/transducer.hpp"

namespace {

using ::fst::StdArc;
using ::fst::StdVectorFst;

const std::vector<StdVectorFst>& composedSentences() {
    static const std::vector<StdVectorFst> composed = [] {
        textnorm::fst::Grammar grammar;
        for (const auto& builtIn : textnorm::fst::builtInGrammars())
            if (builtIn.name == "en_classify") grammar = textnorm::fst::load_gz(builtIn.bytes, builtIn.size);
        const std::vector<std::string> sentences = {
            "On 12 March we met 3 people at 10 and talked for 45 minutes about the 2024 plan.",
            "The team of 8 shipped 1500 lines, fixed 27 bugs, and wrote 3 reports before 9.",
            "She said: we need 4 more days, 2 more people and maybe 100 more tests!",
        };
        std::vector<StdVectorFst> all;
        for (int round = 0; round < 100; ++round) {
            for (const std::string& sentence : sentences) {
                StdVectorFst input;
                auto state = input.AddState();
                input.SetStart(state);
                for (unsigned char byte : sentence) {
                    auto next = input.AddState();
                    input.AddArc(state, StdArc(byte, byte, StdArc::Weight::One(), next));
                    state = next;
                }
                input.SetFinal(state, StdArc::Weight::One());
                StdVectorFst composed;
                ::fst::Compose(input, grammar->fst, &composed);
                ::fst::Connect(&composed);
                ::fst::RmEpsilon(&composed);
                all.push_back(std::move(composed));
            }
        }
        return all;
    }();
    return composed;
}

void ourBestPath(benchmark::State& state) {
    const auto& composed = composedSentences();
    for (auto _ : state)
        for (const StdVectorFst& fst : composed) benchmark::DoNotOptimize(textnorm::fst::engine::bestPathOutput(fst));
}

void openFstShortestPath(benchmark::State& state) {
    const auto& composed = composedSentences();
    for (auto _ : state)
        for (const StdVectorFst& fst : composed) {
            StdVectorFst path;
            ::fst::ShortestPath(fst, &path);
            benchmark::DoNotOptimize(path.NumStates());
        }
}

}  // namespace

BENCHMARK(ourBestPath)->Unit(benchmark::kMillisecond);
BENCHMARK(openFstShortestPath)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
