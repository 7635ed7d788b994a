// The key that pastes in each layout, from the layouts of the X keyboard configuration
// database: the key the layout names as its V key, looked up by its key name.

#include <xkbcommon/xkbcommon.h>

#include <gtest/gtest.h>

#include "dictation/paste-key.hpp"
#include "platform/input/keyboard.hpp"

namespace platform::input {
namespace {

std::uint32_t keycodeNamed(const std::string& layout, const std::string& variant, const char* name) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names{"evdev", "pc105", layout.c_str(), variant.c_str(), nullptr};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    const xkb_keycode_t code = keymap ? xkb_keymap_key_by_name(keymap, name) : XKB_KEYCODE_INVALID;
    if (keymap) xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return code;
}

TEST(KeyboardLayout, ThePasteKeyOfEachLayout) {
    struct Case {
        const char* layout;
        const char* variant;
        const char* keyName;  // where the layout puts its v
    };
    const std::vector<Case> cases = {
        {"us", "", "AB04"},
        {"us", "dvorak", "AB09"},
        {"fr", "", "AB04"},
        {"de", "", "AB04"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + "(" + c.variant + ")");
        const auto layout = controlLayoutOf(c.layout, c.variant);
        ASSERT_FALSE(layout.empty());
        const std::uint32_t expected = keycodeNamed(c.layout, c.variant, c.keyName);
        ASSERT_NE(expected, XKB_KEYCODE_INVALID);
        EXPECT_EQ(dictation::PasteKey::keyCode(layout), expected);
        // Control held gives the plain characters, never control codes.
        for (const auto& [code, character] : layout) EXPECT_GE(static_cast<unsigned char>(character[0]), 0x20);
    }
    EXPECT_EQ(dictation::PasteKey::keyCode(controlLayoutOf("us")), dictation::PasteKey::ansiV);
    EXPECT_TRUE(controlLayoutOf("no-such-layout").empty());
}

}  // namespace
}  // namespace platform::input
