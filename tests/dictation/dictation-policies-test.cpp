// The small decisions of dictation: which Escape ends it, which key pastes, which field is
// refused.

#include <gtest/gtest.h>

#include "dictation/escape-policy.hpp"
#include "dictation/modifier-event.hpp"
#include "dictation/password-field-policy.hpp"
#include "dictation/paste-key.hpp"

namespace dictation {
namespace {

// Escape is consumed when dictation runs and none of shift, control, alt and super is held. Other
// modifier bits must be ignored: the caps lock bit alone doesn't stop it, and beside super it
// doesn't hide super.
TEST(EscapePolicy, PlainEscapeWhileDictating) {
    constexpr std::uint32_t capsLockBit = 1u << 8;  // a bit outside the four
    struct Case {
        std::uint32_t keysym;
        std::uint32_t modifiers;
        bool dictating;
        bool consumed;
    };
    const std::vector<Case> cases = {
        {EscapePolicy::escapeKey, 0, true, true},
        {EscapePolicy::escapeKey, capsLockBit, true, true},
        {EscapePolicy::escapeKey, 0, false, false},
        {EscapePolicy::escapeKey, ModifierKey::shift, true, false},
        {EscapePolicy::escapeKey, ModifierKey::control, true, false},
        {EscapePolicy::escapeKey, ModifierKey::alt, true, false},
        {EscapePolicy::escapeKey, ModifierKey::super | capsLockBit, true, false},
        {0x0071 /* q */, 0, true, false},
    };
    for (const Case& c : cases) {
        // The rows carry no name, so the trace prints their input to tell which one failed.
        SCOPED_TRACE(testing::Message() << c.keysym << " " << c.modifiers << " " << c.dictating);
        EXPECT_EQ(EscapePolicy::consume(c.keysym, c.modifiers, c.dictating), c.consumed);
    }
}

// The text of a key must be exactly "v". The accented row starts with the same byte and goes on
// with a combining accent, so comparing just the first character would wrongly accept it. Without
// a match the answer is ansiV.
TEST(PasteKey, TheLowestKeyTypingALowercaseV) {
    struct Case {
        const char* name;
        // Key code to the text it types. The map sorts by code, so writing 70 before 61 in a row
        // doesn't change which key is the lowest.
        std::map<std::uint32_t, std::string> layout;
        std::uint32_t key;
    };
    const std::vector<Case> cases = {
        {"one key", {{38, "a"}, {60, "v"}}, 60},
        {"two keys type v", {{70, "v"}, {61, "v"}, {55, "x"}}, 61},
        {"only a capital V", {{55, "V"}}, PasteKey::ansiV},
        {"no layout", {}, PasteKey::ansiV},
        {"v with an accent is another character", {{40, "v\xCC\x81"}}, PasteKey::ansiV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PasteKey::keyCode(c.layout), c.key);
    }
}

// Three rules meet here: xterm is recognised by its window class even when the role says terminal,
// the terminal role is enough for an unknown program, and a class name must match whole, so
// "konsole-helper" stays ordinary.
TEST(PasteKey, TerminalsTakeTheirOwnChordAndXtermItsSelection) {
    using Target = PasteKey::Target;
    struct Case {
        const char* name;
        std::optional<std::string> role;
        // The instance name, then the class name. In the xfce4-terminal row the first is empty, so
        // the second must be enough by itself; the list may also be empty.
        std::vector<std::string> windowClass;
        Target target;
    };
    const std::vector<Case> cases = {
        {"a text field", "text", {"gedit", "Gedit"}, Target::ordinary},
        {"nothing known", std::nullopt, {}, Target::ordinary},
        {"a terminal by its role", "terminal", {"some-app", "Some-app"}, Target::terminal},
        {"gnome-terminal by its instance", std::nullopt, {"gnome-terminal-server", "Gnome-terminal"}, Target::terminal},
        {"konsole", std::nullopt, {"konsole", "konsole"}, Target::terminal},
        {"xfce4-terminal by its class", std::nullopt, {"", "Xfce4-terminal"}, Target::terminal},
        {"mate-terminal", std::nullopt, {"mate-terminal", "Mate-terminal"}, Target::terminal},
        {"lxterminal", std::nullopt, {"lxterminal", "Lxterminal"}, Target::terminal},
        {"tilix", std::nullopt, {"tilix", "Tilix"}, Target::terminal},
        {"xterm", std::nullopt, {"xterm", "XTerm"}, Target::xterm},
        {"uxterm", std::nullopt, {"uxterm", "UXTerm"}, Target::xterm},
        {"xterm whatever its role says", "terminal", {"xterm", "XTerm"}, Target::xterm},
        {"a name that only contains a terminal's", std::nullopt, {"konsole-helper", "Konsoleish"}, Target::ordinary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PasteKey::target(c.role, c.windowClass), c.target);
    }
}

// A readable focus is decided by its subrole alone: AXSecureTextField is refused with secure input
// off, and another subrole or none is accepted with it on. Only an unreadable focus falls back on
// secure input and on who holds it.
TEST(PasswordFieldPolicy, Refusals) {
    using Focus = PasswordFieldPolicy::Focus;
    struct Case {
        const char* name;
        Focus focus;
        bool secureInputOn;
        // Three answers: with an unreadable focus and secure input on, an unknown holder is
        // refused just like a frontmost one, and only a definite false lets the text through.
        std::optional<bool> holderIsFrontmost;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a secure text field, secure input off", Focus::field("AXSecureTextField"), false, std::nullopt, true},
        {"the subrole is compared exactly", Focus::field("axsecuretextfield"), true, true, false},
        {"a field without subrole, secure input on", Focus::field(std::nullopt), true, true, false},
        {"another subrole", Focus::field("AXSearchField"), true, std::nullopt, false},
        {"unreadable, secure input on, holder unknown", Focus::unreadable(), true, std::nullopt, true},
        {"unreadable, holder frontmost", Focus::unreadable(), true, true, true},
        {"unreadable, holder elsewhere", Focus::unreadable(), true, false, false},
        {"unreadable, secure input off", Focus::unreadable(), false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PasswordFieldPolicy::refuses(c.focus, c.secureInputOn, c.holderIsFrontmost), c.refused);
    }
}

// In a browser's or an Electron app's window, a field is typed into only when its role
// reads as plain text: an unreadable one may be a web login's password.
TEST(PasswordFieldPolicy, WebContentIsRefusedUnlessItReadsAsPlainText) {
    struct Case {
        const char* name;
        std::vector<std::string> windowClass;
        std::optional<std::string> role;
        bool web;
        bool refused;  // when web
    };
    // The role works as a list of what is allowed: "entry", "text" and "paragraph" pass, while
    // "link" is refused though it is no password field. A new role that should accept text
    // therefore needs a row that says so.
    const std::vector<Case> cases = {
        {"Firefox, role unreadable", {"Navigator", "firefox"}, std::nullopt, true, true},
        {"Firefox, a text input", {"Navigator", "firefox"}, "entry", true, false},
        {"Chromium, a password input", {"chromium", "Chromium"}, "password text", true, true},
        {"Chrome, a text area", {"google-chrome", "Google-chrome"}, "text", true, false},
        {"an Electron app, an editable paragraph", {"code", "Code"}, "paragraph", true, false},
        {"an Electron app, a page with the focus on a link", {"electron", "Electron"}, "link", true, true},
        {"a Qt app is no browser", {"text-fields-app", "Text-fields-app"}, std::nullopt, false, false},
        {"no window", {}, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PasswordFieldPolicy::showsWebContent(c.windowClass), c.web);
        // The role rule is meant for web windows, so it isn't asked for the others; the last value
        // in the two rows that aren't web is never compared.
        if (c.web) {
            EXPECT_EQ(PasswordFieldPolicy::refusesInWebContent(c.role), c.refused);
        }
    }
}

}  // namespace
}  // namespace dictation
