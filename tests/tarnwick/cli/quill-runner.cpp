/*
 * Runs the quill executable for the tests in three ways: to its end with its output collected, on
 * a pseudo-terminal where a question can be answered, and in the background while a test watches
 * its output. All three build their command in withEnvironment(), so quill sees the same
 * controlled home, store and time zone each time. RunningQuill gathers output only when pump() is
 * called, which outHolds(), errHolds() and finish() do; finish() also collects the exit status.
 * RecordedIO instead serves code called inside the test program, recording its output and
 * questions and handing out prepared answers.
 */
#include "quill-runner.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support/support.hpp"

extern char** environ;

namespace tarnwick::testing {
namespace {

// Goes through the `env` program, so the test program's own environment stays untouched.
std::vector<std::string> withEnvironment(const std::vector<std::string>& arguments, const std::filesystem::path& home,
                                         const std::optional<std::filesystem::path>& quillHome,
                                         const std::optional<std::filesystem::path>& executable = std::nullopt) {
    // An inherited QUILL_HOME is removed first. Without a quillHome, quill therefore runs with
    // none set and not with the one of whoever started the tests. UTC makes printed times the same
    // on every machine.
    std::vector<std::string> command{"env", "-u", "QUILL_HOME", "HOME=" + home.string(), "TZ=UTC"};
    if (quillHome) command.push_back("QUILL_HOME=" + quillHome->string());
    command.push_back(executable.value_or(quillExecutable()).string());
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// A death by signal becomes 128 plus its number, as in a shell, so SIGKILL gives 137 and cannot be
// taken for an ordinary small exit status.
int statusOf(int waited) { return WIFEXITED(waited) ? WEXITSTATUS(waited) : 128 + WTERMSIG(waited); }

}  // namespace

// The functions hold a pointer to this object, so it must outlive the CommandIO and stay where it
// is.
CommandIO RecordedIO::io() {
    return CommandIO{
        [this](const std::string& text) { out += text + "\n"; },
        [this](const std::string& text) { err += text + "\n"; },
        isTTY,
        [this](const std::string& question) -> std::optional<std::string> {
            // Recorded before the answer is looked up, so the count includes this question. With
            // one answer prepared, the second question makes the count 2 and gets no answer.
            questions.push_back(question);
            if (answers.size() < questions.size()) return std::nullopt;
            return answers[questions.size() - 1];
        },
    };
}

std::filesystem::path quillExecutable() {
    // The build puts every executable in one folder, this test program included.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quill";
}

QuillResult runQuill(const std::vector<std::string>& arguments, const std::filesystem::path& home,
                     const std::optional<std::filesystem::path>& quillHome, const std::string& input,
                     const std::vector<std::string>& wrapper, const std::optional<std::filesystem::path>& executable) {
    // The wrapper's words come first and run the rest as their command, so the status that comes
    // back is the wrapper's: 124, for example, when `timeout` ran out.
    auto command = wrapper;
    for (auto& part : withEnvironment(arguments, home, quillHome, executable)) command.push_back(std::move(part));
    auto result = testsupport::runCommand(command, input);
    return {result.status, result.output, result.error};
}

QuillResult runQuillOnTerminal(const std::vector<std::string>& arguments, const std::filesystem::path& home,
                               const std::filesystem::path& quillHome, const std::string& question,
                               const std::optional<std::string>& answer) {
    auto command = withEnvironment(arguments, home, quillHome);
    // These pointers lead into the strings of `command`, which must not change before the program
    // is started.
    std::vector<char*> argv;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int terminal = -1;
    termios settings{};
    cfmakeraw(&settings);
    settings.c_lflag |= ICANON | ECHO;  // a line discipline as a person's terminal has it
    settings.c_oflag |= OPOST | ONLCR;
    // Ctrl-D, the character typed below when there is no answer; the cleared settings would
    // otherwise define no end of input.
    settings.c_cc[VEOF] = 4;
    pid_t pid = forkpty(&terminal, nullptr, &settings, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        execvp(argv[0], argv.data());
        // Leaves without flushing or running exit handlers, which the fork copied from the test
        // program. 127 is the shell's status for a command not found.
        _exit(127);
    }

    QuillResult result;
    bool answered = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{terminal, POLLIN, 0};
        // Wakes at least every 100 milliseconds, so that the deadline is checked even when quill
        // prints nothing.
        if (::poll(&wait, 1, 100) < 0 && errno != EINTR) break;
        // A hang-up can come before the child's last output has reached this side (a loaded
        // machine delays the kernel's hand-over): read() hands that over first, then fails.
        if (wait.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t count = ::read(terminal, buffer, sizeof buffer);
            if (count <= 0) break;  // EIO once the child has closed its side and all is read
            result.out.append(buffer, static_cast<std::size_t>(count));
        }
        // Searches all the output so far, because the question may arrive in pieces. The flag
        // keeps the answer from being typed again on later rounds.
        if (!answered && result.out.find(question) != std::string::npos) {
            // The terminal hands over a line when it is complete, hence the line feed. A lone
            // Ctrl-D at the start of a line reads as end of input.
            std::string typed = answer ? *answer + "\n" : std::string(1, '\x04');
            if (::write(terminal, typed.data(), typed.size()) < 0) break;
            answered = true;
        }
    }
    ::close(terminal);
    // The terminal turns each line feed into a carriage return and a line feed.
    for (auto at = result.out.find("\r\n"); at != std::string::npos; at = result.out.find("\r\n", at)) {
        result.out.erase(at, 1);
    }
    // Closing the terminal above sent a hang-up signal to a quill still running at the deadline.
    // Unless it handles that signal it dies of it, and this wait ends with status 129.
    int waited = 0;
    ::waitpid(pid, &waited, 0);
    result.status = statusOf(waited);
    return result;
}

RunningQuill::RunningQuill(const std::vector<std::string>& arguments, const std::filesystem::path& home,
                           const std::optional<std::filesystem::path>& quillHome) {
    auto command = withEnvironment(arguments, home, quillHome);
    std::vector<char*> argv;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Close-on-exec, so that a quill started next does not hold this one's pipes open.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nobody can type to a quill in the background, so reading its input meets the end at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates do not inherit close-on-exec: quill keeps 1 and 2 while the original pipe
    // ends close as it starts.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // Just the read ends are kept. Had the write ends stayed open here, reading would not meet the
    // end when quill exits.
    out_ = out[0];
    err_ = err[0];
    // This catches a failure to start `env`. A missing quill is found later by `env` itself and
    // shows as its exit status.
    if (spawned != 0) throw std::runtime_error("could not start quill");
}

RunningQuill::~RunningQuill() {
    // finish() sets the process id to -1, so a quill already collected is not killed or waited for
    // again.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        finish();
    }
}

