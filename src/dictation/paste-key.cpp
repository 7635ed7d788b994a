/*
 * Picks the key code and paste chord for the focused window from the layout, the focused element's
 * role and the window's class names. Both functions are plain lookups that keep no state.
 */
#include "dictation/paste-key.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace dictation {
namespace {

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool namedAmong(const std::vector<std::string>& windowClass, std::initializer_list<std::string_view> names) {
    return std::any_of(windowClass.begin(), windowClass.end(), [&](const std::string& name) {
        const std::string lower = lowercase(name);
        return std::find(names.begin(), names.end(), lower) != names.end();
    });
}

}  // namespace

std::uint32_t PasteKey::keyCode(const std::map<std::uint32_t, std::string>& layout) {
    // A std::map runs in ascending key order, so the first match is the smallest: if 55 and 90
    // both type "v", 55 is returned.
    for (const auto& [code, character] : layout)
        if (character == "v") return code;
    return ansiV;
}

PasteKey::Target PasteKey::target(const std::optional<std::string>& focusRole, const std::vector<std::string>& windowClass) {
    // Comes before the role check: an xterm whose focused element also reads as a terminal would
    // otherwise get the clipboard chord.
    if (namedAmong(windowClass, {"xterm", "uxterm"})) return Target::xterm;
    if (focusRole == terminalRole) return Target::terminal;
    // gnome-terminal's windows are classed "Gnome-terminal" with the server's instance name.
    if (namedAmong(windowClass, {"gnome-terminal-server", "gnome-terminal", "konsole", "xfce4-terminal", "mate-terminal",
                                 "lxterminal", "tilix"}))
        return Target::terminal;
    return Target::ordinary;
}

}  // namespace dictation
