// The model's memory budget against hostile bundles, each run by ml-inspect in a process of
// its own (its time and peak resident memory from wait4): a constant of 65536 x 65536 filled
// at load (ml-inspect BUNDLE) and a loop doubling its variable 40 times (ml-inspect --run).
// The limits, in the same run: refused in under 1 s (counter limitSeconds) with the peak
// resident memory under the budget (counter budgetMB, the default one unless
// QUILLBAY_ML_MEMORY is set). Counters seconds, peakResidentMB and refused (1 when the run
// ended with the budget's error). QUILLBAY_INSPECTOR names another ml-inspect to measure
// (an older build's); run that one under `prlimit --as=...`, since it may have no budget.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/model.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/ml/npy-file.hpp"
#include "support/support.hpp"

extern char** environ;

namespace {

std::filesystem::path inspector() {
    if (const char* other = std::getenv("QUILLBAY_INSPECTOR")) return other;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ml-inspect";
}

struct Outcome {
    double seconds = 0;
    double peakMB = 0;
    std::string error;
};

// Runs arguments, what it prints into a file, and measures it.
Outcome measure(const std::vector<std::string>& arguments, const std::filesystem::path& errors) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    Outcome outcome;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        outcome.error = "cannot start " + arguments[0];
        return outcome;
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream file(errors);
    std::stringstream text;
    text << file.rdbuf();
    outcome.error = text.str();
    if (WIFSIGNALED(status)) outcome.error += fmt::format(" (killed by signal {})", WTERMSIG(status));
    return outcome;
}

void report(benchmark::State& state, const Outcome& outcome) {
    state.counters["seconds"] = outcome.seconds;
    state.counters["peakResidentMB"] = outcome.peakMB;
    state.counters["budgetMB"] = static_cast<double>(platform::modelMemoryBudget()) / (1 << 20);
    state.counters["limitSeconds"] = 1;
    state.counters["refused"] = outcome.error.find("memory budget") != std::string::npos;
    // The line that says why it ended.
    std::string why = outcome.error;
    if (const auto at = why.find("memory budget"); at != std::string::npos) {
        const auto start = why.rfind('\n', at);
        why = why.substr(start == std::string::npos ? 0 : start + 1);
    }
    why = why.substr(0, why.find('\n'));
    state.SetLabel(why.substr(0, 300));
}

platform::mil::BundleDescription describe(const miltest::ProgramBuilder& program) { return miltest::describeProgram(program.program()); }

void filledAtLoad(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    miltest::ProgramBuilder program;
    program.input("tensor<fp32, [1]>", "x")
        .op("tensor<fp32, [65536, 65536]> big = fill(shape = " + miltest::intsLiteral({65536, 65536}) + ", value = fp32(0x1p+0))")
        .op("tensor<fp32, [65536, 65536]> y = add(x = big, y = x)")
        .output("y");
    miltest::MilBundleWriter writer(folder.path() / "Fill.mlmodelc");
    writer.writeDescription(describe(program));
    writer.writeProgram(program.program());
    Outcome outcome;
    for (auto _ : state) outcome = measure({inspector().string(), writer.bundle().string()}, folder.path() / "errors.txt");
    report(state, outcome);
}

void doublingLoop(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    miltest::ProgramBuilder program;
    program.input("tensor<fp32, [1, 256]>", "x")
        .op("tensor<int32, []> steps, tensor<fp32, [?, 256]> rows = while_loop(loop_vars = (int32(0), x)) "
            "(tensor<int32, []> ci, tensor<fp32, [?, 256]> cr) {\n"
            "        tensor<bool, []> go = less(x = ci, y = int32(40));\n"
            "    } -> (go) (tensor<int32, []> bi, tensor<fp32, [?, 256]> br) {\n"
            "        tensor<fp32, [?, 256]> twice = concat(values = (br, br), axis = int32(0), interleave = bool(false));\n"
            "        tensor<int32, []> following = add(x = bi, y = int32(1));\n"
            "    } -> (following, twice)")
        .output("rows");
    miltest::MilBundleWriter writer(folder.path() / "Doubling.mlmodelc");
    writer.writeDescription(describe(program));
    writer.writeProgram(program.program());
    const auto inputs = folder.path() / "inputs";
    std::filesystem::create_directories(inputs);
    platform::writeNpy(inputs / "x.npy", *miltest::multiArray(miltest::randomArray({1, 256}, 3)));
    Outcome outcome;
    for (auto _ : state) {
        outcome = measure({inspector().string(), "--run", writer.bundle().string(), "--inputs", inputs.string(), "--dump", (folder.path() / "dump").string()},
                          folder.path() / "errors.txt");
    }
    report(state, outcome);
}

BENCHMARK(filledAtLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(doublingLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
