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

    ~State() {
        sd_bus_slot_unref(slot);
        if (bus) sd_bus_flush_close_unref(bus);
        if (stop >= 0) ::close(stop);
    }

    static int handle(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        char type = 0;
        if (sd_bus_message_peek_type(message, &type, nullptr) <= 0) return 0;
        std::string value;
        if (type == SD_BUS_TYPE_STRING) {
            const char* text = nullptr;
            if (sd_bus_message_read(message, "s", &text) < 0 || !text) return 0;
            value = text;
        } else if (type == SD_BUS_TYPE_BOOLEAN) {
            int flag = 0;
            if (sd_bus_message_read(message, "b", &flag) < 0) return 0;
            value = flag ? "true" : "false";
        } else {
            return 0;
        }
        state->queue->post([weak = state->self, value = std::move(value)] {
            if (auto alive = weak.lock()) alive->received(value);
        });
        return 0;
    }

    void run() {
        for (;;) {
            int processed = 0;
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
                timeout = until > at ? static_cast<int>((until - at + 999) / 1000) : 0;
            }
            pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
        }
    }
};

BusSignalWatch::BusSignalWatch(const std::string& interface, const std::string& member,
                               std::function<void(std::string)> received, MainQueue& queue, Bus bus)
    : state_(std::make_shared<State>()) {
    state_->queue = &queue;
    state_->received = std::move(received);
    state_->self = state_;
    const std::string name = bus == Bus::session ? "session" : "system";
    int status = bus == Bus::session ? sd_bus_open_user(&state_->bus) : sd_bus_open_system(&state_->bus);
    if (status < 0) throw std::runtime_error("the " + name + " bus cannot be reached: " + std::strerror(-status));
    status = sd_bus_match_signal(state_->bus, &state_->slot, nullptr, nullptr, interface.c_str(), member.c_str(), &State::handle,
                                 state_.get());
    if (status < 0) throw std::runtime_error("the " + name + " bus refused the signal match: " + std::strerror(-status));
    state_->stop = ::eventfd(0, EFD_CLOEXEC);
    if (state_->stop < 0) throw std::runtime_error("no eventfd for the bus watch");
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

BusSignalWatch::~BusSignalWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->stop, &one, sizeof one);
    state_->thread.join();
}

}  // namespace platform
