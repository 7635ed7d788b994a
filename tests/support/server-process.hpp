#pragma once
// A server a test starts as a child process and stops again: started directly with
// extra environment variables, its output and errors going to a log file, and waited
// for by events (a readiness message, its exit) with deadlines, never by sleeping.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class ServerProcess {
public:
    struct Options {
        std::vector<std::string> argv;  // argv[0] is searched on PATH
        std::map<std::string, std::string> environment;  // set or replaced in the child
        std::filesystem::path log;  // standard output and error
        std::map<int, int> descriptors;  // child descriptor number -> this process's descriptor
    };

    explicit ServerProcess(const Options& options);
    // Stops the server.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Sends signal and waits up to 10 s for the exit, then kills. Returns the exit status
    // (128 + the signal for a signal's end); later calls do nothing and return -1.
    int stop(int signal = 15);
    // The exit status once the process ends by itself within seconds; none while it runs.
    std::optional<int> exitStatusWithin(double seconds);
    // The log so far, for failure messages.
    std::string log() const;

private:
    int reap();

    pid_t pid_ = -1;
    int exitWatch_ = -1;  // a pidfd: readable once the child has exited
    std::filesystem::path log_;
};

// The next bytes on descriptor, waiting at most seconds for them; none at the deadline or
// the end of input.
std::optional<std::string> readWithin(int descriptor, double seconds);
// The next line on descriptor, without its line feed, with what was read past it kept in
// pending for the next call; none when no line ends in time for each read.
std::optional<std::string> readLineWithin(int descriptor, std::string& pending, double seconds);

}  // namespace testsupport
