/*
 * Writes traces through TraceFile and reads the file back to check stamps, order and completeness.
 * log takes a callable that builds the text, which lets a disabled trace skip that work. Where a
 * file is read back, the trace lives in an inner scope, so it is destroyed before the reading
 * starts.
 */
#include "quillbay/program/trace.hpp"

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace quillbay::program {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> linesOf(const fs::path& file) {
    std::istringstream text(testsupport::readFile(file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

TEST(Trace, LinesAreStampedFromTheFirstAndAppended) {
    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "trace.txt";
    testsupport::writeFile(file, "earlier run\n");
    // Starts away from the clock's own zero, so a stamp of 0.0 can only come from counting from
    // the first line.
    auto clock = TraceFile::Clock::time_point{} + std::chrono::hours(5);
    {
        TraceFile trace(file, [&] { return clock; });
        trace.log([] { return std::string("first"); });
        // 1234560 microseconds are 1234.56 milliseconds, shown as 1234.6. The 100000 seconds added
        // next make 100001234.6, which is eleven characters: nine is a minimum width and longer
        // numbers are not cut.
        clock += std::chrono::microseconds(1234560);
        trace.log([] { return std::string("second"); });
        clock += std::chrono::seconds(100000);
        trace.log([] { return std::string("much later"); });
    }
    // Time zero is the first line; the elapsed time is right-aligned in nine characters.
    EXPECT_EQ(linesOf(file), (std::vector<std::string>{"earlier run", "      0.0  first", "   1234.6  second",
                                                       "100001234.6  much later"}));
    EXPECT_EQ(TraceFile::line(1234.56, "x"), "   1234.6  x\n");
    // 0.04 rounds down to 0.0, and an empty text still keeps the two separating spaces.
    EXPECT_EQ(TraceFile::line(0.04, ""), "      0.0  \n");
}

TEST(Trace, WithoutAFileNothingIsWrittenOrBuilt) {
    TraceFile trace(std::nullopt);
    EXPECT_FALSE(trace.enabled());
    bool built = false;
    trace.log([&] {
        built = true;
        return std::string("never");
    });
    trace.flush();
    EXPECT_FALSE(built);

    // A folder that does not exist loses its lines without a word.
    testsupport::TemporaryFolder folder;
    TraceFile lost(folder / "missing" / "trace.txt");
    lost.log([] { return std::string("gone"); });
    lost.flush();
    EXPECT_FALSE(fs::exists(folder / "missing"));
}

TEST(Trace, LinesFromManyThreadsArriveWhole) {
    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "trace.txt";
    constexpr int threads = 8;
    constexpr int perThread = 200;
    {
        TraceFile trace(file);
        // Declared after the trace and therefore destroyed first: the jthreads are joined while
        // the trace still exists.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&trace, t] {
                // The 300 trailing characters make each line long, so text from two threads mixed
                // together would fail the pattern below.
                for (int i = 0; i < perThread; ++i) trace.log([&] { return "thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(300, 'x'); });
            });
    }
    const std::vector<std::string> lines = linesOf(file);
    ASSERT_EQ(lines.size(), std::size_t(threads * perThread));
    const std::regex shape(R"( *[0-9]+\.[0-9]  thread ([0-9]) line ([0-9]+)x{300})");
    std::vector<int> next(threads, 0);
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        EXPECT_GE(line.find("  thread"), 9u);
        // Each thread's lines keep their order.
        const int thread = std::stoi(match[1]);
        // next holds the line number expected from each thread, starting at 0. Together with the
        // total of 8 * 200 = 1600 lines, this rules out lost and repeated ones.
        EXPECT_EQ(std::stoi(match[2]), next[thread]++);
    }
}

}  // namespace
}  // namespace quillbay::program
