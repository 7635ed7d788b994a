#pragma once
// Listens on the user's session bus (or the system bus) for one signal that carries a
// string or a boolean, from any sender and object, and hands each value to a callback on
// the main queue, a boolean as "true" or "false". A thread of its own waits on the bus; a
// signal whose first argument is neither is dropped.

#include <functional>
#include <memory>
#include <string>

namespace platform {

class MainQueue;

class BusSignalWatch {
public:
    enum class Bus { session, system };

    // Throws std::runtime_error when the bus cannot be reached or refuses the match.
    BusSignalWatch(const std::string& interface, const std::string& member, std::function<void(std::string)> received,
                   MainQueue& queue, Bus bus = Bus::session);

    // A watch, or why there is none in the constructor's words. For the start-up's watches,
    // where a bus that is not there is usual (no system bus in a container) and a throw
    // would bring the unwind tables into memory.
    struct Opening {
        std::shared_ptr<BusSignalWatch> watch;  // none when the bus could not be watched
        std::string problem;
    };
    static Opening open(const std::string& interface, const std::string& member, std::function<void(std::string)> received,
                        MainQueue& queue, Bus bus = Bus::session);

    // Stops listening; a string already posted is not handed over any more.
    ~BusSignalWatch();
    BusSignalWatch(const BusSignalWatch&) = delete;
    BusSignalWatch& operator=(const BusSignalWatch&) = delete;

private:
    struct State;
    explicit BusSignalWatch(std::shared_ptr<State> connected);
    static std::shared_ptr<State> makeState(MainQueue& queue, std::function<void(std::string)> received);
    // Connects and starts listening; the problem, empty when it listens.
    static std::string connect(State& state, const std::string& interface, const std::string& member, Bus bus);

    std::shared_ptr<State> state_;
};

}  // namespace platform
