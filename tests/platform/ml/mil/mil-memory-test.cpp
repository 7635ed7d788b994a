// The model's memory budget: constants a bundle computes at load, the values a prediction
// lays out and what a loop grows are counted against it, and a bundle or a prediction that
// would pass it fails naming the op, its line and the bytes it asked for, before
// allocating them; the budget's configuration and QUILLBAY_ML_MEMORY; and ml-inspect's
// printing of what a hostile bundle names.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/bundle-report.hpp"
#include "platform/ml/mil/mil-plan.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/ml/npy-file.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

std::filesystem::path inspectorPath() { return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ml-inspect"; }

// Sets an environment variable for one scope.
class BudgetVariable {
public:
    BudgetVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~BudgetVariable() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

std::shared_ptr<MultiArray> budgetInts(std::vector<float> values) {
    const auto count = static_cast<std::int64_t>(values.size());
    return miltest::multiArray({.shape = {count}, .values = std::move(values), .dtype = "int32"}, MultiArrayDataType::int32);
}

class MilMemory : public ::testing::Test {
protected:
    void SetUp() override { registerMilProgramBackend(); }

    // x plus a constant filled at load of rows x columns.
    static miltest::ProgramBuilder filled(std::int64_t rows, std::int64_t columns) {
        miltest::ProgramBuilder program;
        program.input("tensor<fp32, [1]>", "x")
            .op(fmt::format("tensor<fp32, [{0}, {1}]> big = fill(shape = {2}, value = fp32(0x1.8p+0))", rows, columns, miltest::intsLiteral({static_cast<int>(rows), static_cast<int>(columns)})))
            .op(fmt::format("tensor<fp32, [{0}, {1}]> y = add(x = big, y = x)", rows, columns))
            .output("y");
        return program;
    }

    // A loop doubling the rows of x (1, 256) while its condition, of ci, cr and the input
    // n, gives go.
    static miltest::ProgramBuilder doubling(const std::string& condition) {
        miltest::ProgramBuilder program;
        program.input("tensor<fp32, [1, 256]>", "x")
            .input("tensor<int32, [1]>", "n")
            .op("tensor<int32, []> steps, tensor<fp32, [?, 256]> rows = while_loop(loop_vars = (int32(0), x)) "
                "(tensor<int32, []> ci, tensor<fp32, [?, 256]> cr) {\n        " +
                condition +
                "\n    } -> (go) (tensor<int32, []> bi, tensor<fp32, [?, 256]> br) {\n"
                "        tensor<fp32, [?, 256]> twice = concat(values = (br, br), axis = int32(0), interleave = bool(false));\n"
                "        tensor<int32, []> following = add(x = bi, y = int32(1));\n"
                "    } -> (following, twice)")
            .output("rows");
        return program;
    }

    // A loop doubling the rows of x (1, 16) until their sum passes the input bound.
    static miltest::ProgramBuilder sumDoubling() {
        miltest::ProgramBuilder program;
        program.input("tensor<fp32, [1, 16]>", "x")
            .input("tensor<fp32, [1]>", "bound")
            .op("tensor<int32, []> steps, tensor<fp32, [?, 16]> rows = while_loop(loop_vars = (int32(0), x)) "
                "(tensor<int32, []> ci, tensor<fp32, [?, 16]> cr) {\n"
                "        tensor<fp32, []> total = reduce_sum(x = cr, keep_dims = bool(false));\n"
                "        tensor<bool, [1]> go = less(x = total, y = bound);\n"
                "    } -> (go) (tensor<int32, []> bi, tensor<fp32, [?, 16]> br) {\n"
                "        tensor<fp32, [?, 16]> twice = concat(values = (br, br), axis = int32(0), interleave = bool(false));\n"
                "        tensor<int32, []> following = add(x = bi, y = int32(1));\n"
                "    } -> (following, twice)")
            .output("rows");
        return program;
    }

    // The sum doubling loop written to bundle and loaded under a budget.
    static Model loadSumDoubling(const std::filesystem::path& bundle, std::size_t budget) {
        const auto program = sumDoubling();
        return miltest::writeAndLoad(bundle, program, miltest::describeProgram(program.program()), {}, {.memoryBudget = budget});
    }

    // The rows of the first doubling of 1 KiB rows that, beside the copy of the rows it
    // doubles, passes a budget.
    static std::size_t refusedRows(std::size_t budget) {
        std::size_t rows = 1;
        while (3 * rows * 1024 <= budget) rows *= 2;
        return 2 * rows;
    }

    testsupport::TemporaryFolder folder;
};

// The 1-based line of the first line of text holding needle.
std::size_t lineHolding(const std::string& text, const std::string& needle) {
    const auto at = text.find(needle);
    return at == std::string::npos ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
}

TEST_F(MilMemory, AConstantFilledAtLoadPastTheBudgetIsRefusedBeforeItIsMadeAndOneWithinItRuns) {
    struct Case {
        const char* name;
        std::int64_t rows, columns;
        std::optional<std::size_t> budget;  // none: the default
        const char* variable;               // QUILLBAY_ML_MEMORY, or null
        bool loads;
    };
    const std::vector<Case> cases = {
        {"65536 x 65536 against the default budget", 65536, 65536, std::nullopt, nullptr, false},
        {"a configured budget of 1 MiB refuses 4 MiB", 1024, 1024, mib, nullptr, false},
        {"the budget the environment gives", 1024, 1024, std::nullopt, "1M", false},
        {"the configuration wins over the environment", 1024, 1024, 9 * mib, "1M", true},
        {"within the budget", 300, 200, mib, nullptr, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const BudgetVariable variable("QUILLBAY_ML_MEMORY", test.variable);
        const auto program = filled(test.rows, test.columns);
        const auto bundle = folder / fmt::format("Fill{}x{}-{}.mlmodelc", test.rows, test.columns, test.budget.value_or(0));
        const std::size_t bytes = static_cast<std::size_t>(test.rows * test.columns) * 4;
        try {
            auto model = miltest::writeAndLoad(bundle, program, miltest::describeProgram(program.program()), {}, {.memoryBudget = test.budget});
            ASSERT_TRUE(test.loads) << "loaded";
            const auto x = miltest::randomArray({1}, 5);
            const auto expected = miltest::runPython(fmt::format("outputs['y'] = np.full(({}, {}), 1.5, np.float32) + inputs['x']", test.rows, test.columns),
                                                     {{"x", x}});
            const auto y = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}})).requiredFeature("y");
            EXPECT_EQ(readFloats(*y), expected.at("y").values);
        } catch (const ModelError& error) {
            ASSERT_FALSE(test.loads) << error.what();
            // A new download would not help: the cache keeps the bundle.
            EXPECT_EQ(error.errorCase(), ModelError::Case::unsupportedBundle);
            const std::string what = error.what();
            EXPECT_NE(what.find(fmt::format("model.mil:{}:", lineHolding(program.text(), "fill("))), std::string::npos) << what;
            EXPECT_NE(what.find("(fill): its output big needs " + std::to_string(bytes) + " bytes"), std::string::npos) << what;
            // ml-inspect's report folds under the same budget, and warns.
            if (!test.budget) {
                const auto report = bundleReport(bundle);
                EXPECT_NE(report.find("  warning: " + error.detail() + "\n"), std::string::npos) << report;
            }
        }
    }
}

