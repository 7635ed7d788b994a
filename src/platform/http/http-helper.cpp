#include "platform/http/http-helper.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/host/program-files.hpp"
#include "platform/http/http-error.hpp"
#include "platform/http/http-wire.hpp"
#include "version/build-version.hpp"

extern char** environ;

namespace platform {
namespace {

// The helper's end of its control socket.
constexpr int helperControlDescriptor = 3;
// Seconds without a transfer after which the helper ends, and its memory is the system's again.
constexpr const char* helperIdleSeconds = "30";

HttpError unstartable(const std::string& url, const std::string& path, const std::string& why) {
    return HttpError(HttpErrorKind::other, url, fmt::format("the HTTP helper {} could not be started: {}", path, why));
}

// What libcurl and the libraries under it read from the environment: the dynamic linker's
// path, OpenSSL's certificates and settings, Kerberos, the home folder and the locale (IDN
// hosts). Proxy variables come with each request. Nothing else, so that a secret the program
// holds in its environment (a hub token) is not in the helper's.
bool passedToHelper(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (std::string_view exact : {"HOME", "LANG", "LANGUAGE", "LD_LIBRARY_PATH", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_SSL_BACKEND"}) {
        if (name == exact) return true;
    }
    for (std::string_view prefix : {"LC_", "OPENSSL_", "KRB5"}) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

// Waits for the helper's end, so that no ended helper stays behind as a zombie.
void reapWhenEnded(pid_t pid, std::vector<pid_t>& unreaped) {
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        unreaped.push_back(pid);  // reaped without waiting at a later start
    }
}

}  // namespace

std::filesystem::path httpHelperPath(const std::filesystem::path& executableLink) {
    return programLibraryFile("quillbay-http", executableLink);
}

HttpHelper::HttpHelper(std::filesystem::path executable) : executable_(std::move(executable)) {}

HttpHelper& HttpHelper::shared() {
    static HttpHelper* helper = new HttpHelper;  // never destroyed: transfers may run while the program exits
    return *helper;
}

void HttpHelper::start(const std::string& url) {
    std::erase_if(unreaped_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    std::string path;
    try {
        path = executable_.empty() ? httpHelperPath().string() : executable_.string();
    } catch (const std::runtime_error& error) {
        throw unstartable(url, "quillbay-http", error.what());
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw unstartable(url, path, std::strerror(errno));
    // dup2 onto the same number would leave the descriptor closed by the exec.
    if (ends[1] == helperControlDescriptor) {
        const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, helperControlDescriptor + 1);
        ::close(ends[1]);
        ends[1] = moved;
    }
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
    std::vector<char*> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (passedToHelper(*entry)) environment.push_back(*entry);
    }
    environment.push_back(nullptr);
    pid_t pid = 0;
    const int failed = ends[1] < 0 ? errno
                                   : posix_spawn(&pid, path.c_str(), &actions, &attributes, const_cast<char* const*>(arguments), environment.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (ends[1] >= 0) ::close(ends[1]);
    if (failed != 0) {
        ::close(ends[0]);
        throw unstartable(url, path, std::strerror(failed));
    }
    reapWhenEnded(pid, unreaped_);
    // Its first word is its build; the frames of another build may be laid out otherwise.
    const auto stamp = httpwire::readFrame(ends[0]);
    const std::string expected = version::buildStamp();
    if (!stamp || stamp->type != httpwire::FrameType::accepted || stamp->payload != expected) {
        ::close(ends[0]);
        if (!stamp) throw unstartable(url, path, "it ended before it named its build");
        throw HttpError(HttpErrorKind::other, url,
                        fmt::format("the HTTP helper {} is of build \"{}\", the program of build \"{}\": Quillbay was updated while it ran; "
                                    "quit and start it again",
                                    path, stamp->payload, expected));
    }
    control_ = ends[0];
    ++generation_;
}

void HttpHelper::retire() {
    ::close(control_);
    control_ = -1;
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
        const bool sent = httpwire::sendDescriptor(control_, ends[1]);
        ::close(ends[1]);
        if (sent) return {ends[0], generation_};
        ::close(ends[0]);
        retire();
    }
    throw HttpError(HttpErrorKind::other, url, "the HTTP helper could not be started: it closed its socket at once");
}

void HttpHelper::lost(std::uint64_t generation) {
    std::lock_guard guard(lock_);
    if (generation == generation_ && control_ >= 0) retire();
}

}  // namespace platform
