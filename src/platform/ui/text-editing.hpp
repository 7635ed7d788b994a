#pragma once
// What a key does to the text of a single-line field: the caret and the selection move by
// user-perceived characters, Home and End go to the ends, Shift extends the selection,
// Ctrl-A selects everything, copy and cut take the selection, a paste, typing or Backspace
// replace it. Offsets are bytes of the UTF-8 text at character boundaries. Pure: the field
// owns the text and the clipboard.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/view.hpp"

namespace platform::ui {

struct TextEdit {
    std::string text;
    std::size_t anchor = 0;  // where the selection began
    std::size_t active = 0;  // the caret
    std::size_t start() const { return std::min(anchor, active); }
    std::size_t end() const { return std::max(anchor, active); }
    bool hasSelection() const { return anchor != active; }
    std::string selected() const { return text.substr(start(), end() - start()); }
    bool operator==(const TextEdit&) const = default;
};

struct EditOutcome {
    bool handled = false;
    std::optional<std::string> copied;  // what goes to the clipboard
};

// Applies key to edit; pasted reads the clipboard's text when the key pastes. Typed and
// pasted text keeps its first line only, without control characters.
EditOutcome applyKey(TextEdit& edit, const KeyPress& key, const std::function<std::optional<std::string>()>& pasted);

// Typed or pasted text as one line: line breaks end it, other control characters go.
std::string singleLine(std::string_view text);

}  // namespace platform::ui