// A loop that doubles its variable every iteration until an input's count: past the budget
// the prediction fails at the loop, naming the value and the bytes; what it took is given
// back, so the same model runs a short loop afterwards and fails the same way again.
TEST_F(MilMemory, ALoopThatDoublesItsVariableFailsAtTheBudgetAndGivesItBack) {
    const auto program = doubling("tensor<bool, [1]> go = less(x = ci, y = n);");
    auto model = miltest::writeAndLoad(folder / "Doubling.mlmodelc", program, miltest::describeProgram(program.program()), {},
                                       {.memoryBudget = 16 * mib});
    const auto x = miltest::randomArray({1, 256}, 41);
    const auto expected = miltest::runPython("outputs['rows'] = np.tile(inputs['x'], (8, 1))", {{"x", x}});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        try {
            // 2^30 rows of 1 KB: the budget ends it within a few iterations past 16 MiB.
            model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}, {"n", budgetInts({30})}}));
            ADD_FAILURE() << "no error";
        } catch (const PredictionError& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find(fmt::format("(while_loop) at line {}: the value ", lineHolding(program.text(), "while_loop("))), std::string::npos) << what;
            // Refused at the first doubling that, beside the copy of the rows it doubles,
            // passes the budget: nothing of the loop's growth was allocated.
            const std::size_t rows = refusedRows(16 * mib);
            EXPECT_NE(what.find(fmt::format("of shape [{}, 256] would need {} bytes, more memory than a prediction may use (the ", rows, rows * 1024)),
                      std::string::npos)
                << what;
            EXPECT_NE(what.find(fmt::format("op twice (concat) at line {}", lineHolding(program.text(), "concat("))), std::string::npos) << what;
            EXPECT_NE(what.find(std::to_string(16 * mib)), std::string::npos) << what;
        }
        const auto rows = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}, {"n", budgetInts({3})}})).requiredFeature("rows");
        EXPECT_EQ(rows->shape(), (MultiArray::Shape{8, 256}));
        EXPECT_EQ(readFloats(*rows), expected.at("rows").values);
    }
}

