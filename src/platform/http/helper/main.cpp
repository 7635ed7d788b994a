// quillbay-http: the process that runs the program's HTTP transfers, so that the program
// itself never loads libcurl and the thirty libraries it brings, which could never be
// unloaded again. The program starts it on its first transfer with the end of a socket as
// descriptor 3, and hands it one socket per transfer over that. It ends when the program
// goes (descriptor 3 closes) and after a while with no transfer, giving its memory back.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/http/helper/curl-transfer.hpp"
#include "platform/http/http-wire.hpp"
#include "version/build-version.hpp"

namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;

constexpr int controlDescriptor = 3;

pid_t expectedParent = 0;
std::atomic<int> activeTransfers{0};
std::atomic<Clock::rep> lastBusy{0};

// The death signal comes when the thread that started this process ends, not only the
// program: it means something only when the program itself has gone.
void onParentDeath(int) {
    if (::getppid() != expectedParent) ::_exit(0);
}

// The program went away from the transfer: its socket is shut down or closed.
struct Abandoned {};

void serve(int fd) {
    const auto frame = httpwire::readFrame(fd);
    const auto order = frame && frame->type == httpwire::FrameType::request ? httpwire::decodeOrder(frame->payload) : std::nullopt;
    if (order && httpwire::writeFrame(fd, httpwire::FrameType::accepted, {})) {
        const auto send = [fd](httpwire::FrameType type, std::string_view payload) {
            if (!httpwire::writeFrame(fd, type, payload)) throw Abandoned{};
        };
        HttpStreamHandlers handlers{.onResponse = [&](const HttpResponse& head) {
            send(httpwire::FrameType::head, httpwire::encode(head));
            return true;
        }};
        // A blocking send is the flow control: a consumer that reads slowly holds the
        // transfer back instead of this process buffering the body.
        if (order->wantsBody) handlers.onChunk = [&](std::string_view chunk) {
            send(httpwire::FrameType::body, chunk);
            return true;
        };
        try {
            runCurlTransfer(*order, handlers, fd);
            send(httpwire::FrameType::done, {});
        } catch (const Abandoned&) {
        } catch (const HttpError& error) {
            httpwire::writeFrame(fd, httpwire::FrameType::failure, httpwire::encode(error));
        } catch (const std::exception& error) {
            httpwire::writeFrame(fd, httpwire::FrameType::failure, httpwire::encode(HttpError(HttpErrorKind::other, order->request.url, error.what())));
        }
    }
    ::close(fd);
    lastBusy.store(Clock::now().time_since_epoch().count());
    activeTransfers.fetch_sub(1);
}

// The next transfer's socket, -1 when there was none in what arrived; false once the
// program has closed its end.
bool receiveTransfer(int& fd) {
    fd = -1;
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    const ssize_t got = ::recvmsg(controlDescriptor, &message, MSG_CMSG_CLOEXEC);
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0) return false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    double idleSeconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--parent") expectedParent = static_cast<pid_t>(std::atoll(argv[i + 1]));
        if (option == "--idle-seconds") idleSeconds = std::atof(argv[i + 1]);
    }
    std::signal(SIGUSR1, onParentDeath);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
    if (::getppid() != expectedParent) return 0;  // gone before the death signal was armed
    ::close_range(controlDescriptor + 1, ~0U, 0);
    // The program uses no helper of another build.
    if (!httpwire::writeFrame(controlDescriptor, httpwire::FrameType::accepted, version::buildStamp())) return 0;
    // Keeps no folder of the program's busy; every path it is sent is absolute.
    if (::chdir("/") != 0) return 1;
    std::signal(SIGPIPE, SIG_IGN);

    const auto idleLimit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idleSeconds));
    lastBusy.store(Clock::now().time_since_epoch().count());
    while (true) {
        pollfd control{controlDescriptor, POLLIN, 0};
        if (::poll(&control, 1, 1000) > 0) {
            int fd = -1;
            if (!receiveTransfer(fd)) break;
            if (fd >= 0) {
                activeTransfers.fetch_add(1);
                try {
                    std::thread(serve, fd).detach();
                } catch (const std::system_error&) {
                    ::close(fd);  // the program sees the transfer refused before it began
                    activeTransfers.fetch_sub(1);
                }
            }
        }
        const auto now = Clock::now();
        if (activeTransfers.load() > 0) lastBusy.store(now.time_since_epoch().count());
        if (activeTransfers.load() == 0 && now - Clock::time_point(Clock::duration(lastBusy.load())) >= idleLimit) ::_exit(0);
    }
    // The program closed its end: gone, or done with this helper, whose running transfers
    // still finish (each ends early when the program has gone, as its socket closes).
    while (activeTransfers.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::_exit(0);
}
