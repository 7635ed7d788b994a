/*
 * Checks how an argument list becomes a mode, then that mode's typed request, then numbers. Each
 * list is built behind a fixed program path; modeFor picks the table entry that applies, and the
 * request types read their own options from the same kind of list, with defaults for what is
 * absent or unreadable. The number readers are also tested alone, because a request falls back to
 * its default where a reader yields nothing. The last test covers runMode on a mode without a
 * function and the help text's agreement with the table.
 */
#include "quillbay/shell/command-line.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "quillbay/modes.hpp"

namespace quillbay::shell {
namespace {

// The path goes in front because CommandLine takes the whole list, program path included; the
// tests then write only what follows it.
CommandLine argumentsOf(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "/usr/bin/quillbay");
    return CommandLine(std::move(rest));
}

// A null mode becomes "application", so a row can compare one string whether or not a mode
// applies.
std::string chosenMode(std::vector<std::string> rest) {
    const Mode* mode = modeFor(argumentsOf(std::move(rest)));
    return mode ? std::string(mode->option) : "application";
}

TEST(CommandLineModes, TheFirstModeThatAppliesRuns) {
    struct Case {
        std::vector<std::string> arguments;
        std::string mode;
    };
    // Rows with two modes show that the order of the tests decides, not the order of the
    // arguments: "--render" then "--film" gives "--film".
    const Case cases[] = {
        {{}, "application"},
        {{"--decode-status"}, "application"},  // its value missing: the mode does not apply
        {{"--decode-status", "s.json"}, "--decode-status"},
        {{"--probe", "--render"}, "--probe"},
        {{"--render", "--film"}, "--film"},
        {{"--library-check"}, "--library-check"},
        {{"--library", "--library-check"}, "--library"},
        {{"--throughput"}, "application"},
        {{"--throughput", "--keep"}, "--throughput"},  // the next argument is its value, whatever it reads
        {{"--throughput", "--probe"}, "--probe"},  // probe is tested first
        {{"--analyze", "f.m4a", "--dictate-file"}, "--analyze"},
        {{"--dictate-file"}, "application"},
        {{"--selftest"}, "--selftest"},
        {{"--RENDER"}, "application"},  // case matters
        {{"--render=1"}, "application"},  // whole arguments only
        {{"x", "--pill-check", "y"}, "--pill-check"},  // anywhere in the list
        {{"--help", "--probe"}, "--help"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(chosenMode(c.arguments), c.mode);
    }
    // The program path counts as an argument too.
    EXPECT_EQ(modeFor(CommandLine({"--probe"}))->option, "--probe");
}

TEST(CommandLineModes, ValuesComeFromTheFirstOccurrenceOrTheDefault) {
    // An unreadable number gives the default of 180 minutes, neither zero nor an error; " 5" fails
    // on its leading space alone.
    EXPECT_EQ(ThroughputRequest::from(argumentsOf({"--throughput", "f.m4a", "--minutes", "abc"})),
              (ThroughputRequest{"f.m4a", 180.0}));
    EXPECT_EQ(ThroughputRequest::from(argumentsOf({"--throughput", "f.m4a", "--minutes", " 5"})),
              (ThroughputRequest{"f.m4a", 180.0}));
    // "2.5e1" is 25, and the later "9" is ignored because the first occurrence counts.
    EXPECT_EQ(ThroughputRequest::from(argumentsOf({"--throughput", "f.m4a", "--minutes", "2.5e1", "--minutes", "9"})),
              (ThroughputRequest{"f.m4a", 25.0}));
    EXPECT_EQ(ThroughputRequest::from(argumentsOf({"--throughput", "a", "--throughput", "b"})).path, "a");
    EXPECT_EQ(ThroughputRequest::from(argumentsOf({"--throughput", "f", "--minutes"})).minutes, 180.0);

    // "--rttm" stands last without a value, so its field stays empty while the channel before it
    // is still read.
    EXPECT_EQ(AnalyzeRequest::from(argumentsOf({"--analyze", "f.m4a", "--channel", "1", "--rttm"})),
              (AnalyzeRequest{"f.m4a", 1, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(AnalyzeRequest::from(argumentsOf({"--analyze", "f.m4a", "--channel", "x"})).channel, 0);
    // The options come in reverse order of the fields, and "--pruned-rttm" before "--rttm" shows
    // that one is not taken for the other.
    EXPECT_EQ(AnalyzeRequest::from(argumentsOf({"--analyze", "f", "--segments", "s", "--pruned-rttm", "p", "--rttm", "r"})),
              (AnalyzeRequest{"f", 0, "r", "p", "s"}));

    EXPECT_EQ(SelfTestRequest::from(argumentsOf({"--selftest", "--seconds", "2.5", "--keep"})),
              (SelfTestRequest{2.5, true, false}));
    EXPECT_EQ(SelfTestRequest::from(argumentsOf({"--selftest", "--screen"})), (SelfTestRequest{6.0, false, true}));
    EXPECT_EQ(DictateFileRequest::from(argumentsOf({"--dictate-file", "a.wav", "--print-text"})),
              (DictateFileRequest{"a.wav", true}));
    // Another mode's option in the list does not disturb the request; without "--query" the query
    // is empty.
    EXPECT_EQ(LibraryProbeRequest::from(argumentsOf({"--library", "--library-check"})).query, "");
    EXPECT_EQ(LibraryProbeRequest::from(argumentsOf({"--library", "--query", "stand up"})).query, "stand up");
}

TEST(CommandLineModes, NumbersMustBeTheWholeArgument) {
    struct Whole {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // One sign and decimal digits are accepted. One past either end of the 64-bit range would not
    // fit, so 9223372036854775808 yields nothing instead of being clamped, while the same digits
    // with a minus are exactly INT64_MIN.
    const Whole wholes[] = {
        {"0", 0}, {"42", 42}, {"+7", 7}, {"-3", -3}, {"007", 7}, {"", std::nullopt}, {"+", std::nullopt},
        {"-", std::nullopt}, {"+-1", std::nullopt}, {"1.0", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"1e3", std::nullopt}, {"0x10", std::nullopt}, {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775808", INT64_MIN},
    };
    for (const Whole& c : wholes) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readWholeNumber(c.text), c.value);
    }
    struct Decimal {
        const char* text;
        std::optional<double> value;
    };
    // Hexadecimal floating point is read here, "0x1p3" being 1 times 2 to the 3rd, or 8, although
    // "0x10" is refused as a whole number.
    const Decimal decimals[] = {
        {"2.5", 2.5}, {"-0.5", -0.5}, {"+3", 3.0}, {"1e2", 100.0}, {".5", 0.5}, {"5.", 5.0}, {"0x1p3", 8.0},
        {"", std::nullopt}, {" 2", std::nullopt}, {"2 ", std::nullopt}, {"2,5", std::nullopt}, {"abc", std::nullopt},
        {"1e", std::nullopt}, {"--1", std::nullopt},
    };
    for (const Decimal& c : decimals) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readDecimalNumber(c.text), c.value);
    }
    // A NaN is unequal to itself, so it could not pass as a row of the table above, which compares
    // with EXPECT_EQ.
    EXPECT_TRUE(std::isinf(*readDecimalNumber("inf")));
    EXPECT_TRUE(std::isnan(*readDecimalNumber("nan")));
}

TEST(CommandLineModes, AModeNotBuiltYetNamesWhatItNeedsAndExitsTwo) {
    // The empty last member is the missing function, which makes runMode print what the mode needs
    // and return 2. The mode is handed over directly and need not be in the table.
    const Mode unbuilt{"--example-walk", false, "", "walk an example", "the example harness", {}};
    testing::internal::CaptureStderr();
    const int status = runMode(unbuilt, argumentsOf({"--example-walk"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillbay: --example-walk needs the example harness, which is not built yet\n");
    EXPECT_EQ(status, 2);
    // Every mode of the table is built.
    for (const Mode& mode : modes()) EXPECT_TRUE(mode.run) << mode.option;

    // --help lists every mode with its values.
    const std::string help = helpText();
    for (const Mode& mode : modes()) EXPECT_NE(help.find(std::string(mode.option)), std::string::npos) << mode.option;
    EXPECT_NE(help.find("--analyze <path> [--channel <n>]"), std::string::npos);
    // The harnesses' sub-modes are named with the mode they ride on.
    EXPECT_NE(help.find("--film [--proof | --launch [--thumbnail]]"), std::string::npos) << help;
    EXPECT_NE(help.find("[--website-assets --sample <json> --out <dir>]"), std::string::npos) << help;
}

}  // namespace
}  // namespace quillbay::shell