// A loop is held to what it computes: its blocks' arenas hold none of their parameters, so
// a doubling whose rows, the copy of the rows it doubles and the copy of its output fit in
// the budget runs; one doubling more does not fit as the loop ends, and fails naming it.
TEST_F(MilMemory, ALoopWhoseLastValueAndItsCopiesFitTheBudgetRuns) {
    const auto program = doubling("tensor<bool, [1]> go = less(x = ci, y = n);");
    auto model = miltest::writeAndLoad(folder / "Doubling.mlmodelc", program, miltest::describeProgram(program.program()), {},
                                       {.memoryBudget = 16 * mib});
    const auto x = miltest::randomArray({1, 256}, 43);
    for (int doublings : {12, 13}) {
        SCOPED_TRACE(doublings);
        const std::size_t rows = std::size_t{1} << doublings, bytes = rows * 1024;
        // The rows, the half they doubled and the output's copy of them.
        const bool fits = bytes + bytes / 2 + bytes <= 16 * mib;
        try {
            const auto expected = miltest::runPython(fmt::format("outputs['rows'] = np.tile(inputs['x'], ({}, 1))", rows), {{"x", x}});
            const auto made = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}, {"n", budgetInts({static_cast<float>(doublings)})}}))
                                  .requiredFeature("rows");
            ASSERT_TRUE(fits);
            EXPECT_EQ(made->shape(), (MultiArray::Shape{rows, 256}));
            EXPECT_EQ(readFloats(*made), expected.at("rows").values);
        } catch (const PredictionError& error) {
            const std::string what = error.what();
            EXPECT_FALSE(fits) << what;
            // The rows and the int32 count of steps.
            EXPECT_NE(what.find(fmt::format("(while_loop) at line {}: its outputs would need {} bytes as it ends after {} iterations",
                                            lineHolding(program.text(), "while_loop("), bytes + 4, doublings)),
                      std::string::npos)
                << what;
        }
    }
}

// A loop's variable of 18.75 MiB (rows of 800 bytes, three distinct ones repeated, which no
// 4 MiB block of the copy holds a whole number of) is copied into each iteration and out as
// the loop ends in blocks shared by the pool: on one thread and on four (ml-inspect --run in
// a process of each pool size) the rows equal numpy's np.tile, bit for bit.
TEST_F(MilMemory, ALoopsLargeVariablesAreCopiedWholeOnOneThreadAndOnFour) {
    miltest::ProgramBuilder program;
    program.input("tensor<fp32, [3, 200]>", "x")
        .op("tensor<int32, []> steps, tensor<fp32, [?, 200]> rows = while_loop(loop_vars = (int32(0), x)) "
            "(tensor<int32, []> ci, tensor<fp32, [?, 200]> cr) {\n"
            "        tensor<bool, []> go = less(x = ci, y = int32(13));\n"
            "    } -> (go) (tensor<int32, []> bi, tensor<fp32, [?, 200]> br) {\n"
            "        tensor<fp32, [?, 200]> twice = concat(values = (br, br), axis = int32(0), interleave = bool(false));\n"
            "        tensor<int32, []> following = add(x = bi, y = int32(1));\n"
            "    } -> (following, twice)")
        .output("rows");
    miltest::writeAndLoad(folder / "Doubling.mlmodelc", program, miltest::describeProgram(program.program()));
    const auto inputs = folder / "inputs";
    std::filesystem::create_directories(inputs);
    const std::map<std::string, miltest::Array> arrays = {{"x", miltest::randomArray({3, 200}, 47)}};
    miltest::runPython(fmt::format("np.save('{}/x.npy', inputs['x'])\n", inputs.string()), arrays);
    static_assert(3 * 200 * 4 * (std::size_t{1} << 13) > 16 * mib, "the variable is large enough to be copied over the pool");
    for (const char* threads : {"1", "4"}) {
        const auto result = testsupport::runCommand({"/usr/bin/env", std::string("QUILLBAY_ML_THREADS=") + threads, inspectorPath().string(), "--run",
                                                     (folder / "Doubling.mlmodelc").string(), "--inputs", inputs.string(), "--dump",
                                                     (folder / (std::string("threads") + threads)).string()});
        ASSERT_EQ(result.status, 0) << result.error;
    }
    const auto compared = miltest::runPython(fmt::format(R"(
want = np.tile(inputs['x'], (8192, 1))
same = [float(np.load('{}/threads%s/rows.npy' % t).tobytes() == want.tobytes()) for t in '14']
outputs['same'] = np.array(same, dtype=np.float32)
)",
                                                         folder.path().string()),
                                             arrays);
    EXPECT_EQ(compared.at("same").values, (std::vector<float>{1.0f, 1.0f}));
}

// How a run of ml-inspect ended, and its peak resident memory.
struct InspectorRun {
    int status = -1;
    std::size_t peakBytes = 0;
    std::string output;
};

InspectorRun runInspector(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    InspectorRun run;
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peakBytes = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
    std::ifstream file(log);
    run.output.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return run;
}

