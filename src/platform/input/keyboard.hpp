#pragma once
// The keyboard as text insertion needs it: what each key types with Control held in the
// current layout, a synthetic Control chord (XTest), and whether another client holds the
// keyboard, which is how a secure text entry shows on X11. The fake one is for tests.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform::input {

class Keyboard {
public:
    virtual ~Keyboard() = default;
    // X key code to the one character (UTF-8) the key types with Control held in the
    // current group; empty when the layout cannot be read.
    virtual std::map<std::uint32_t, std::string> controlLayout() = 0;
    // Posts Control with the key, pressed and released, with no other modifier held for
    // it: held Shift, Alt and Super keys are released first and pressed again after.
    virtual void postControlChord(std::uint32_t keycode) = 0;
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
