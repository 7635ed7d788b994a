#pragma once
// Running the command line in tests: in process through a CommandIO that records what was
// printed, or as the built quill executable, on pipes or on a pseudo-terminal.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tarnwick/cli/quill-command.hpp"

namespace tarnwick::testing {

// A CommandIO whose channels append to texts (a line break after each call) and whose
// prompt answers from a script (none once it runs out, as at end of input).
struct RecordedIO {
    std::string out;
    std::string err;
    std::vector<std::string> questions;
    std::vector<std::optional<std::string>> answers;
    bool isTTY = false;

    CommandIO io();
};

struct QuillResult {
    int status = -1;
    std::string out;
    std::string err;  // on a terminal, everything the terminal showed is in out
};

// The built executable, beside this test program.
std::filesystem::path quillExecutable();
// Runs it (or the copy at executable) with HOME and QUILL_HOME (unset when none) replaced,
// standard input from input, under the commands of wrapper when given ({"timeout", "30"}, say).
QuillResult runQuill(const std::vector<std::string>& arguments, const std::filesystem::path& home,
                     const std::optional<std::filesystem::path>& quillHome, const std::string& input = "",
                     const std::vector<std::string>& wrapper = {},
                     const std::optional<std::filesystem::path>& executable = std::nullopt);
// The executable started on pipes, for tests that watch what it prints while it runs.
class RunningQuill {
public:
    // Started as runQuill starts it, with empty standard input.
    RunningQuill(const std::vector<std::string>& arguments, const std::filesystem::path& home,
                 const std::optional<std::filesystem::path>& quillHome);
    ~RunningQuill();
    RunningQuill(const RunningQuill&) = delete;
    RunningQuill& operator=(const RunningQuill&) = delete;

    // Reads until what arrived on standard output (or error) holds text; false when it has
    // not at the deadline or the end of output.
    bool outHolds(const std::string& text, double seconds);
    bool errHolds(const std::string& text, double seconds);
    // Whether the process has ended.
    bool exited() const;
    // Reads both channels to their end and waits for the exit.
    QuillResult finish();

private:
    bool holds(const std::string& text, const std::string& channel, double seconds);
    bool pump(int timeoutMilliseconds);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    QuillResult result_;
};

// The same on a pseudo-terminal: waits for the question, then types answer (none: ends
// the input instead).
QuillResult runQuillOnTerminal(const std::vector<std::string>& arguments, const std::filesystem::path& home,
                               const std::filesystem::path& quillHome, const std::string& question,
                               const std::optional<std::string>& answer);

}  // namespace tarnwick::testing
