// What models hold, each run by ml-inspect in a process of its own (its time and peak
// resident memory from wait4). The memory budget against hostile bundles: a constant of
// 65536 x 65536 filled at load (ml-inspect BUNDLE) and a loop doubling its variable 40 times
// by a counter or, with argument 1 (doublingLoop/1), until the sum of its rows passes 2^100
// (ml-inspect --run), against the limits, in the same run, of refusing in under 1 s (counter
// limitSeconds) with the peak resident memory under the budget (counter budgetMB, the
// default one unless QUILLBAY_ML_MEMORY is set); counters seconds, peakResidentMB and
// refused (1 when the run ended with the budget's error). Beside the loop fillSeconds: the
// time a process takes to fill as much fresh memory as the loop's peak with one memset (what
// a refusal costs that comes only once the loop has grown that far). Then an fp16 bundle of 384 MiB of
// weights (twelve linears of 4096 x 4096 over 64 rows) run once: counters storedMB, heldMB
// (the constants held once loaded, as ml-inspect reports them) against 1.1 x stored
// (heldLimitMB), and the prediction's peak resident memory against 1.2 x the stored weights
// and the activations (peakLimitMB). QUILLBAY_INSPECTOR names another ml-inspect to measure
// (an older build's); run that one under `prlimit --as=...`, since it may have no budget.

#include <benchmark/benchmark.h>

#include "bench-report.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <malloc.h>

#include <chrono>
#include <cstring>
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


namespace {

const int described = benchreport::describe("none: held against limits in the same run (refusing in limitSeconds under "
                                              "budgetMB; the doubling loop beside fillSeconds, one memset of its peak; "
                                              "heldLimitMB and peakLimitMB)",
                                              "one run of ml-inspect in a process of its own per row (its wall time and peak "
                                              "resident memory from wait4)",
                                              benchreport::modelPoolThreads() + ", in the ml-inspect child (it inherits the "
                                              "environment and the affinity mask)");

std::filesystem::path inspector() {
    if (const char* other = std::getenv("QUILLBAY_INSPECTOR")) return other;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ml-inspect";
}

struct Outcome {
    double seconds = 0;
    double peakMB = 0;
    std::string error;
};

// Runs arguments, what it prints into a file, and measures it. (fork, not posix_spawn: a
// child that shares its parent's memory until it starts the program counts the parent's
// peak resident memory as its own.)
Outcome measure(const std::vector<std::string>& arguments, const std::filesystem::path& errors) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (child < 0) {
        outcome.error = "cannot start " + arguments[0];
        return outcome;
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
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

// The loop's condition: its counter below 40 (followed ahead, refused before it grows), or
// (with argument 1) the sum of its rows below 2^100, which only running it tells.
void doublingLoop(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    const std::string condition = state.range(0) == 0 ? "        tensor<bool, []> go = less(x = ci, y = int32(40));\n"
                                                      : "        tensor<fp32, []> total = reduce_sum(x = cr, keep_dims = bool(false));\n"
                                                        "        tensor<bool, []> go = less(x = total, y = fp32(0x1p+100));\n";
    miltest::ProgramBuilder program;
    program.input("tensor<fp32, [1, 256]>", "x")
        .op("tensor<int32, []> steps, tensor<fp32, [?, 256]> rows = while_loop(loop_vars = (int32(0), x)) "
            "(tensor<int32, []> ci, tensor<fp32, [?, 256]> cr) {\n" +
            condition +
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
    platform::writeNpy(inputs / "x.npy", *miltest::multiArray(miltest::randomArray({1, 256}, 3, 0, 1)));
    Outcome outcome;
    for (auto _ : state) {
        outcome = measure({inspector().string(), "--run", writer.bundle().string(), "--inputs", inputs.string(), "--dump", (folder.path() / "dump").string()},
                          folder.path() / "errors.txt");
    }
    report(state, outcome);
    // What bounds a refusal that comes only once the loop has filled the budget: the time
    // to fill as much fresh memory, in a child of its own, in the same run.
    const auto bytes = static_cast<std::size_t>(outcome.peakMB * (1 << 20));
    const auto start = std::chrono::steady_clock::now();
    if (const pid_t child = ::fork(); child == 0) {
        auto* block = static_cast<char*>(std::malloc(bytes));
        if (block) std::memset(block, 1, bytes);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
        ::_exit(block ? 0 : 1);
    } else if (child > 0) {
        ::waitpid(child, nullptr, 0);
    }
    state.counters["fillSeconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "  constants: S bytes stored, H bytes held once loaded (...)": H, or -1.
double heldBytes(const std::string& report) {
    const auto at = report.find(" bytes stored, ");
    if (at == std::string::npos) return -1;
    return std::stod(report.substr(at + 15));
}

void halfBundle(benchmark::State& state) {
    constexpr int layers = 12, width = 4096, rows = 64;
    testsupport::TemporaryFolder folder;
    const auto bundle = folder.path() / "Half.mlmodelc";
    // The weights are let go before ml-inspect starts.
    {
        miltest::BlobFileWriter blobs;
        miltest::ProgramBuilder program("ios18");
        program.input(fmt::format("tensor<fp16, [{}, {}]>", rows, width), "x");
        std::string last = "x";
        for (int l = 0; l < layers; ++l) {
            const auto offset = blobs.addFloats(platform::mil::MilDataType::fp16,
                                                miltest::randomValues(std::size_t{width} * width, 10 + l, -0.02f, 0.02f));
            const std::string type = fmt::format("tensor<fp16, [{0}, {0}]>", width);
            program.op(fmt::format("{} w{} = const()[name = string(\"w{}\"), val = {}]", type, l, l, miltest::blobLiteral(type, offset)))
                .op(fmt::format("tensor<fp16, [{}, {}]> h{} = linear(x = {}, weight = w{})", rows, width, l, last, l));
            last = fmt::format("h{}", l);
        }
        program.output(last);
        miltest::MilBundleWriter writer(bundle);
        writer.writeDescription(describe(program));
        writer.writeProgram(program.program());
        writer.writeWeights(blobs);
    }
    ::malloc_trim(0);
    const double stored = static_cast<double>(layers) * width * width * 2;
    const auto inputs = folder.path() / "inputs";
    std::filesystem::create_directories(inputs);
    platform::writeNpy(inputs / "x.npy", *miltest::multiArray(miltest::randomArray({rows, width}, 3)));
    Outcome report, run;
    for (auto _ : state) {
        report = measure({inspector().string(), bundle.string()}, folder.path() / "report.txt");
        run = measure({inspector().string(), "--run", bundle.string(), "--inputs", inputs.string(), "--dump", (folder.path() / "dump").string()},
                      folder.path() / "run.txt");
    }
    // The input, two values in turn and the output, in fp32.
    const double activations = 4.0 * rows * width * 4;
    constexpr double mb = 1 << 20;
    state.counters["storedMB"] = stored / mb;
    state.counters["heldMB"] = heldBytes(report.error) / mb;
    state.counters["heldLimitMB"] = 1.1 * stored / mb;
    state.counters["peakResidentMB"] = run.peakMB;
    state.counters["peakLimitMB"] = 1.2 * (stored + activations) / mb;
    state.counters["seconds"] = run.seconds;
    state.SetLabel(run.error.substr(0, run.error.find('\n')).substr(0, 200));
}

BENCHMARK(filledAtLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(doublingLoop)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(halfBundle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
