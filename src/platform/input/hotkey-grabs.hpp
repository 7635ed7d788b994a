#pragma once
// Global hot keys: a key with exactly the given modifiers is taken from every application
// (whatever Caps Lock and Num Lock are) and its presses come to us. The live grabs are
// XGrabKey on the root window over the connection the input layer keeps for the display
// (the key monitor reads on it too); a key another client already holds is refused. The
// fake one is for tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class MainQueue;
}

namespace platform::input {

class HotkeyGrabs {
public:
    using Grab = std::uint64_t;

    virtual ~HotkeyGrabs() = default;
    // The one handler of presses, called on the main queue with the identifier given to
    // grab. False when presses cannot reach it.
    virtual bool install(std::function<void(std::uint32_t id)> onPress) = 0;
    // keysym with exactly these Modifier bits (event-monitor.hpp); none when refused.
    virtual std::optional<Grab> grab(std::uint32_t keysym, std::uint32_t modifiers, std::uint32_t id) = 0;
    virtual void release(Grab grab) = 0;

    static std::shared_ptr<HotkeyGrabs> live(MainQueue& queue, std::optional<std::string> display = std::nullopt);
};

}  // namespace platform::input
