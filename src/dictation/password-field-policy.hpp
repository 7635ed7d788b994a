#pragma once
// Dictation never types into a password field: one the focused element says it is, or,
// when no focused element can be found, one that may hold secure keyboard input (another
// client holding the keyboard) unless that is known not to be the frontmost application.

#include <optional>
#include <string>
#include <vector>

namespace dictation::PasswordFieldPolicy {

inline constexpr const char* secureTextFieldSubrole = "AXSecureTextField";

struct Focus {
    enum class Kind { field, unreadable };
    Kind kind = Kind::unreadable;
    std::optional<std::string> subrole;  // field: none when it could not be read

    static Focus field(std::optional<std::string> subrole) { return {Kind::field, std::move(subrole)}; }
    static Focus unreadable() { return {}; }
    bool operator==(const Focus&) const = default;
};

bool refuses(const Focus& focus, bool secureInputOn, std::optional<bool> holderIsFrontmost);

// A browser's or an Electron app's window, by its WM_CLASS names (instance, class; any
// letter case). Their pages' fields are read only while the browser exports its tree, and
// a login form's password field often reads as nothing at all.
bool showsWebContent(const std::vector<std::string>& windowClass);
// In such a window: refused unless the focused element's role reads as plain text
// (focusRole: none when no focused element or no role could be read).
bool refusesInWebContent(const std::optional<std::string>& focusRole);

}  // namespace dictation::PasswordFieldPolicy
