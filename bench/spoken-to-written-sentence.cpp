// Sentence-mode spoken-to-written normalisation of a one-hour transcript (about 9,000 words,
// a number, sum, date or time now and then). It has no peer: no other spoken-to-written
// normaliser is installed here (the grammar-based one only speaks written text). Beside it,
// only tokenising and joining the same text is the floor any sentence driver pays, not a
// peer: the ratio is the cost of offering every span to the taggers.

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"

#include "textnorm/lib/pretoken.hpp"
#include "textnorm/lib/spoken-to-written.hpp"

namespace {

const int described = benchreport::describe(
    "none: no other spoken-to-written normaliser is installed here; tokeniseAndJoin is the floor of tokenising and joining "
    "the same text, not a peer",
    "mean time per iteration over Google Benchmark's automatic iteration count", "1");

const std::string& hourOfTranscript() {
    static const std::string text = [] {
        const std::vector<std::string> words = {
            "so",   "we",     "talked", "about", "the",     "plan",  "and",   "then",   "i",      "think",
            "that", "it",     "was",    "really", "good",   "for",   "everyone", "who", "came", "to",
            "meeting", "yeah", "right", "okay",  "project", "team",  "next",  "week",   "maybe",  "again,"};
        const std::vector<std::string> spoken = {
            "twenty five dollars", "the fifth of may", "half past three", "three point five",
            "one hundred twenty", "nineteen eighty four", "ten kilometers", "question mark",
            "two thirds", "john at alpha dot beta"};
        std::mt19937 random(5);
        std::string out;
        int count = 0;
        while (count < 9000) {
            if (!out.empty()) out += ' ';
            if (random() % 40 == 0) {
                out += spoken[random() % spoken.size()];
                count += 3;
            } else {
                out += words[random() % words.size()];
                ++count;
            }
            if (random() % 15 == 0) out += '.';
        }
        return out;
    }();
    return text;
}

void sentenceNormalisation(benchmark::State& state) {
    const std::string& text = hourOfTranscript();
    for (auto _ : state) benchmark::DoNotOptimize(textnorm::normalize_sentence_inner(text, {}));
}

void tokeniseAndJoin(benchmark::State& state) {
    const std::string& text = hourOfTranscript();
    for (auto _ : state) {
        std::string out;
        for (const textnorm::Pretoken& token : textnorm::pretokenize(text))
            textnorm::push_detokenized(out, token.separator, token.text);
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

BENCHMARK(sentenceNormalisation)->Unit(benchmark::kMillisecond);
BENCHMARK(tokeniseAndJoin)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
