#pragma once
// Every key and mouse button the user presses anywhere in the X session, and every change
// of the modifier keys held, seen without taking anything away from the application that
// has the focus. The live monitor reads XInput2 raw events of the root window on the
// connection the input layer keeps for the display (the hot keys' too) and hands them to
// the main queue; the fake one is fed by tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class MainQueue;
}

namespace platform::input {

// Modifier keys held, as bits: either key of a pair counts.
namespace Modifier {
inline constexpr std::uint32_t shift = 1u << 0;
inline constexpr std::uint32_t control = 1u << 1;
inline constexpr std::uint32_t alt = 1u << 2;  // Alt, Meta and AltGr
inline constexpr std::uint32_t super = 1u << 3;  // Super and Hyper
}  // namespace Modifier

struct InputEvent {
    enum class Kind {
        keyDown,  // a key other than a modifier went down
        modifiersChanged,  // a modifier key went down or up
        buttonDown,  // a mouse button (scrolling left out)
    };

    Kind kind = Kind::keyDown;
    double time = 0;  // seconds on the X server's clock
    std::uint32_t keysym = 0;  // keyDown: the key's first symbol
    std::uint32_t modifiers = 0;  // the Modifier bits held after the event
    std::uint64_t keyDowns = 0;  // keyDown events so far, this one included
    bool operator==(const InputEvent&) const = default;
};

class EventMonitor {
public:
    using Token = std::uint64_t;
    using Handler = std::function<void(const InputEvent&)>;

    virtual ~EventMonitor() = default;
    // Calls handler for every event from now on, on the main queue, until removed; none
    // when the session's events cannot be watched.
    virtual std::optional<Token> add(Handler handler) = 0;
    // No call follows, not even of an event already queued.
    virtual void remove(Token token) = 0;
    // Whether events can be watched now.
    virtual bool available() = 0;

    // The display named, else $DISPLAY; its events are asked for with the first handler and
    // no more after the last, when the connection closes unless the hot keys hold it.
    static std::shared_ptr<EventMonitor> live(MainQueue& queue, std::optional<std::string> display = std::nullopt);
};

}  // namespace platform::input
