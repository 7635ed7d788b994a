/*
 * Chooses and runs a command-line mode from one ordered table of rows. modeFor walks the rows and
 * returns a pointer into the table, runMode calls that row's function or reports what it needs,
 * and helpText prints the same rows, so a row added to the table reaches all three. The table is a
 * function-local constant built on the first call of modes(), so the returned pointers stay valid
 * while the program runs.
 */
#include "quillbay/shell/modes.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace quillbay::shell {

namespace {

// The table holds this function's address while helpText reads the table; that is no endless loop,
// because building a row only stores the address.
int printHelp(const CommandLine&) {
    std::fputs(helpText().c_str(), stdout);
    return 0;
}

}  // namespace

bool Mode::applies(const CommandLine& line) const {
    // A mode that needs a value is skipped when valueAfter finds none, so the search goes on to
    // later rows and may end with no mode at all.
    return needsValue ? line.valueAfter(option).has_value() : line.has(option);
}

const std::vector<Mode>& modes() {
    // A harness that lands fills its row's run.
    static const std::vector<Mode> table = {
        {"--help", false, "", "show these modes and exit", "", printHelp},
        {"--decode-status", true, "<path>", "decode a status document and print it as JSON", "the library's status document", {}},
        {"--probe", false, "", "print permissions, audio devices and the diagnostics snapshot", "the diagnostics snapshot", {}},
        {"--perf", false, "", "run the performance harness", "the performance harness", {}},
        {"--film", false, "", "run the film harness", "the film harness", {}},
        {"--emit-ui-conformance", false, "", "run the conformance harness", "the conformance harness", {}},
        {"--render", false, "", "run the render harness", "the render harness", {}},
        {"--onboarding-walk", false, "", "run the onboarding walk-through", "the onboarding walk-through harness", {}},
        {"--contrast-audit", false, "", "run the onboarding contrast audit", "the onboarding contrast audit", {}},
        {"--library", false, "[--query <text>]", "time the library's status read and rows", "the library probe", {}},
        {"--library-check", false, "", "run the library self-check", "the library self-check", {}},
        {"--ai-check", false, "", "run the Ask-AI self-check", "the Ask-AI self-check", {}},
        {"--throughput", true, "<path> [--minutes <number>]", "time the live analysis of a recording",
         "the throughput self-check", {}},
        {"--analyze", true, "<path> [--channel <n>] [--rttm <path>] [--pruned-rttm <path>] [--segments <path>]",
         "analyse one channel of a recording", "the file analysis self-check", {}},
        {"--dictate-file", true, "<path> [--print-text]", "dictate from an audio file", "the file dictation self-check", {}},
        {"--pill-check", false, "", "run the dictation pill self-check", "the dictation pill self-check", {}},
        {"--selftest", false, "[--seconds <number>] [--keep] [--screen]", "record a short test recording",
         "the recording self-test", {}},
    };
    return table;
}

const Mode* modeFor(const CommandLine& line) {
    // Table order decides, not the order typed: with --perf and --probe both given, --probe runs
    // because its row comes first.
    for (const Mode& mode : modes())
        if (mode.applies(line)) return &mode;
    // Null means no row applied; test for it before runMode, which takes a reference.
    return nullptr;
}

int runMode(const Mode& mode, const CommandLine& line) {
    // A row with an empty run must not be called, so it ends in the message below and status 2,
    // distinct from the 0 that printHelp returns.
    if (mode.run) return mode.run(line);
    std::fputs(fmt::format("quillbay: {} needs {}, which is not built yet\n", mode.option, mode.needs).c_str(), stderr);
    return 2;
}

std::string helpText() {
    std::string text = "usage: quillbay [MODE]\n\nWithout a mode, Quillbay starts in the tray (it needs an X session).\n\nmodes, "
                       "the first that applies runs:\n";
    for (const Mode& mode : modes()) {
        std::string call(mode.option);
        if (!mode.usage.empty()) call += fmt::format(" {}", mode.usage);
        text += fmt::format("  {}\n      {}{}\n", call, mode.summary, mode.run ? "" : " (not built yet)");
    }
    return text;
}

}  // namespace quillbay::shell
