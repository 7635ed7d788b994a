#pragma once
// Dictation never types into a password field: one the focused element says it is, or,
// when no focused element can be found, one that may hold secure keyboard input (another
// client holding the keyboard) unless that is known not to be the frontmost application.

#include <optional>
#include <string>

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

}  // namespace dictation::PasswordFieldPolicy
