#pragma once
// A helper program a test talks to by lines: commands on its standard input, answers on
// its standard output, its standard error in a log for failure messages.

#include <memory>
#include <string>

#include "support/server-process.hpp"

namespace testsupport {

class LineProcess {
public:
    // options.argv, environment and log as for a server; its standard input and output
    // are ours to use.
    explicit LineProcess(ServerProcess::Options options);
    // Ends its input, then stops it.
    ~LineProcess();
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    // The next line it writes, without the line feed; throws when none comes in time.
    std::string readLine(double seconds = 30);
    void writeLine(const std::string& line);
    std::string ask(const std::string& line, double seconds = 30) {
        writeLine(line);
        return readLine(seconds);
    }
    std::string log() const { return process_->log(); }
    pid_t pid() const { return process_->pid(); }

private:
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::unique_ptr<ServerProcess> process_;
};

}  // namespace testsupport
