// One prediction of a greedy decoder written as a while_loop of 100 iterations of steady
// shapes (an embedding row of 64, a linear and tanh with a residual, scores over 256 ids,
// argmax fed back), where per-node inference and allocation of a node-by-node run weigh as
// much as the small kernels, against torch running the same loop on one thread in the same
// run: counters oursMicroseconds and torchMicroseconds, each the median of five runs of 50
// predictions, after a warm-up. Then the same decoder attending over
// the rows it has made so far, a loop variable that grows every iteration (counter
// plansBuilt: the plans one prediction builds once the first has run).

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "mil-torch-peer.hpp"

#include <fmt/format.h>

#include "platform/ml/mil/mil-plan.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "support/support.hpp"

namespace {

// Initialising this namespace-scope constant is what makes the call to describe, so the texts are
// handed over before BENCHMARK_MAIN's main runs a benchmark.
const int described = benchreport::describe("torch on one thread running the same loop (torchMicroseconds); growingLoop100 has "
                                              "none (plansBuilt)",
                                              "one warm-up, then the median of five runs of 50 predictions (oursMicroseconds, "
                                              "torchMicroseconds); plansBuilt: the mean per prediction over the iterations",
                                              benchreport::modelPoolThreads() + "; torch 1");

// Both programs take their shapes from these values. The loop counter starts at 0 and goes on
// while it is less than iterations, so the body runs for 0 to 99, which is 100 times.
constexpr int ids = 256, width = 64, iterations = 100;

// FOLDER, IDS, WIDTH and ITERATIONS are placeholders that controlLoop100 replaces as plain text,
// so no other part of the script may contain those upper-case words. The token stays a one-element
// tensor, which makes table[token] a [1, 64] row like the program's gather. The single line
// printed is the median in microseconds, which the caller parses as a number.
constexpr const char* torchSource = R"(
import statistics, time
import numpy as np
import torch
torch.set_num_threads(1)
table = torch.tensor(np.fromfile(FOLDER + '/table.bin', dtype=np.float32).reshape(IDS, WIDTH))
hidden = torch.tensor(np.fromfile(FOLDER + '/hidden.bin', dtype=np.float32).reshape(WIDTH, WIDTH))
scores = torch.tensor(np.fromfile(FOLDER + '/scores.bin', dtype=np.float32).reshape(IDS, WIDTH))
def run():
    token, tokens = torch.tensor([1]), []
    for _ in range(ITERATIONS):
        e = table[token]
        h = e + torch.tanh(e @ hidden.T)
        token = torch.argmax(h @ scores.T, dim=-1)
        tokens.append(token)
    return tokens
with torch.no_grad():
    for _ in range(20):
        run()
    times = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(50):
            run()
        times.append((time.perf_counter() - start) / 50)
print(statistics.median(times) * 1e6)
)";

