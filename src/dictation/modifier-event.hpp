#pragma once
// What the double-tap detector sees of the keyboard and the mouse: the dictation key (the
// platform's Command, which is Control here) going down alone or coming up, or anything
// else that breaks a tap sequence. Times in seconds on the event source's clock.

#include <cstdint>

namespace dictation {

// The modifier keys held, as bits. Control plays the part of the other platform's
// Command, Super of its Control and Alt of its Option.
namespace ModifierKey {
inline constexpr std::uint32_t shift = 1u << 0;
inline constexpr std::uint32_t control = 1u << 1;
inline constexpr std::uint32_t alt = 1u << 2;
inline constexpr std::uint32_t super = 1u << 3;
// The four the dictation keys look at; any other bit does not matter.
inline constexpr std::uint32_t examined = shift | control | alt | super;
}  // namespace ModifierKey

struct ModifierEvent {
    enum class Kind {
        commandDown,  // the dictation key went down with no other modifier
        commandUp,  // it came up and counts as the end of a press
        otherKey,  // another key, another modifier, a mouse button
    };

    Kind kind = Kind::otherKey;
    double time = 0;

    static ModifierEvent commandDown(double time) { return {Kind::commandDown, time}; }
    static ModifierEvent commandUp(double time) { return {Kind::commandUp, time}; }
    static ModifierEvent otherKey(double time) { return {Kind::otherKey, time}; }
    bool operator==(const ModifierEvent&) const = default;
};

}  // namespace dictation
