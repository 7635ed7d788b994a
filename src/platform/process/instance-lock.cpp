#include "platform/process/instance-lock.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/files/files.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

fs::path lockFile(const fs::path& folder) { return folder / "instance.lock"; }
fs::path socketFile(const fs::path& folder) { return folder / "instance.socket"; }

// A folder of this user's alone: made when missing, refused when it is a link or someone
// else's.
void ensurePrivateFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) fail("cannot make the instance folder", folder, errno);
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid())
        fail("the instance folder is not this user's own", folder, EPERM);
    if ((status.st_mode & 0077) != 0) ::chmod(folder.c_str(), 0700);
}

std::optional<sockaddr_un> addressOf(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

}  // namespace

struct InstanceLock::Listener {
    int socket = -1;
    int wake[2] = {-1, -1};
    std::jthread thread;

    ~Listener() {
        if (wake[1] >= 0) {
            const char byte = 0;
            [[maybe_unused]] const ssize_t ignored = ::write(wake[1], &byte, 1);
        }
        if (thread.joinable()) thread.join();
        for (int descriptor : {socket, wake[0], wake[1]})
            if (descriptor >= 0) ::close(descriptor);
    }
};

fs::path InstanceLock::runtimeFolder(const std::string& name, const FolderEnvironment& environment) {
    // A runtime folder that is missing, shared or another user's would let others reach the
    // lock and the socket: the cache folder, which is ours, takes its place.
    if (const auto runtime = environment.variable("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
        struct stat status {};
        if (::stat(runtime->c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid() &&
            (status.st_mode & 0777) == 0700)
            return fs::path(*runtime) / name;
    }
    return cachesFolder(environment) / name;
}

std::unique_ptr<InstanceLock> InstanceLock::tryAcquire(const fs::path& folder) {
    ensurePrivateFolder(folder);
    const fs::path file = lockFile(folder);
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) fail("cannot open the instance lock", file, errno);
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(descriptor);
        if (error == EWOULDBLOCK) return nullptr;
        fail("cannot take the instance lock", file, error);
    }
    // Written over what a copy before left, the rest cut off only where there is a rest: the
    // file never reads empty to another copy, and one of the same length is not cut and
    // filled again (on a disk the cut freed its block, a wait on the way to the tray item).
    const std::string pid = std::to_string(::getpid()) + "\n";
    const auto length = static_cast<off_t>(pid.size());
    struct stat status {};
    if (::pwrite(descriptor, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) || ::fstat(descriptor, &status) != 0 ||
        (status.st_size > length && ::ftruncate(descriptor, length) != 0)) {
        const int error = errno;
        ::close(descriptor);
        fail("cannot write the instance lock", file, error);
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(folder, descriptor));
}

std::optional<pid_t> InstanceLock::holder(const fs::path& folder) {
    const std::optional<std::string> text = readWholeFile(lockFile(folder));
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(text->c_str(), &end, 10);
    if (pid <= 0 || (end && *end != '\n' && *end != '\0')) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool InstanceLock::requestActivation(const fs::path& folder) {
    const auto address = addressOf(socketFile(folder));
    if (!address) return false;
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    bool sent = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0 &&
                ::send(descriptor, "activate\n", 9, MSG_NOSIGNAL) == 9;
    ::close(descriptor);
    return sent;
}

InstanceLock::InstanceLock(fs::path folder, int descriptor) : folder_(std::move(folder)), descriptor_(descriptor) {}

InstanceLock::~InstanceLock() {
    listener_.reset();
    ::unlink(socketFile(folder_).c_str());
    ::close(descriptor_);
}

void InstanceLock::listen(std::function<void()> onActivation) {
    listener_.reset();
    const fs::path path = socketFile(folder_);
    const auto address = addressOf(path);
    if (!address) fail("the instance socket's path is too long", path, ENAMETOOLONG);
    auto listener = std::make_unique<Listener>();
    listener->socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener->socket < 0) fail("cannot make the instance socket", path, errno);
    // Holding the lock, any socket left there belongs to a copy that is gone.
    ::unlink(path.c_str());
    if (::bind(listener->socket, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(listener->socket, 4) != 0)
        fail("cannot listen on the instance socket", path, errno);
    if (::pipe2(listener->wake, O_CLOEXEC) != 0) fail("cannot make the instance socket's wake pipe", path, errno);
    listener->thread = std::jthread([socket = listener->socket, wake = listener->wake[0], onActivation = std::move(onActivation)] {
        for (;;) {
            pollfd waits[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (waits[1].revents) return;
            const int peer = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            // A peer that connects and says nothing holds the listener a second at most.
            const timeval patience{1, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
            char buffer[16];
            const ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
            ::close(peer);
            if (n > 0 && onActivation) onActivation();
        }
    });
    listener_ = std::move(listener);
}

}  // namespace platform