// Writes the bare floats in memory order with no header, which is the form np.fromfile reads. The
// shape is not stored, so the script's reshape has to agree: hidden is 64 x 64 floats, or 16,384
// bytes.
void weightFile(const testsupport::TemporaryFolder& folder, const char* name, const std::vector<float>& values) {
    testsupport::writeFile(folder / name, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
}

// A [rows, width] constant of the program.
std::string constant(const char* name, int rows, const std::vector<float>& values) {
    // The name goes in twice, as the variable that later operations refer to and as the name
    // attribute. values must hold rows * width floats, for example 256 * 64 = 16,384 for table.
    return fmt::format("tensor<fp32, [{0}, {1}]> {2} = const()[name = string(\"{2}\"), val = tensor<fp32, [{0}, {1}]>({3})]", rows, width, name,
                       miltest::floatsLiteral({rows, width}, values));
}

// Google Benchmark may call this function more than once while it settles the iteration count, and
// each call repeats the setup, the median and the torch run.
void controlLoop100(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    // The same three vectors become constants of the program here and .bin files for torch further
    // down, so both sides compute with equal weights.
    const auto table = miltest::randomValues(ids * width, 1), hidden = miltest::randomValues(width * width, 2, -0.2f, 0.2f),
               scores = miltest::randomValues(ids * width, 3);
    miltest::ProgramBuilder program;
    // The first block of the while_loop is the condition and the second the body. What the body
    // returns becomes its parameters in the next iteration, by position, so (following, next) must
    // match the types of (bi, bt). That is why reduce_argmax drops its axis: [1, 256] scores give
    // a [1] id, ready for the next gather. Doubled braces are fmt's escape for literal ones.
    program.input("tensor<int32, [1]>", "start")
        .op(constant("table", ids, table))
        .op(constant("hidden", width, hidden))
        .op(constant("scores", ids, scores))
        .op(fmt::format("tensor<int32, []> steps, tensor<int32, [1]> last = while_loop(loop_vars = (int32(0), start)) "
                        "(tensor<int32, []> ci, tensor<int32, [1]> ct) {{\n"
                        "        tensor<bool, []> go = less(x = ci, y = int32({0}));\n"
                        "    }} -> (go) (tensor<int32, []> bi, tensor<int32, [1]> bt) {{\n"
                        "        tensor<fp32, [1, {1}]> e = gather(x = table, indices = bt, axis = int32(0), batch_dims = int32(0));\n"
                        "        tensor<fp32, [1, {1}]> l = linear(x = e, weight = hidden);\n"
                        "        tensor<fp32, [1, {1}]> t = tanh(x = l);\n"
                        "        tensor<fp32, [1, {1}]> h = add(x = e, y = t);\n"
                        "        tensor<fp32, [1, {2}]> s = linear(x = h, weight = scores);\n"
                        "        tensor<int32, [1]> next = reduce_argmax(x = s, axis = int32(-1), keep_dims = bool(false));\n"
                        "        tensor<int32, []> following = add(x = bi, y = int32(1));\n"
                        "    }} -> (following, next)",
                        iterations, width, ids))
        .output("last");
    auto model = miltest::writeAndLoad(folder / "Loop.mlmodelc", program);
    // The start id is 1, as in the script's torch.tensor([1]), so both loops begin from the same
    // embedding row.
    const platform::DictionaryFeatureProvider features(
        {{"start", miltest::multiArray({.shape = {1}, .values = {1}}, platform::MultiArrayDataType::int32)}});
    for (auto _ : state) {
        auto outputs = model.prediction(features);
        benchmark::DoNotOptimize(outputs);
    }
    // The lambda runs 50 predictions, so the median in milliseconds is scaled to microseconds and
    // divided by 50: 25 ms gives 500 microseconds a prediction. The 50 has to stay equal in the
    // loop and the divisor. The timed loop above has already run the model, which keeps its first
    // prediction out of this figure.
    state.counters["oursMicroseconds"] = milbench::medianMs([&] {
        for (int k = 0; k < 50; ++k) benchmark::DoNotOptimize(model.prediction(features));
    }) * 1000 / 50;
    std::string script = torchSource;
    // FOLDER is replaced by a quoted Python string, since the script joins it to file names with
    // +. The other values go in as bare integers.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"FOLDER", "'" + folder.path().string() + "'"},
                                     {"IDS", std::to_string(ids)},
                                     {"WIDTH", std::to_string(width)},
                                     {"ITERATIONS", std::to_string(iterations)}}) {
        // The search resumes after the inserted text, so a value that contained its own key would
        // not be replaced again without end. With WIDTH found at 10 and replaced by 64, the next
        // search starts at 12.
        for (auto at = script.find(key); at != std::string::npos; at = script.find(key, at + value.size())) script.replace(at, key.size(), value);
    }
    // The file names must match those the script opens, and the files must be written before it
    // runs.
    weightFile(folder, "table.bin", table);
    weightFile(folder, "hidden.bin", hidden);
    weightFile(folder, "scores.bin", scores);
    testsupport::writeFile(folder / "loop.py", script);
    const auto run = testsupport::runCommand({testsupport::systemPython(), (folder / "loop.py").string()});
    // A failed run, such as one where torch cannot be imported, is reported as -1 rather than
    // ending the benchmark. After a successful run the output must begin with the number, because
    // std::stod throws otherwise; it ignores the newline that follows.
    state.counters["torchMicroseconds"] = run.status == 0 ? std::stod(run.output) : -1;
    state.counters["iterations"] = iterations;
}