// A loop that doubles its variable up to a count, under a budget of 256 MiB: when its
// course follows from counters or its variable's shape, it is refused before it grows
// much (the process's peak resident memory stays within a sixteenth of the budget of that
// of a short loop); when
// it follows from the values it grows, its run still stops within the budget. Either error
// names the op whose value does not fit, its line and its bytes.
TEST_F(MilMemory, ALoopPastTheBudgetIsRefusedBeforeItGrowsWhenItsCourseIsKnownAhead) {
    constexpr std::size_t budget = 256 * mib;
    struct Case {
        const char* name;
        std::string condition;  // of ci, cr and the input n
        int shortRun, longRun;  // values of n: three doublings, and more than the budget holds
        bool foreseen;
    };
    // x holds ones: its rows sum to 256, then twice as much each iteration.
    const std::vector<Case> cases = {
        {"a counter", "tensor<bool, [1]> go = less(x = ci, y = n);", 3, 40, true},
        {"the variable's shape",
         "tensor<int32, [2]> size = shape(x = cr);\n"
         "        tensor<int32, [1]> first = slice_by_size(x = size, begin = " + miltest::intsLiteral({0}) + ", size = " + miltest::intsLiteral({1}) + ");\n"
         "        tensor<bool, [1]> go = less(x = first, y = n);", 8, 1 << 30, true},
        {"the variable's values",
         "tensor<fp32, []> total = reduce_sum(x = cr, keep_dims = bool(false));\n"
         "        tensor<fp32, [1]> bound = cast(x = n, dtype = string(\"fp32\"));\n"
         "        tensor<bool, [1]> go = less(x = total, y = bound);", 2048, 1 << 30, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto program = doubling(test.condition);
        const auto bundle = folder / fmt::format("Doubling{}.mlmodelc", &test - cases.data());
        miltest::MilBundleWriter writer(bundle);
        writer.writeDescription(miltest::describeProgram(program.program()));
        writer.writeProgram(program.program());
        const BudgetVariable variable("QUILLBAY_ML_MEMORY", "256M");
        std::vector<InspectorRun> runs;
        for (int count : {test.shortRun, test.longRun}) {
            const auto inputs = folder / fmt::format("inputs{}-{}", &test - cases.data(), count);
            std::filesystem::create_directories(inputs);
            writeNpy(inputs / "x.npy", *miltest::multiArray({.shape = {1, 256}, .values = std::vector<float>(256, 1.0f)}));
            writeNpy(inputs / "n.npy", *budgetInts({static_cast<float>(count)}));
            runs.push_back(runInspector({inspectorPath().string(), "--run", bundle.string(), "--inputs", inputs.string(), "--dump", (inputs / "dump").string()},
                                        inputs / "log.txt"));
        }
        EXPECT_EQ(runs[0].status, 0) << runs[0].output;
        const std::string& what = runs[1].output;
        EXPECT_NE(runs[1].status, 0) << what;
        EXPECT_NE(what.find("memory budget of " + std::to_string(budget)), std::string::npos) << what;
        EXPECT_NE(what.find(fmt::format("op twice (concat) at line {}", lineHolding(program.text(), "concat("))), std::string::npos) << what;
        ASSERT_GT(runs[1].peakBytes, 0u);
        if (test.foreseen) {
            const std::size_t rows = refusedRows(budget);
            EXPECT_NE(what.find(fmt::format("(while_loop) at line {}: the value twice of shape [{}, 256] would need {} bytes",
                                            lineHolding(program.text(), "while_loop("), rows, rows * 1024)),
                      std::string::npos)
                << what;
            EXPECT_LT(runs[1].peakBytes, runs[0].peakBytes + budget / 16);
        } else {
            EXPECT_LT(runs[1].peakBytes, runs[0].peakBytes + budget);
        }
    }
}

// The sum doubling loop's rows of ones and its bound.
miltest::Array sumDoublingOnes() { return {.shape = {1, 16}, .values = std::vector<float>(16, 1.0f)}; }
std::shared_ptr<MultiArray> sumDoublingBound(float value) { return miltest::multiArray({.shape = {1}, .values = {value}}); }

// The error of a prediction of the sum doubling loop that never ends, checked to be its
// refusal of the rows of refused bytes, with what is left of the budget no more than the
// budget less the held bytes of rows and less by at most 4096 more (the counters, the
// bound, the input and the sums).
std::string sumDoublingRefusal(Model& model, const std::string& text, std::size_t budget, std::size_t held, std::size_t refused) {
    constexpr std::size_t rowBytes = 64;
    try {
        model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(sumDoublingOnes())}, {"bound", sumDoublingBound(0x1p40f)}}));
        ADD_FAILURE() << "no error";
        return {};
    } catch (const PredictionError& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find(fmt::format("op twice (concat) at line {}: the value twice of shape [{}, 16] would need {} bytes", lineHolding(text, "concat("),
                                        refused / rowBytes, refused)),
                  std::string::npos)
            << what;
        const auto at = what.find("(the ");
        EXPECT_NE(at, std::string::npos) << what;
        if (at == std::string::npos) return what;
        const std::size_t left = std::stoull(what.substr(at + 5));
        EXPECT_LE(left, budget - held) << what;
        EXPECT_GE(left, budget - held - 4096) << what;
        EXPECT_NE(what.find(fmt::format("memory budget of {}", budget)), std::string::npos) << what;
        return what;
    }
}

