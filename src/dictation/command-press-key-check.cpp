/*
 * Compares the key-press counter at the dictation key's release with its value at the press, and
 * turns the release into otherKey if they differ.
 */
#include "dictation/command-press-key-check.hpp"

namespace dictation {

ModifierEvent CommandPressKeyCheck::filter(const ModifierEvent& event, std::uint64_t keyDowns) {
    switch (event.kind) {
    case ModifierEvent::Kind::commandDown:
        keyDownsAtPress = keyDowns;
        return event;
    case ModifierEvent::Kind::commandUp: {
        // With no press recorded, the release passes unchanged.
        const bool untouched = !keyDownsAtPress || *keyDownsAtPress == keyDowns;
        keyDownsAtPress.reset();
        return untouched ? event : ModifierEvent::otherKey(event.time);
    }
    case ModifierEvent::Kind::otherKey:
        return event;
    }
    return event;
}

}  // namespace dictation
