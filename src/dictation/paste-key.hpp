#pragma once
// The key to press with Control to paste: the one that types a lowercase "v" in the
// current layout. Key codes are X key codes. Terminals take their own paste chord.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dictation::PasteKey {

inline constexpr std::uint32_t ansiV = 55;  // the V key of a US keyboard
inline constexpr std::uint32_t insertKeysym = 0xff63;  // XK_Insert

// layout: key code to the character (UTF-8) it types with Control held. The smallest key
// code typing exactly "v" ("V" does not count); ansiV when none does.
std::uint32_t keyCode(const std::map<std::uint32_t, std::string>& layout);

// How the focused application pastes.
enum class Target {
    ordinary,  // Control-V, from the clipboard
    terminal,  // Control-Shift-V, from the clipboard (Control-V is a terminal's own key)
    xterm,  // Shift-Insert, from the primary selection (xterm pastes no other)
};

// The accessibility role of the terminal widgets.
inline constexpr const char* terminalRole = "terminal";

// focusRole: the focused element's accessibility role, when one was found; windowClass:
// the WM_CLASS names (instance, class) of the window the keys go to. The terminals Debian
// ships are known by either name, in any letter case.
Target target(const std::optional<std::string>& focusRole, const std::vector<std::string>& windowClass);

}  // namespace dictation::PasteKey
