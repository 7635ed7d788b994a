/*
 * Maps command-line options to the self-checks, harnesses and printing modes. The entry point asks
 * modeFor for the first row of the table whose applies accepts the line; a row found goes to
 * runMode, whose result becomes the exit status, and a null answer leads to the tray application.
 * The same table feeds helpText, so a new row is both runnable and listed without further wiring.
 * The functions above the table turn the command line into the arguments each check takes.
 */
#include "quillbay/modes.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/files/regular-file.hpp"
#include "platform/json/json-value.hpp"
#include "quillbay/checks/ai-check.hpp"
#include "quillbay/checks/library-check.hpp"
#include "quillbay/checks/library-probe.hpp"
#include "quillbay/checks/self-test.hpp"
#include "quillbay/harness/contrast-audit.hpp"
#include "quillbay/harness/ui-conformance.hpp"
#include "quillbay/harness/render-run.hpp"
#include "quillbay/harness/film-harness.hpp"
#include "quillbay/harness/onboarding-walk.hpp"
#include "quillbay/harness/perf-harness.hpp"
#include "quillbay/store/status-document.hpp"
#include "quillbay/shell/diagnostics.hpp"
#include "version/build-version.hpp"

namespace quillbay::shell {

namespace {

int printHelp(const CommandLine&) {
    std::fputs(helpText().c_str(), stdout);
    return 0;
}

int printVersion(const CommandLine&) {
    std::fputs((version::versionLine("quillbay") + "\n").c_str(), stdout);
    return 0;
}

int runThroughput(const CommandLine& line) {
    const ThroughputRequest request = ThroughputRequest::from(line);
    return SelfTest::throughput(request.path, request.minutes);
}

int runAnalyze(const CommandLine& line) {
    const AnalyzeRequest request = AnalyzeRequest::from(line);
    return SelfTest::analyzeFile(request.path, request.channel, request.rttm, request.prunedRTTM, request.segments);
}

int runDictateFile(const CommandLine& line) {
    const DictateFileRequest request = DictateFileRequest::from(line);
    return SelfTest::dictateFile(request.path, request.printText);
}

int runSelfTest(const CommandLine& line) {
    const SelfTestRequest request = SelfTestRequest::from(line);
    return SelfTest::run(request.seconds, request.keep, request.captureScreen);
}

// The largest status document read; anything bigger is no document quill wrote.
constexpr std::size_t maximumStatusBytes = std::size_t{1} << 30;

// Prints the document at the path as the library decodes it: its members by name, sorted,
// null where a value is absent. A failure is one line on standard error and status 2.
int decodeStatus(const CommandLine& line) {
    // The dereference holds only because this mode's row sets needsValue: applies has already
    // found a value after the option by the time runMode calls here. A direct call without that
    // check would dereference an empty optional.
    const std::string path = *line.valueAfter("--decode-status");
    std::string description;
    try {
        const std::string bytes = platform::readRegularFile(path, maximumStatusBytes);
        // The whole text is built before anything is printed, so a document that fails to read or
        // decode leaves standard output empty and a caller piping it never gets half a document.
        const std::string json = StatusDocument::decode(bytes).decodedFields().dumpPrettySorted();
        std::fputs((json + "\n").c_str(), stdout);
        return 0;
    } catch (const platform::FileReadError& error) {
        // The three kinds of error word themselves differently, so each handler only fills
        // description and one statement after them prints it.
        description = error.reason();
    } catch (const StatusDecodeError& error) {
        description = error.description();
    } catch (const platform::JsonError& error) {
        description = error.what();
    }
    std::fputs(fmt::format("{}: {}\n", path, description).c_str(), stderr);
    return 2;
}

}  // namespace

bool Mode::applies(const CommandLine& line) const {
    // With needsValue the bare option does not count: "--analyze take.wav" applies, while
    // "--analyze" alone fails here, falls through the rest of the table and, with no other mode on
    // the line, starts the application.
    return needsValue ? line.valueAfter(option).has_value() : line.has(option);
}

// Row order is behaviour, not just layout: modeFor stops at the first row that applies, so
// "--version --help" prints the help because that row comes first. Arguments such as "--out" are
// no rows of their own; the run functions read them from the line.
const std::vector<Mode>& modes() {
    // A harness that lands fills its row's run.
    static const std::vector<Mode> table = {
        {"--help", false, "", "show these modes and exit", "", printHelp},
        {"--version", false, "", "print the version and exit", "", printVersion},
        {"--decode-status", true, "<path>", "decode a status document and print it as JSON", "the library's status document", decodeStatus},
        {"--probe", false, "", "print permissions, audio devices and the diagnostics snapshot", "the diagnostics snapshot",
         [](const CommandLine&) { return Diagnostics::runProbe(); }},
        {"--perf", false,
         "[--scenario <list>] [--reps <n>] [--cold-reps <n>] [--meter-seconds <n>] [--states <list>] [--out <path>] [--no-diagnostics-timer] [--profile]",
         "drive the notch panel through its scenarios and report frame pacing, latency and CPU", "the performance harness",
         [](const CommandLine& line) {
             const int status = PerfHarness::run(line.arguments());
             // The panel, the session and their timers end with the process, as the application's do.
             std::fflush(nullptr);
             // _Exit skips static destructors and exit handlers, so nothing is torn down while the
             // panel's timers may still run. It is not required to flush stdio either, which is
             // why fflush(nullptr) comes first; without it a report sent to a pipe or file could
             // lose its last buffered part.
             std::_Exit(status);
             // Not reached, but it gives the lambda its int return type; with no return statement
             // the type would be void and would not fit Mode::run.
             return status;
         }},
        {"--film", false,
         "[--proof | --launch [--thumbnail]] [--out <dir>] [--square] [--4k | --scale <n>] [--every <n>] [--shard <i>/<n>] [--beats <a,b>] "
         "[--wallpaper <png>]",
         "draw the film's frames (or the motion proof, or the launch film) to PNG files and print a summary", "the film harness",
         [](const CommandLine& line) { return harness::FilmHarness::run(line.arguments()); }},
        {"--emit-ui-conformance", false, "<conformance/ui> [--check]",
         "write the UI conformance cases, or check them against the tree on disk", "the conformance harness",
         [](const CommandLine& line) { return harness::UIConformance::run(line.arguments()); }},
        {"--render", false, "[--out <dir>] [--updates-walk [--keyboard]] [--website-assets --sample <json> --out <dir>]",
         "draw every posed panel state to PNG files and print a summary (or walk the Updates window's states, or draw the "
         "product page's images from a sample note)",
         "the render harness", [](const CommandLine& line) { return harness::run(line.arguments()); }},
        {"--onboarding-walk", false, "[--out <dir>] [--pointer]", "walk the first-run window in real windows and report what a user meets",
         "the onboarding walk-through harness",
         [](const CommandLine& line) { return harness::OnboardingWalk::run(line.arguments()); }},
        {"--contrast-audit", false, "", "check the windows' colour pairings against WCAG 2.0 AA",
         "the contrast audit", [](const CommandLine&) { return harness::runContrastAudit(); }},
        {"--library", false, "[--query <text>]", "time the library's status read and rows", "the library probe",
         [](const CommandLine& line) { return LibraryProbe::run(line.valueAfter("--query").value_or(""), std::cout); }},
        {"--library-check", false, "[--dump] [--trace]", "run the library self-check", "the library self-check",
         [](const CommandLine& line) { return LibraryCheck::run(line.has("--dump"), line.has("--trace")); }},
        {"--ai-check", false, "[--out <folder>]", "run the Ask-AI self-check", "the Ask-AI self-check",
         [](const CommandLine& line) {
             const auto out = line.valueAfter("--out");
             return AICheck::run(out ? std::optional<std::filesystem::path>(*out) : std::nullopt);
         }},
        {"--throughput", true, "<path> [--minutes <number>]", "time the live analysis of a recording",
         "the throughput self-check", runThroughput},
        {"--analyze", true, "<path> [--channel <n>] [--rttm <path>] [--pruned-rttm <path>] [--segments <path>]",
         "analyse one channel of a recording", "the file analysis self-check", runAnalyze},
        {"--dictate-file", true, "<path> [--print-text]", "dictate from an audio file", "the file dictation self-check", runDictateFile},
        {"--pill-check", false, "", "pose the dictation pill in its states and check where it shows",
         "the dictation pill self-check", [](const CommandLine&) { return SelfTest::pillCheck(); }},
        {"--selftest", false, "[--seconds <number>] [--keep] [--screen]", "record a short test recording",
         "the recording self-test", runSelfTest},
    };
    // A function-local static is built on the first call and lives until the process ends, so the
    // Mode pointers that modeFor returns stay valid.
    return table;
}

const Mode* modeFor(const CommandLine& line) {
    for (const Mode& mode : modes())
        if (mode.applies(line)) return &mode;
    return nullptr;
}

int runMode(const Mode& mode, const CommandLine& line) {
    // An empty std::function must be tested before the call, since invoking one throws
    // std::bad_function_call. Such a row still matches and is reported with status 2 rather than
    // starting the application.
    if (mode.run) return mode.run(line);
    std::fputs(fmt::format("quillbay: {} needs {}, which is not built yet\n", mode.option, mode.needs).c_str(), stderr);
    return 2;
}

std::string helpText() {
    std::string text = "usage: quillbay [MODE]\n\nWithout a mode, Quillbay starts in the tray (it needs an X session).\n\nmodes, "
                       "the first that applies runs:\n";
    for (const Mode& mode : modes()) {
        // Each mode takes two lines: the option with its usage, then the summary indented further.
        // A row with no usage adds no trailing blank, so "--version" stands alone on its line.
        std::string call(mode.option);
        if (!mode.usage.empty()) call += fmt::format(" {}", mode.usage);
        text += fmt::format("  {}\n      {}{}\n", call, mode.summary, mode.run ? "" : " (not built yet)");
    }
    return text;
}

}  // namespace quillbay::shell
