/*
 * Waits for one D-Bus signal on a thread of its own and passes its value to the main queue.
 * connect() opens the bus, adds the match, makes the eventfd and starts the thread last, so the
 * thread finds everything it uses in place. From then on the bus is used by that thread alone
 * until the destructor wakes and joins it. Posted values hold the state weakly, so one that is
 * still queued when the state is gone does nothing.
 */
#include "platform/bus/bus-signal-watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "platform/concurrency/main-queue.hpp"

namespace platform {

struct BusSignalWatch::State {
    MainQueue* queue = nullptr;
    std::function<void(std::string)> received;
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    int stop = -1;  // an eventfd the destructor writes
    std::thread thread;
    std::weak_ptr<State> self;

    // Runs once the thread is joined or was never started, and copes with a state that connect()
    // left half built.
    ~State() {
        sd_bus_slot_unref(slot);
        if (bus) sd_bus_flush_close_unref(bus);
        if (stop >= 0) ::close(stop);
    }

    static int handle(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        char type = 0;
        // Zero means the signal carries no arguments, which is dropped like an error.
        if (sd_bus_message_peek_type(message, &type, nullptr) <= 0) return 0;
        std::string value;
        if (type == SD_BUS_TYPE_STRING) {
            const char* text = nullptr;
            if (sd_bus_message_read(message, "s", &text) < 0 || !text) return 0;
            value = text;
        } else if (type == SD_BUS_TYPE_BOOLEAN) {
            // sd-bus stores a boolean as an int, so a C++ bool would be too small here.
            int flag = 0;
            if (sd_bus_message_read(message, "b", &flag) < 0) return 0;
            value = flag ? "true" : "false";
        } else {
            return 0;
        }
        // The value is copied into a string because the text belongs to the message, which may be
        // gone when the queue gets to it.
        state->queue->post([weak = state->self, value = std::move(value)] {
            if (auto alive = weak.lock()) alive->received(value);
        });
        return 0;
    }

    void run() {
        for (;;) {
            int processed = 0;
            // Works through everything already received before sleeping, since messages sd-bus has
            // read into its own queue no longer make the descriptor readable.
            while ((processed = sd_bus_process(bus, nullptr)) > 0) {
            }
            if (processed < 0) return;  // the bus went away
            // The bus's own deadline is on the monotonic clock, in microseconds.
            std::uint64_t until = UINT64_MAX;
            int timeout = -1;
            if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t at = static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
                // Rounded up to whole milliseconds: 1 microsecond left gives 1, where rounding
                // down would give 0 and spin until the deadline. A deadline already past gives 0,
                // so poll returns at once.
                timeout = until > at ? static_cast<int>((until - at + 999) / 1000) : 0;
            }
            pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
            // The eventfd is not read back, so a stop written while messages were being processed
            // still ends the next poll.
            if (fds[1].revents) return;
        }
    }
};

std::shared_ptr<BusSignalWatch::State> BusSignalWatch::makeState(MainQueue& queue, std::function<void(std::string)> received) {
    auto state = std::make_shared<State>();
    state->queue = &queue;
    state->received = std::move(received);
    state->self = state;
    return state;
}

std::string BusSignalWatch::connect(State& state, const std::string& interface, const std::string& member, Bus bus) {
    const std::string name = bus == Bus::session ? "session" : "system";
    int status = bus == Bus::session ? sd_bus_open_user(&state.bus) : sd_bus_open_system(&state.bus);
    if (status < 0) return "the " + name + " bus cannot be reached: " + std::strerror(-status);
    // The null sender and path match any. This call waits for the bus's answer, so a refusal shows
    // up here.
    status = sd_bus_match_signal(state.bus, &state.slot, nullptr, nullptr, interface.c_str(), member.c_str(), &State::handle, &state);
    if (status < 0) return "the " + name + " bus refused the signal match: " + std::strerror(-status);
    state.stop = ::eventfd(0, EFD_CLOEXEC);
    if (state.stop < 0) return "no eventfd for the bus watch";
    state.thread = std::thread([listening = &state] { listening->run(); });
    return {};
}

BusSignalWatch::BusSignalWatch(const std::string& interface, const std::string& member,
                               std::function<void(std::string)> received, MainQueue& queue, Bus bus)
    : state_(makeState(queue, std::move(received))) {
    // If this throws, the destructor does not run, but state_ is still released and closes what
    // was opened.
    if (auto problem = connect(*state_, interface, member, bus); !problem.empty()) throw std::runtime_error(problem);
}

BusSignalWatch::BusSignalWatch(std::shared_ptr<State> connected) : state_(std::move(connected)) {}

BusSignalWatch::Opening BusSignalWatch::open(const std::string& interface, const std::string& member,
                                             std::function<void(std::string)> received, MainQueue& queue, Bus bus) {
    auto state = makeState(queue, std::move(received));
    if (auto problem = connect(*state, interface, member, bus); !problem.empty()) return {nullptr, std::move(problem)};
    // A watch is made only from a connected state, so the destructor can count on an eventfd and a
    // running thread.
    return {std::shared_ptr<BusSignalWatch>(new BusSignalWatch(std::move(state))), {}};
}

BusSignalWatch::~BusSignalWatch() {
    const std::uint64_t one = 1;
    // An eventfd takes exactly eight bytes. The join below must come before state_ is released,
    // because the thread uses it through a plain pointer.
    [[maybe_unused]] const auto written = ::write(state_->stop, &one, sizeof one);
    state_->thread.join();
}

}  // namespace platform
