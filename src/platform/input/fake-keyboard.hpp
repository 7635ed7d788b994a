#pragma once
// A keyboard in memory, for tests: a layout the test sets, and the chords posted.

#include <functional>
#include <vector>

#include "platform/input/keyboard.hpp"

namespace platform::input {

class FakeKeyboard final : public Keyboard {
public:
    std::map<std::uint32_t, std::string> controlLayout() override { return layout; }
    void postChord(std::uint32_t keycode, Chord chord) override {
        chords.push_back(keycode);
        modifiers.push_back(chord);
        if (onChord) onChord(keycode);
    }
    std::uint32_t keyCodeOf(std::uint32_t keysym) override {
        auto found = keyCodes.find(keysym);
        return found == keyCodes.end() ? 0 : found->second;
    }
    std::vector<std::string> focusedWindowClass() override { return windowClass; }
    bool grabbedElsewhere() override { return grabbed; }
    bool available() override { return isAvailable; }

    std::map<std::uint32_t, std::string> layout;
    bool grabbed = false;
    bool isAvailable = true;
    std::map<std::uint32_t, std::uint32_t> keyCodes;  // by keysym
    std::vector<std::string> windowClass;
    std::vector<std::uint32_t> chords;  // key codes, in the order posted
    std::vector<Chord> modifiers;  // of each chord
    std::function<void(std::uint32_t keycode)> onChord;  // the application that receives the chord
};

}  // namespace platform::input