// ml-inspect --run of the sum doubling bundle under QUILLBAY_ML_MEMORY=budget, to a small
// bound and to one it never reaches: the first ends, the second is refused the rows of
// refused bytes.
std::vector<InspectorRun> sumDoublingRuns(const std::filesystem::path& bundle, const std::filesystem::path& folder, const char* budget, std::size_t refused) {
    const BudgetVariable variable("QUILLBAY_ML_MEMORY", budget);
    std::vector<InspectorRun> runs;
    for (float value : {1000.0f, 0x1p40f}) {
        const auto inputs = folder / fmt::format("inputs{}", runs.size());
        std::filesystem::create_directories(inputs);
        writeNpy(inputs / "x.npy", *miltest::multiArray(sumDoublingOnes()));
        writeNpy(inputs / "bound.npy", *sumDoublingBound(value));
        runs.push_back(runInspector({inspectorPath().string(), "--run", bundle.string(), "--inputs", inputs.string(), "--dump", (inputs / "dump").string()},
                                    inputs / "log.txt"));
    }
    EXPECT_EQ(runs[0].status, 0) << runs[0].output;
    EXPECT_NE(runs[1].status, 0);
    EXPECT_NE(runs[1].output.find(fmt::format("the value twice of shape [{}, 16] would need {} bytes", refused / 64, refused)), std::string::npos)
        << runs[1].output;
    return runs;
}

// A loop doubling rows of 64 bytes until their sum passes an input's bound: past 16 shapes
// its blocks run node by node, and there its iterations hold only the values they compute
// (the variable shares the storage of the value the body gave, not a copy of it). So under
// a budget of 64 MiB it is refused exactly at the first doubling that, beside the rows it
// doubles, passes the budget, the bytes left being the budget less those rows; the same
// again on the next prediction (all it took was given back), and in a process of its own
// under QUILLBAY_ML_MEMORY its peak resident memory grows by no more than what it held.
TEST_F(MilMemory, ALoopRunNodeByNodeHoldsOnlyWhatItComputesAndIsRefusedWhereItsValuesPassTheBudget) {
    constexpr std::size_t budget = 64 * mib, rowBytes = 64;
    const auto program = sumDoubling();
    const auto bundle = folder / "SumDoubling.mlmodelc";
    auto model = loadSumDoubling(bundle, budget);
    // The largest rows that fit beside those they double, and the value that would not.
    std::size_t held = rowBytes;
    while (held + 2 * held <= budget) held *= 2;
    const std::size_t refused = 2 * held;
    ASSERT_GT(held / rowBytes, std::size_t{1} << 16) << "the loop reaches the budget past the shapes its blocks are planned for";
    std::optional<std::string> first;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string what = sumDoublingRefusal(model, program.text(), budget, held, refused);
        if (first) {
            EXPECT_EQ(what, *first);
        }
        first = what;
    }
    const auto ones = sumDoublingOnes();
    const auto expected = miltest::runPython("outputs['rows'] = np.tile(inputs['x'], (64, 1))", {{"x", ones}});
    const auto rows =
        model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(ones)}, {"bound", sumDoublingBound(1000.0f)}})).requiredFeature("rows");
    EXPECT_EQ(rows->shape(), (MultiArray::Shape{64, 16}));
    EXPECT_EQ(readFloats(*rows), expected.at("rows").values);

    const auto runs = sumDoublingRuns(bundle, folder.path(), "64M", refused);
    // The most it held at once: the rows and the half they doubled (each counted in whole 2 MiB pages).
    EXPECT_LT(runs[1].peakBytes, runs[0].peakBytes + held + held / 2 + 8 * mib);
    EXPECT_LT(runs[1].peakBytes, runs[0].peakBytes + budget);
}

// Past the shapes its blocks are planned for, the loop above grows its rows in place: they
// are all it holds of them, so under a budget of 80 MiB it goes on to rows of 64 MiB, which
// the 32 MiB it doubles beside a copy would not have let it, and is refused at the doubling
// whose rows alone pass the budget, the bytes left being the budget less the rows it holds.
// In a process of its own its peak resident memory grows by no more than those rows.
TEST_F(MilMemory, ALoopGrowingItsRowsInPlaceHoldsThemOnceAndIsRefusedWhereTheyAlonePassTheBudget) {
    constexpr std::size_t budget = 80 * mib;
    const auto bundle = folder / "SumDoubling.mlmodelc";
    auto model = loadSumDoubling(bundle, budget);
    // The largest rows that fit alone, and the value that would not.
    std::size_t held = 64;
    while (2 * held <= budget) held *= 2;
    ASSERT_GT(held / 2 + held, budget) << "a copy beside the rows it doubles would fit as well";
    const std::size_t refused = 2 * held;
    const std::size_t grownBefore = milValuesGrownInPlace();
    sumDoublingRefusal(model, sumDoubling().text(), budget, held, refused);
    EXPECT_GT(milValuesGrownInPlace(), grownBefore);
    const auto runs = sumDoublingRuns(bundle, folder.path(), "80M", refused);
    EXPECT_LT(runs[1].peakBytes, runs[0].peakBytes + held + 8 * mib);
}

