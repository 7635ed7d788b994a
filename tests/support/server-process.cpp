/*
 * Starts a child process with its own environment, log and descriptors, and turns its exit into a
 * plain status code. The constructor spawns the child and opens a pidfd for it, so waiting for the
 * exit is the same poll as waiting for bytes on a pipe. stop and exitStatusWithin both end in
 * reap, which collects the child and clears pid_ and exitWatch_; after that both return at once.
 * The free functions read bytes or whole lines from a descriptor under a deadline.
 */
#include "support/server-process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/support.hpp"

extern char** environ;

namespace testsupport {
namespace {

// The deadline is fixed once and the remaining time worked out again on each pass, so interrupting
// signals cannot lengthen the wait. A deadline already past is clamped to 0, which still polls
// once and finds data that is waiting.
bool readableWithin(int descriptor, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{descriptor, POLLIN, 0};
        int polled = ::poll(&ready, 1, int(std::max<long>(0, long(left.count()))));
        if (polled < 0 && errno == EINTR) continue;
        return polled > 0;
    }
}

}  // namespace

std::optional<std::string> readWithin(int descriptor, double seconds) {
    if (!readableWithin(descriptor, seconds)) return std::nullopt;
    char buffer[4096];
    ssize_t count = 0;
    do {
        count = ::read(descriptor, buffer, sizeof buffer);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return std::nullopt;
    return std::string(buffer, std::size_t(count));
}

// Looks in pending before reading, so lines that arrived together are handed out one per call:
// with "a\nb" pending it returns "a" and leaves "b". The time limit starts afresh for each read,
// and an unfinished line stays in pending when none is returned.
std::optional<std::string> readLineWithin(int descriptor, std::string& pending, double seconds) {
    for (;;) {
        if (auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        auto part = readWithin(descriptor, seconds);
        if (!part) return std::nullopt;
        pending += *part;
    }
}

ServerProcess::ServerProcess(const Options& options) : log_(options.log) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Applied after the inherited variables, so an entry here replaces one of the same name.
    for (auto& [name, value] : options.environment) variables[name] = value;
    std::vector<std::string> environment;
    for (auto& [name, value] : variables) environment.push_back(name + "=" + value);
    std::vector<char*> environmentPointers;
    // Pointers are taken only once environment is complete, since a growing vector would move its
    // strings and leave them dangling.
    for (auto& entry : environment) environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);
    std::vector<std::string> argv = options.argv;
    std::vector<char*> argvPointers;
    for (auto& argument : argv) argvPointers.push_back(argument.data());
    argvPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Runs after the standard descriptors are set up, so an entry for 0, 1 or 2 would replace
    // them.
    for (auto& [child, ours] : options.descriptors) posix_spawn_file_actions_adddup2(&actions, ours, child);
    int spawned = posix_spawnp(&pid_, argvPointers[0], &actions, nullptr, argvPointers.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("could not start " + argv.front());
    exitWatch_ = int(::syscall(SYS_pidfd_open, pid_, 0));
}

ServerProcess::~ServerProcess() { stop(); }

int ServerProcess::stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    // Without a pidfd there is nothing to wait on, so the kill follows at once. The child is not
    // reaped until the next line, so its pid cannot have passed to another process.
    if (exitWatch_ < 0 || !readableWithin(exitWatch_, 10)) ::kill(pid_, SIGKILL);
    return reap();
}

std::optional<int> ServerProcess::exitStatusWithin(double seconds) {
    if (pid_ <= 0) return std::nullopt;
    if (exitWatch_ < 0 || !readableWithin(exitWatch_, seconds)) return std::nullopt;
    return reap();
}

// Blocks until the child is gone, so callers first see it exit or kill it. An end by SIGTERM (15)
// gives 143.
int ServerProcess::reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (exitWatch_ >= 0) ::close(exitWatch_);
    exitWatch_ = -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ServerProcess::log() const {
    std::error_code ignored;
    return std::filesystem::exists(log_, ignored) ? readFile(log_) : std::string();
}

}  // namespace testsupport
