#pragma once
// The keyboard as text insertion needs it: what each key types with Control held in the
// current layout, synthetic chords (XTest), the window they reach, and whether another
// client holds the keyboard, which is how a secure text entry shows on X11. The fake one
// is for tests.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::input {

class Keyboard {
public:
    virtual ~Keyboard() = default;
    // X key code to the one character (UTF-8) the key types with Control held in the
    // current group; empty when the layout cannot be read.
    virtual std::map<std::uint32_t, std::string> controlLayout() = 0;
    // The modifiers a synthetic chord holds with its key.
    enum class Chord { control, controlShift, shift };
    // Posts the chord's modifiers with the key, pressed and released, with no other
    // modifier held for it: held Shift, Alt and Super keys the chord does not use are
    // released first and pressed again after.
    virtual void postChord(std::uint32_t keycode, Chord chord) = 0;
    void postControlChord(std::uint32_t keycode) { postChord(keycode, Chord::control); }
    // The key code of an X keysym in the current keymap; 0 when no key has it.
    virtual std::uint32_t keyCodeOf(std::uint32_t keysym) = 0;
    // The WM_CLASS names (instance, class) of the window synthetic keys reach: the window
    // manager's active window, else the input focus, else the top-level window under the
    // pointer; empty when none can be read.
    virtual std::vector<std::string> focusedWindowClass() = 0;
    // Whether another client holds the keyboard grab.
    virtual bool grabbedElsewhere() = 0;
    // Whether synthetic keys can be posted.
    virtual bool available() = 0;

    static std::shared_ptr<Keyboard> live(std::optional<std::string> display = std::nullopt);
};

// controlLayout of a layout of the X keyboard configuration database ("us", "de", with a
// variant such as "dvorak"), in its first group; empty when there is no such layout.
std::map<std::uint32_t, std::string> controlLayoutOf(const std::string& layout, const std::string& variant = "");

}  // namespace platform::input