// The same loop under that budget of 80 MiB, stopped by its bound at rows of 32 MiB or at
// the 64 MiB that alone still fit, and under 160 MiB at rows of 128 MiB (its last doubling
// copies 64 MiB, past the caches): it runs to the end, and its rows are numpy's np.tile of
// its input, bit for bit.
TEST_F(MilMemory, ALoopGrowingItsRowsInPlaceUpToWhatTheBudgetHoldsRuns) {
    struct Case {
        std::size_t budget, rowBytes;
    };
    // The last two just under their budgets: one doubling more would not fit.
    const std::vector<Case> cases = {{80 * mib, 32 * mib}, {80 * mib, 64 * mib}, {160 * mib, 128 * mib}};
    const miltest::Array x = miltest::randomArray({1, 16}, 61, 0.5f, 1.0f);
    double sum = 0;
    for (float value : x.values) sum += value;
    for (const Case& c : cases) {
        const std::size_t rows = c.rowBytes / 64;
        SCOPED_TRACE(fmt::format("{} rows under {} bytes", rows, c.budget));
        auto model = loadSumDoubling(folder / fmt::format("SumDoubling{}.mlmodelc", c.budget), c.budget);
        // Between the sums of half those rows and of all of them.
        const auto bound = static_cast<float>(sum * static_cast<double>(rows) * 0.75);
        const auto made = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}, {"bound", sumDoublingBound(bound)}})).requiredFeature("rows");
        ASSERT_EQ(made->shape(), (MultiArray::Shape{rows, 16}));
        writeNpy(folder / "rows.npy", *made);
        const auto same = miltest::runPython(fmt::format("outputs['same'] = np.array([float(np.array_equal(np.load('{}'), np.tile(inputs['x'], ({}, 1))))], "
                                                         "dtype=np.float32)\n",
                                                         (folder / "rows.npy").string(), rows),
                                             {{"x", x}});
        EXPECT_EQ(same.at("same").values, (std::vector<float>{1.0f}));
    }
}

// A planned prediction whose values would pass the budget fails at the op whose value
// does not fit, before its arena is allocated; a smaller input then runs.
TEST_F(MilMemory, APlanPastTheBudgetNamesTheOpWhoseValueDoesNotFit) {
    miltest::ProgramBuilder program;
    program.input("tensor<fp32, [?, 64]>", "x")
        .op("tensor<fp32, [?, 4096]> wide = tile(x = x, reps = " + miltest::intsLiteral({1, 64}) + ")")
        .op("tensor<fp32, [?]> y = reduce_sum(x = wide, axes = " + miltest::intsLiteral({1}) + ", keep_dims = bool(false))")
        .output("y");
    auto model = miltest::writeAndLoad(folder / "Tiled.mlmodelc", program, miltest::describeProgram(program.program()), {}, {.memoryBudget = 4 * mib});
    const auto large = miltest::randomArray({512, 64}, 7);  // 8 MiB tiled
    try {
        model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(large)}}));
        ADD_FAILURE() << "no error";
    } catch (const PredictionError& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find(fmt::format("(tile) at line {}: the value wide of shape [512, 4096] would need {} bytes", lineHolding(program.text(), "tile("),
                                        512 * 4096 * 4)),
                  std::string::npos)
            << what;
    }
    const auto small = miltest::randomArray({8, 64}, 8);
    const auto expected = miltest::runPython("outputs['y'] = np.tile(inputs['x'].astype(np.float64), (1, 64)).sum(1)", {{"x", small}});
    const auto y = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(small)}})).requiredFeature("y");
    EXPECT_LT(miltest::maxDifference(readFloats(*y), expected.at("y").values), 1e-3);
}

