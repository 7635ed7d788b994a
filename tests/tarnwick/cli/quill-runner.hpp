#pragma once
// Running the command line in tests: in process through a CommandIO that records what was
// printed, or as the built quill executable, on pipes or on a pseudo-terminal.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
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
// Runs it with HOME and QUILL_HOME (unset when none) replaced, standard input from input,
// under the commands of wrapper when given ({"timeout", "30"}, say).
QuillResult runQuill(const std::vector<std::string>& arguments, const std::filesystem::path& home,
                     const std::optional<std::filesystem::path>& quillHome, const std::string& input = "",
                     const std::vector<std::string>& wrapper = {});
// The same on a pseudo-terminal: waits for the question, then types answer (none: ends
// the input instead).
QuillResult runQuillOnTerminal(const std::vector<std::string>& arguments, const std::filesystem::path& home,
                               const std::filesystem::path& quillHome, const std::string& question,
                               const std::optional<std::string>& answer);

}  // namespace tarnwick::testing
