#pragma once
// A keyboard in memory, for tests: a layout the test sets, and the chords posted.

#include <functional>
#include <vector>

#include "platform/input/keyboard.hpp"

namespace platform::input {

class FakeKeyboard final : public Keyboard {
public:
    std::map<std::uint32_t, std::string> controlLayout() override { return layout; }
    void postControlChord(std::uint32_t keycode) override {
        chords.push_back(keycode);
        if (onChord) onChord(keycode);
    }
    bool grabbedElsewhere() override { return grabbed; }
    bool available() override { return isAvailable; }

    std::map<std::uint32_t, std::string> layout;
    bool grabbed = false;
    bool isAvailable = true;
    std::vector<std::uint32_t> chords;  // key codes, in the order posted
    std::function<void(std::uint32_t keycode)> onChord;  // the application that receives the chord
};

}  // namespace platform::input