// Does one round of waiting and reading. True means that it is worth calling again, even if the
// time passed without output; false means that both channels are closed or that polling failed.
bool RunningQuill::pump(int timeoutMilliseconds) {
    // poll() skips negative descriptors, so a channel closed earlier can stay in the array as -1.
    pollfd channels[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    if (::poll(channels, 2, timeoutMilliseconds) < 0) return errno == EINTR;
    char buffer[4096];
    for (int index = 0; index < 2; ++index) {
        if (channels[index].fd < 0 || !(channels[index].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t count = ::read(channels[index].fd, buffer, sizeof buffer);
        int& descriptor = index == 0 ? out_ : err_;
        // Nothing read means the end of the channel or an error. Either way it is closed and
        // marked -1, which lets pump() report the end once both are.
        if (count > 0) {
            (index == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(count));
        } else {
            ::close(descriptor);
            descriptor = -1;
        }
    }
    return true;
}

// `channel` refers to the text that pump() extends, so the search sees new output each round. Both
// channels are read whichever is searched, or quill could block on a full pipe nobody empties.
bool RunningQuill::holds(const std::string& text, const std::string& channel, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (channel.find(text) == std::string::npos) {
        // Cut down to whole milliseconds, so less than one left counts as time up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return false;
    }
    return true;
}

bool RunningQuill::outHolds(const std::string& text, double seconds) { return holds(text, result_.out, seconds); }
bool RunningQuill::errHolds(const std::string& text, double seconds) { return holds(text, result_.err, seconds); }

bool RunningQuill::exited() const {
    siginfo_t info{};
    // WNOWAIT leaves the exit status for finish() to collect. With WNOHANG the call also succeeds
    // while quill still runs, and then the cleared si_pid stays 0 and does not match.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

QuillResult RunningQuill::finish() {
    // Read to the end before waiting for the process: a quill with more output than a pipe holds
    // could not exit until someone read it.
    while (pump(-1)) {
    }
    int waited = 0;
    while (::waitpid(pid_, &waited, 0) < 0 && errno == EINTR) {
    }
    // The system may give the number to another process from now on, and the destructor must not
    // kill that one.
    pid_ = -1;
    result_.status = statusOf(waited);
    return result_;
}

}  // namespace tarnwick::testing
