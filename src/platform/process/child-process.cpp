/*
 * Runs programs through one spawn helper that wires up the three standard streams, and one wait
 * helper that reaps the child and turns its end into a number. The collecting runs put a pipe
 * between the two: start the child, close the parent's writing end, read until the end, then wait.
 * A detached start leaves the wait to a background thread instead. A program that cannot be
 * started is reported as an empty result, an error text or an exception, depending on the
 * function.
 */
#include "platform/process/child-process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

// Starts program with standard input on the null device, standard error on errorTarget and
// standard output on outputTarget (each the null device when negative), in a session of its
// own when asked (and then searched on PATH). Returns the child, or the spawn's error.
int spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments, int errorTarget, pid_t& pid,
          bool ownSession = false, int outputTarget = -1) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // Pointers are taken only once argv is complete, since growing the vector could move the
    // strings they point into.
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputTarget < 0) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        // The duplicate does not carry close-on-exec, so the child keeps its standard output while
        // the pipe's original descriptors close when the program starts.
        posix_spawn_file_actions_adddup2(&actions, outputTarget, STDOUT_FILENO);
    }
    if (errorTarget < 0) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, errorTarget, STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    int spawned = ownSession ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ)
                             : posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

std::optional<int> waitForExit(pid_t pid) {
    int status = 0;
    // A signal handled by this process can interrupt the wait; the child is still unreaped then,
    // so the wait starts again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // An exit with 3 gives 3; a child killed by signal 9 gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    // The type is tested too because a folder can also pass the X_OK check, where it means
    // searchable.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                         std::function<void(int status)> exited) {
    pid_t pid = 0;
    // The spawn functions return the error number itself, so it is read from the result and not
    // from errno.
    if (const int error = spawn(program, arguments, STDERR_FILENO, pid, true); error != 0) return std::string(std::strerror(error));
    // The callback is moved into the thread and runs there, so what it touches must outlive this
    // call and allow use from another thread. It hears -1 when the wait itself fails.
    std::thread([pid, exited = std::move(exited)] {
        const std::optional<int> status = waitForExit(pid);
        if (exited) exited(status.value_or(-1));
    }).detach();
    return std::nullopt;
}

std::optional<int> runSilently(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    pid_t pid = 0;
    if (spawn(program, arguments, -1, pid) != 0) return std::nullopt;
    return waitForExit(pid);
}

namespace {

std::string readToEnd(int descriptor) {
    std::string text;
    char block[4096];
    for (;;) {
        ssize_t count = ::read(descriptor, block, sizeof block);
        if (count > 0) {
            text.append(block, std::size_t(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    return text;
}

}  // namespace

CollectedRun runCollectingStandardError(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    pid_t pid = 0;
    int spawned = spawn(program, arguments, pipe[1], pid);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        throw std::system_error(spawned, std::generic_category(), program.string());
    }
    CollectedRun run;
    // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
    // would never exit. The end is reached only because the parent's own writing end is already
    // closed.
    run.standardError = readToEnd(pipe[0]);
    ::close(pipe[0]);
    run.status = waitForExit(pid).value_or(-1);
    return run;
}

std::optional<CollectedOutput> runCollectingStandardOutput(const std::filesystem::path& program,
                                                           const std::vector<std::string>& arguments) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = 0;
    int spawned = spawn(program, arguments, -1, pid, false, pipe[1]);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        return std::nullopt;
    }
    CollectedOutput run;
    run.standardOutput = readToEnd(pipe[0]);
    ::close(pipe[0]);
    // -1 stands for a failed wait and cannot be mistaken for an exit status or 128 plus a signal.
    run.status = waitForExit(pid).value_or(-1);
    return run;
}

}  // namespace platform