// What every budget check counts a value as: its elements at the width they are held in
// (fp16 widened to 4 bytes, bool in one, text in none); nothing for an open or overflowing shape.
TEST(MilTensor, ItsBytesAreItsElementsAtTheWidthTheyAreHeldIn) {
    struct Case {
        const char* name;
        MilDataType type;
        Dims dims;
        std::optional<std::size_t> bytes;
    };
    const std::int64_t half = std::int64_t{1} << 31;
    const std::vector<Case> cases = {
        {"fp32", MilDataType::fp32, {2, 3, 5}, 120},
        {"fp16 held as fp32", MilDataType::fp16, {7}, 28},
        {"int8 held as int32", MilDataType::int8, {3, 3}, 36},
        {"bool in a byte", MilDataType::boolean, {10}, 10},
        {"text holds no bytes", MilDataType::string, {4}, 0},
        {"a scalar", MilDataType::fp32, {}, 4},
        {"an empty axis", MilDataType::fp32, {0, 9}, 0},
        {"an open axis", MilDataType::fp32, {1, -1}, std::nullopt},
        {"2^62 elements fit, their bytes do not", MilDataType::fp32, {half, half}, std::nullopt},
        {"2^61 elements of four bytes: 2^63", MilDataType::int32, {half, half / 2}, std::size_t{1} << 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tensorBytes(c.type, c.dims), c.bytes);
        EXPECT_EQ(tensorBytes(ValueType::tensor(c.type, c.dims)), c.bytes);
    }
}

// The anonymous memory this process holds, from the kernel's own count.
std::size_t residentAnonymousBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
    return 0;
}

// What the budget counts for a value is at least its bytes and at least what making it
// (zeroed, every page touched) takes of resident memory: a large value's last 2 MiB page
// is counted whole.
TEST(MilTensor, AValueHoldsNoMoreMemoryThanTheBudgetCountsForIt) {
    // The pool that faults a large value in starts its threads (their stacks) the first time.
    ConstantData::make(MilDataType::fp32, {std::int64_t{9} << 20});
    for (std::int64_t count : {std::int64_t{1} << 18, (std::int64_t{8} << 20) + 16, (std::int64_t{8} << 20) + (1 << 18), std::int64_t{17} << 19}) {
        SCOPED_TRACE(count);
        const std::size_t before = residentAnonymousBytes();
        const auto value = ConstantData::make(MilDataType::fp32, {count});
        const std::size_t grew = residentAnonymousBytes() - std::min(before, residentAnonymousBytes());
        const std::size_t counted = ConstantData::heldBytes(value->byteCount());
        EXPECT_GE(counted, value->byteCount());
        // Give or take what else the process allocates meanwhile.
        EXPECT_LE(grew, counted + (512u << 10)) << value->byteCount() << " bytes";
        EXPECT_LE(counted, value->byteCount() + (2u << 20));
    }
}

// A copy past the caches writes exactly the bytes memcpy would, whatever the alignment of
// either end and the length (short ones, ones ending mid-line), and nothing around them;
// so does a copy of values large enough to take it, split over the pool.
TEST(MilTensor, ACopyPastTheCachesWritesWhatMemcpyWouldAndNothingElse) {
    struct Case {
        std::size_t sourceOffset, destinationOffset, bytes;
    };
    const std::vector<Case> cases = {{0, 0, 0},    {0, 0, 7},       {3, 5, 15},     {0, 0, 64},        {1, 0, 64},
                                     {0, 9, 129},  {17, 33, 4096},  {5, 12, 65539}, {64, 64, 1 << 20}, {0, 0, copyPastCachesFrom + 100},
                                     {7, 3, copyPastCachesFrom + 61}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("from +{} to +{}, {} bytes", c.sourceOffset, c.destinationOffset, c.bytes));
        std::vector<std::uint8_t> source(c.sourceOffset + c.bytes), destination(c.destinationOffset + c.bytes + 64, 0xA5);
        for (std::size_t k = 0; k < source.size(); ++k) source[k] = static_cast<std::uint8_t>(k * 2654435761u >> 13);
        auto* to = destination.data() + c.destinationOffset;
        const auto* from = source.data() + c.sourceOffset;
        if (c.bytes >= copyPastCachesFrom) {
            copyValues(to, from, c.bytes);
        } else {
            copyPastCaches(to, from, c.bytes);
        }
        EXPECT_EQ(std::memcmp(to, from, c.bytes), 0);
        EXPECT_TRUE(std::all_of(destination.begin(), destination.begin() + static_cast<std::ptrdiff_t>(c.destinationOffset), [](std::uint8_t b) { return b == 0xA5; }));
        EXPECT_TRUE(std::all_of(destination.begin() + static_cast<std::ptrdiff_t>(c.destinationOffset + c.bytes), destination.end(), [](std::uint8_t b) { return b == 0xA5; }));
    }
}

// Whether an address lies in one of this process's mappings, from the kernel's own list.
bool mappedHere(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2 && at >= begin && at < end) return true;
    }
    return false;
}

