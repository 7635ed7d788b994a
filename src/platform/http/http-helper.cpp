#include "platform/http/http-helper.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/http/http-error.hpp"

extern char** environ;

namespace platform {
namespace {

// The helper's end of its control socket.
constexpr int helperControlDescriptor = 3;
// Seconds without a transfer after which the helper ends, and its memory is the system's again.
constexpr const char* helperIdleSeconds = "30";

bool sendDescriptor(int control, int fd) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    while (true) {
        const ssize_t sent = ::sendmsg(control, &message, MSG_NOSIGNAL);
        if (sent == 1) return true;
        if (sent < 0 && errno == EINTR) continue;
        return false;
    }
}

HttpError unstartable(const std::string& url, const std::string& why) {
    return HttpError(HttpErrorKind::other, url, fmt::format("the HTTP helper {} could not be started: {}", httpHelperPath().string(), why));
}

}  // namespace

std::filesystem::path httpHelperPath() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return executable.parent_path().parent_path() / "lib" / "quillbay" / "quillbay-http";
}

HttpHelper& HttpHelper::shared() {
    static HttpHelper* helper = new HttpHelper;  // never destroyed: transfers may run while the program exits
    return *helper;
}

void HttpHelper::start(const std::string& url) {
    std::erase_if(retired_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw unstartable(url, std::strerror(errno));
    // dup2 onto the same number would leave the descriptor closed by the exec.
    if (ends[1] == helperControlDescriptor) {
        const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, helperControlDescriptor + 1);
        ::close(ends[1]);
        ends[1] = moved;
    }
    const std::string path = httpHelperPath().string();
    const std::string parent = std::to_string(::getpid());
    const char* arguments[] = {path.c_str(), "--parent", parent.c_str(), "--idle-seconds", helperIdleSeconds, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], helperControlDescriptor);
    // It reads and writes nothing there: a pipe the program's output goes to ends with the program.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Whatever this thread blocks or handles, the helper starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int failed = ends[1] < 0 ? errno
                                   : posix_spawn(&pid, path.c_str(), &actions, &attributes, const_cast<char* const*>(arguments), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (ends[1] >= 0) ::close(ends[1]);
    if (failed != 0) {
        ::close(ends[0]);
        throw unstartable(url, std::strerror(failed));
    }
    control_ = ends[0];
    pid_ = pid;
    ++generation_;
}

void HttpHelper::retire() {
    ::close(control_);
    control_ = -1;
    retired_.push_back(pid_);
}

HelperChannel HttpHelper::open(const std::string& url) {
    std::lock_guard guard(lock_);
    // A helper that ended while idle refuses the socket: one more start serves the transfer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (control_ < 0) start(url);
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            throw HttpError(HttpErrorKind::other, url, fmt::format("no socket for the HTTP helper: {}", std::strerror(errno)));
        }
        const bool sent = sendDescriptor(control_, ends[1]);
        ::close(ends[1]);
        if (sent) return {ends[0], generation_};
        ::close(ends[0]);
        retire();
    }
    throw unstartable(url, "it closed its socket at once");
}

void HttpHelper::lost(std::uint64_t generation) {
    std::lock_guard guard(lock_);
    if (generation == generation_ && control_ >= 0) retire();
}

}  // namespace platform
