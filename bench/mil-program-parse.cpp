// Parsing a generated program of 10,000 ops and about 20 MB (every other op a const with
// an inline weight of 256 floats in the hexadecimal form the compiler prints): the time of
// parseMilProgram alone.

#include <cstdio>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"

#include "platform/ml/mil/mil-parser.hpp"

namespace {

// Builds one large program text in memory and measures how long parsing it takes. The text is
// generated once, before the timed loop, so string building and float printing stay out of the
// figure, and each iteration parses the same string afresh. The report's description is set by an
// initialiser at namespace scope, which runs before the benchmarks do.
const int described = benchreport::describe("none (parseMilProgram's time alone)",
                                              "mean per iteration over at least 2 s",
                                              "1");

// The fixed seed repeats the same weights from run to run. Each add takes the previous add's
// result, so the ops form one chain: y_0 = add(x, w_0), y_1 = add(y_0, w_1), up to y_4999, which
// the block returns.
std::string generatedProgram() {
    constexpr int pairs = 5'000;  // a const and an add each
    constexpr int width = 256;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::string text = "program(1.3)\n[buildInfo = dict<string, string>({{\"coremltools-version\", \"8.0\"}})]\n{\n";
    text += "    func main<ios18>(tensor<fp32, [1, 256]> x) {\n";
    std::string previous = "x";
    char number[64];
    for (int k = 0; k < pairs; ++k) {
        const std::string weight = "w_" + std::to_string(k);
        text += "            tensor<fp32, [1, 256]> " + weight + " = const()[name = string(\"" + weight + "\"), val = tensor<fp32, [1, 256]>([[";
        for (int j = 0; j < width; ++j) {
            std::snprintf(number, sizeof number, "%a", static_cast<double>(uniform(random)));
            if (j > 0) text += ", ";
            text += number;
        }
        text += "]])];\n";
        const std::string out = "y_" + std::to_string(k);
        text += "            tensor<fp32, [1, 256]> " + out + " = add(x = " + previous + ", y = " + weight + ")[name = string(\"" + out + "\")];\n";
        previous = out;
    }
    text += "        } -> (" + previous + ");\n}\n";
    return text;
}

void parseTwentyMegabytes(benchmark::State& state) {
    const std::string text = generatedProgram();
    for (auto _ : state) {
        auto program = platform::mil::parseMilProgram(text);
        benchmark::DoNotOptimize(program);
    }
    state.counters["megabytes"] = static_cast<double>(text.size()) / 1e6;
    // Two ops for each of the 5,000 pairs; written by hand, so it must change together with pairs
    // in generatedProgram.
    state.counters["ops"] = 10'000;
}

BENCHMARK(parseTwentyMegabytes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
