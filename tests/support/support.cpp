/*
 * Gives tests their surroundings: temporary folders, child commands with captured output, a
 * refused port, configured paths, whole-file access and facts read from /proc. runCommand does the
 * most work, feeding input and draining two outputs in one poll loop so that no pipe can stall the
 * others. The /proc helpers see a single moment, and threads, mappings or processes may change
 * right after. Most failures are thrown as std::runtime_error, while a command's own failure is
 * returned in its status.
 */
#include "support/support.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

TemporaryFolder::TemporaryFolder() {
    std::random_device random;
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("quillbay-test-" + std::to_string(random()));
        // Returns false when the folder already exists, so another test's folder is never adopted
        // and a new number is tried.
        if (std::filesystem::create_directory(candidate)) {
            // Resolves symbolic links in the temporary path, so it compares equal to paths that
            // programs report in resolved form.
            path_ = std::filesystem::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("could not create a temporary folder");
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable before removal.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Links are skipped because changing permissions follows them and would alter a folder
        // outside this one. The change comes before the iterator advances, which is when it enters
        // the folder and needs the rights.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

// Returns once both outputs have ended and the child is collected; there is no time limit. A
// descendant that keeps an output open keeps this waiting too.
CommandResult runCommand(const std::vector<std::string>& argv, std::string_view input) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The originals are closed after the copies are made. A child still holding in[1] would never
    // see the end of its own input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends, since an output pipe reports its end only when every
    // writer has closed it.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("could not start " + argv.front());
    }

    CommandResult result;
    // A child may exit without reading its input; the write below then fails with an error and
    // does not end the test process. The setting stays in force after the call.
    signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    if (input.empty()) {
        // With no input the child sees end of input at once. The -1 makes poll pass over this
        // entry.
        close(in[1]);
        in[1] = -1;
    } else {
        // Partial writes, so a child that answers before reading all its input cannot
        // leave both ends blocked on full pipes.
        fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    }
    std::array<pollfd, 3> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}}};
    // Counts the pipes still in use: 3 with input, 2 without. Each close below sets its entry to
    // -1 and lowers the count, and the loop ends at 0.
    int open = 2 + (in[1] >= 0);
    char buffer[65536];
    while (open > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with bytes still in the pipe, so it leads to a read as well;
            // the pipe is closed only when read gives 0 or an error.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? result.output : result.error).append(buffer, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            bool retry = n < 0 && (errno == EAGAIN || errno == EINTR);
            // Closing after the last byte tells the child its input is complete. A lasting write
            // error, such as the child having closed its input, also stops the feeding but leaves
            // the outputs to be read.
            if ((n <= 0 && !retry) || written == input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit with 3 gives 3, an end by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Binding to port 0 lets the system pick a free port, and getsockname reads it back. Nothing ever
// listened on it, so a connection is refused, as long as no other program takes the port after the
// close.
int closedLoopbackPort() {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(socket);
    if (!bound) throw std::runtime_error("no loopback port could be bound");
    return ntohs(address.sin_port);
}

// The environment variable comes first, then the path set at build time, then the system's usual
// one. A variable that is set but empty counts as unset.
std::string systemPython() {
    const char* configured = std::getenv("QUILLBAY_PYTHON");
    if (configured != nullptr && *configured != '\0') return configured;
    std::string built = QUILLBAY_DEFAULT_PYTHON;
    return built.empty() ? "/usr/bin/python3" : built;
}

std::filesystem::path sourceDirectory() {
    const char* configured = std::getenv("QUILLBAY_SOURCE_DIR");
    return configured != nullptr && *configured != '\0' ? configured : QUILLBAY_DEFAULT_SOURCE_DIR;
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("could not write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("could not read " + path.string());
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::ptrdiff_t threadsOfThisProcess() {
    // The kernel keeps one entry per thread in this folder, so a process with only its main thread
    // gives 1.
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

bool mapsSharedObject(std::string_view name, const std::string& pid) {
    std::istringstream maps(readFile("/proc/" + pid + "/maps"));
    std::string line;
    // address perms offset device inode path: only file maps have a path, which starts with '/'.
    while (std::getline(maps, line)) {
        const auto path = line.find(" /");
        if (path == std::string::npos) continue;
        const std::string file = std::filesystem::path(line.substr(path + 1)).filename().string();
        // The name must be the whole file name or end at a dot: "libfoo" matches "libfoo.so.1" but
        // not "libfoobar.so".
        if (file.rfind(name, 0) == 0 && (file.size() == name.size() || file[name.size()] == '.')) return true;
    }
    return false;
}

// Finds direct children only, not their descendants. An empty name accepts every command.
std::vector<pid_t> childProcesses(pid_t parent, std::string_view name) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the listing and this read; the line then stays empty and the
        // entry is skipped.
        const std::size_t open = std::getline(stat, line) ? line.find('(') : std::string::npos;
        // The last bracket closes the name, whatever the name holds: "42 (a) b) S 7" gives the
        // command "a) b", state S and parent 7.
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        // pid (comm) state ppid ...: the command name may hold spaces and brackets.
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        const std::string_view command = std::string_view(line).substr(open + 1, close - open - 1);
        // Zombies have ended and merely await collection, so they are left out. Linux cuts a
        // program's command name to 15 characters, so a longer name finds nothing.
        if (ppid == parent && state != 'Z' && (name.empty() || command == name)) found.push_back(std::stoi(pid));
    }
    return found;
}

}  // namespace testsupport
