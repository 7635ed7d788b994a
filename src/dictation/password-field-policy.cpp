#include "dictation/password-field-policy.hpp"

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

}  // namespace

bool PasswordFieldPolicy::refuses(const Focus& focus, bool secureInputOn, std::optional<bool> holderIsFrontmost) {
    if (focus.kind == Focus::Kind::field) return focus.subrole == secureTextFieldSubrole;
    // An unknown holder may be the frontmost application.
    return secureInputOn && holderIsFrontmost.value_or(true);
}

bool PasswordFieldPolicy::showsWebContent(const std::vector<std::string>& windowClass) {
    // Firefox's windows are instance "Navigator" of class "firefox"; Chromium-based browsers
    // and Electron apps are classed by their own names.
    static constexpr std::array<std::string_view, 19> names = {
        "firefox",  "firefox-esr",    "navigator", "chromium",      "chromium-browser", "google-chrome", "brave-browser",
        "vivaldi-stable", "microsoft-edge", "opera", "epiphany", "org.gnome.epiphany", "falkon", "electron",
        "code", "discord", "slack", "signal", "obsidian"};
    return std::any_of(windowClass.begin(), windowClass.end(), [](const std::string& name) {
        return std::find(names.begin(), names.end(), lowercase(name)) != names.end();
    });
}

bool PasswordFieldPolicy::refusesInWebContent(const std::optional<std::string>& focusRole) {
    // The roles of a page's text inputs, text areas and editable paragraphs on the bus.
    return !(focusRole == "text" || focusRole == "entry" || focusRole == "paragraph");
}

}  // namespace dictation
