/*
 * Runs one thread per watch, which sleeps in poll on an inotify descriptor and an eventfd and
 * posts a job to the queue when events arrive. Destruction clears alive, wakes the thread through
 * the eventfd and joins it, and only then lets go of the state.
 */
#include "platform/files/file-watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace platform {

struct FileWatch::State {
    int notify = -1;
    int wake = -1;
    std::thread thread;
    std::atomic<bool> alive{true};
    // Also covers a make that gives up early: only descriptors that were opened get closed.
    ~State() {
        if (notify >= 0) ::close(notify);
        if (wake >= 0) ::close(wake);
    }
};

std::unique_ptr<FileWatch> FileWatch::make(const std::filesystem::path& path, std::function<void()> onChange, MainQueue& queue) {
    auto state = std::make_shared<State>();
    state->notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    constexpr std::uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_CREATE | IN_DELETE |
                                   IN_MOVED_FROM | IN_MOVED_TO;
    if (state->notify < 0 || state->wake < 0 || inotify_add_watch(state->notify, path.c_str(), mask) < 0) return nullptr;
    // The thread reads the state until it is joined; a posted job holds it weakly, so one
    // that runs after the watch is gone does nothing.
    std::weak_ptr<State> weak = state;
    state->thread = std::thread([state = state.get(), weak, onChange = std::move(onChange), &queue] {
        alignas(inotify_event) char buffer[4096];
        while (true) {
            pollfd fds[2] = {{state->notify, POLLIN, 0}, {state->wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the events, so changes still pending at shutdown are dropped.
            if (fds[1].revents != 0) return;
            // Reading until the non-blocking descriptor is empty folds a burst into one job: three
            // events found together call onChange once.
            bool changed = false;
            while (::read(state->notify, buffer, sizeof buffer) > 0) changed = true;
            if (changed) queue.post([weak, onChange] {
                // The lock can still succeed while the destructor waits in join; alive is already
                // false by then.
                if (auto held = weak.lock(); held && held->alive) onChange();
            });
        }
    });
    return std::unique_ptr<FileWatch>(new FileWatch(std::move(state)));
}

FileWatch::FileWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

FileWatch::~FileWatch() {
    state_->alive = false;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state_->wake, &one, sizeof one);
    if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace platform