// A large value let go gives its pages and its mapping back before the release returns,
// whether made afresh or grown (its pages freed over the pool, then unmapped).
TEST(MilTensor, ALargeValueLetGoLeavesNeitherPagesNorItsMappingBehind) {
    ConstantData::make(MilDataType::fp32, {std::int64_t{9} << 20});
    struct Case {
        const char* name;
        std::int64_t count;
        std::int64_t grownTo;  // 0: not grown
    };
    const std::vector<Case> cases = {
        {"33 MiB made", (std::int64_t{33} << 20) / 4, 0},
        {"200 MiB made", (std::int64_t{200} << 20) / 4 + 7, 0},
        {"40 MiB grown to 150 MiB", (std::int64_t{40} << 20) / 4, (std::int64_t{150} << 20) / 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = residentAnonymousBytes();
        auto value = ConstantData::make(MilDataType::fp32, {c.count});
        if (c.grownTo) {
            ASSERT_TRUE(value->grow({c.grownTo}));
        }
        const void* start = value->data();
        const std::size_t bytes = value->byteCount();
        ASSERT_GE(residentAnonymousBytes(), before + bytes - (1u << 20)) << "its pages are faulted in";
        ASSERT_TRUE(mappedHere(start));
        value.reset();
        EXPECT_LT(residentAnonymousBytes(), before + (4u << 20));
        EXPECT_FALSE(mappedHere(start));
        EXPECT_FALSE(mappedHere(static_cast<const std::byte*>(start) + bytes - 1));
    }
}

TEST(ModelMemoryBudget, ComesFromTheEnvironmentElseAQuarterOfPhysicalMemoryAtMostFourGibibytes) {
    struct Case {
        const char* text;
        std::optional<std::size_t> bytes;
    };
    const std::vector<Case> cases = {
        {"1048576", 1048576}, {"512M", 512 * mib}, {"3G", std::size_t{3} << 30}, {"64k", 64 << 10},
        {"0", std::nullopt},  {"", std::nullopt},        {"-1", std::nullopt},        {"12X", std::nullopt},
        {"1.5G", std::nullopt}, {"99999999999999999999", std::nullopt}, {"20000000000G", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseMemorySize(text), bytes);
        const BudgetVariable variable("QUILLBAY_ML_MEMORY", text);
        if (bytes) {
            EXPECT_EQ(modelMemoryBudget(), *bytes);
        }
    }
    // Unset (or unreadable): a quarter of MemTotal, at most 4 GiB.
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::size_t kilobytes = 0;
    while (meminfo >> key >> kilobytes && key != "MemTotal:") meminfo.ignore(256, '\n');
    ASSERT_EQ(key, "MemTotal:");
    const std::size_t expected = std::min(std::size_t{4} << 30, kilobytes * 1024 / 4);
    for (const char* value : {static_cast<const char*>(nullptr), "lots"}) {
        const BudgetVariable variable("QUILLBAY_ML_MEMORY", value);
        EXPECT_EQ(modelMemoryBudget(), expected);
        EXPECT_EQ(modelMemoryBudget(ModelConfiguration{}), expected);
        EXPECT_EQ(modelMemoryBudget(ModelConfiguration{.memoryBudget = 12345}), 12345u);
    }
}

// Feature names and metadata come from the bundle: ml-inspect shows their control
// characters as escapes (a title sequence, a screen clear, a bidirectional override, a
// byte that is not UTF-8) and caps a line however long the name.
TEST(MlInspect, PrintsWhatTheBundleNamesWithVisibleEscapesAndCappedLines) {
    testsupport::TemporaryFolder folder;
    miltest::ProgramBuilder program;
    program.input("tensor<fp32, [2]>", "x").op("tensor<fp32, [2]> y = relu(x = x)").output("y");
    auto description = miltest::describeProgram(program.program());
    const std::string hostile = "a\x1b]0;owned\x07\x1b[2J\xe2\x80\xae" "b\xff";
    description.topLevel.inputs[hostile] = description.topLevel.inputs.at("x");
    description.topLevel.outputs[std::string(100000, 'n')] = description.topLevel.outputs.at("y");
    description.author = "c\rd";
    miltest::MilBundleWriter writer(folder / "Hostile.mlmodelc");
    writer.writeDescription(description);
    writer.writeProgram(program.program());
    const auto result = testsupport::runCommand({inspectorPath().string(), writer.bundle().string()});
    ASSERT_EQ(result.status, 0) << result.error;
    const std::string& out = result.output;
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f; }), 0);
    EXPECT_EQ(out.find('\xff'), std::string::npos);
    EXPECT_NE(out.find("input a\\x1b]0;owned\\x07\\x1b[2J\\u202eb\\xff:"), std::string::npos) << out;
    EXPECT_NE(out.find("author: c\\x0dd\n"), std::string::npos) << out;
    std::size_t longest = 0, start = 0;
    while (start < out.size()) {
        const auto end = std::min(out.find('\n', start), out.size());
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    EXPECT_LE(longest, 2100u);
    EXPECT_NE(out.find("  output nnnn"), std::string::npos) << out.substr(0, 3000);
    EXPECT_NE(out.find(" more bytes)\n"), std::string::npos);
}

}  // namespace
}  // namespace platform::mil
