// The quill executable: the process's arguments, environment, home folder and terminal,
// handed to the core library's command line.

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/folders/folders.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/process/environment.hpp"
#include "tarnwick/cli/quill-command.hpp"
#include "tarnwick/status/status.hpp"
#include "tarnwick/voice-memos/voice-memos.hpp"
#include "version/build-version.hpp"

namespace {

// The question goes to standard error, so that standard output stays machine-readable
// (delete --json asks too).
std::optional<std::string> ask(const std::string& question) {
    std::cout.flush();
    std::cerr << question << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    platform::registerMilProgramBackend();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::cout << version::versionLine("quill") << '\n';
        return 0;
    }
    // Each line goes out as it is printed: a long or killed ingest leaves the record of what
    // it filed so far, also in a pipe or a file.
    tarnwick::CommandIO io{
        [](const std::string& text) { std::cout << text << '\n' << std::flush; },
        [](const std::string& text) {
            std::cout.flush();
            std::cerr << text << '\n';
        },
        ::isatty(STDIN_FILENO) == 1,
        ask,
    };
    auto home = platform::FolderEnvironment::live().home();
    int status = tarnwick::QuillCommand::run(arguments, io, platform::processEnvironment(), home,
                                             tarnwick::voiceMemosContainers(home),
                                             tarnwick::Status::runningExecutable({argv, argv + argc}));
    std::cout.flush();
    return status;
}