// Measures how many plans are built when a shape changes in each iteration. The rows start as [1,
// 64] and gain one row per pass, so a prediction ends with [101, 64].
void growingLoop100(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto table = miltest::randomValues(ids * width, 1), scores = miltest::randomValues(ids * width, 3);
    miltest::ProgramBuilder program;
    // The ? marks the dimension that grows. The new row e attends over the rows already in br, and
    // its result h is appended only afterwards, so a and p are [1, 1] in the first iteration and
    // [1, 100] in the last. The concatenated rows return as the third loop variable and take the
    // place of br.
    program.input("tensor<int32, [1]>", "start")
        .input(fmt::format("tensor<fp32, [1, {}]>", width), "first")
        .op(constant("table", ids, table))
        .op(constant("scores", ids, scores))
        .op(fmt::format("tensor<int32, []> steps, tensor<int32, [1]> last, tensor<fp32, [?, {1}]> rows = while_loop(loop_vars = (int32(0), start, first)) "
                        "(tensor<int32, []> ci, tensor<int32, [1]> ct, tensor<fp32, [?, {1}]> cr) {{\n"
                        "        tensor<bool, []> go = less(x = ci, y = int32({0}));\n"
                        "    }} -> (go) (tensor<int32, []> bi, tensor<int32, [1]> bt, tensor<fp32, [?, {1}]> br) {{\n"
                        "        tensor<fp32, [1, {1}]> e = gather(x = table, indices = bt, axis = int32(0), batch_dims = int32(0));\n"
                        "        tensor<fp32, [1, ?]> a = matmul(x = e, y = br, transpose_x = bool(false), transpose_y = bool(true));\n"
                        "        tensor<fp32, [1, ?]> p = softmax(x = a, axis = int32(-1));\n"
                        "        tensor<fp32, [1, {1}]> c = matmul(x = p, y = br, transpose_x = bool(false), transpose_y = bool(false));\n"
                        "        tensor<fp32, [1, {1}]> h = add(x = e, y = c);\n"
                        "        tensor<fp32, [?, {1}]> more = concat(values = (br, h), axis = int32(0), interleave = bool(false));\n"
                        "        tensor<fp32, [1, {2}]> s = linear(x = h, weight = scores);\n"
                        "        tensor<int32, [1]> next = reduce_argmax(x = s, axis = int32(-1), keep_dims = bool(false));\n"
                        "        tensor<int32, []> following = add(x = bi, y = int32(1));\n"
                        "    }} -> (following, next, more)",
                        iterations, width, ids))
        .output("last")
        .output("rows");
    auto description = miltest::describeProgram(program.program());
    auto model = miltest::writeAndLoad(folder / "Growing.mlmodelc", program, description);
    const platform::DictionaryFeatureProvider features({{"start", miltest::multiArray({.shape = {1}, .values = {1}}, platform::MultiArrayDataType::int32)},
                                                        {"first", miltest::multiArray(miltest::randomArray({1, width}, 4))}});
    // This prediction runs before the counter is read, so the plans it builds are left out of
    // plansBuilt. Moving it below the next line would mix them into the mean.
    model.prediction(features);
    const std::size_t before = platform::mil::milPlansBuilt();
    std::size_t predictions = 0;
    for (auto _ : state) {
        auto outputs = model.prediction(features);
        benchmark::DoNotOptimize(outputs);
        ++predictions;
    }
    // The difference from the earlier reading is averaged over the timed predictions: 300 new
    // plans over 3 predictions give 100, or one per loop iteration, and 0 means that none were
    // built after the first prediction. The max keeps the divisor from being zero.
    state.counters["plansBuilt"] = static_cast<double>(platform::mil::milPlansBuilt() - before) / static_cast<double>(std::max<std::size_t>(predictions, 1));
    state.counters["iterations"] = iterations;
}

// The unit applies to the reported Time column; the counters set above carry their unit in their
// names.
BENCHMARK(controlLoop100)->Unit(benchmark::kMicrosecond);
BENCHMARK(growingLoop100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
