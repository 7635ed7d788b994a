/*
 * Turns one key press into a change of a TextEdit. applyKey first brings the offsets into the
 * text, then tries the edit commands, then the named keys, and takes what is left as typing.
 * Changes to the text go through replaceSelection, which leaves a bare caret. An outcome that is
 * not handled leaves the key to the caller.
 */
#include "platform/ui/text-editing.hpp"

#include <algorithm>
#include <vector>

#include "platform/unicode/unicode.hpp"

namespace platform::ui {

namespace {

// The character boundaries of text, from 0 to its size.
std::vector<std::size_t> boundaries(const std::string& text) {
    // Byte offsets found by pointer difference, which needs the clusters to be views into text
    // itself. "né" gives 0, 1, 3.
    std::vector<std::size_t> at{0};
    for (const auto& cluster : platform::graphemeClusters(text))
        at.push_back(static_cast<std::size_t>(cluster.data() - text.data()) + cluster.size());
    return at;
}

// The last boundary below offset, or 0 at the start. In "né" both 3 and 2 give 1, so an offset
// inside a character goes to that character's start.
std::size_t before(const std::string& text, std::size_t offset) {
    const auto at = boundaries(text);
    auto found = std::lower_bound(at.begin(), at.end(), offset);
    return found == at.begin() ? 0 : *(found - 1);
}

// The first boundary above offset, or the text's size at the end: in "né", 1 gives 3.
std::size_t after(const std::string& text, std::size_t offset) {
    const auto at = boundaries(text);
    auto found = std::upper_bound(at.begin(), at.end(), offset);
    return found == at.end() ? text.size() : *found;
}

// Inserts at the caret when nothing is selected. The start is read first, as the offsets are stale
// once the text has changed.
void replaceSelection(TextEdit& edit, const std::string& with) {
    const std::size_t from = edit.start();
    edit.text.replace(from, edit.end() - from, with);
    edit.anchor = edit.active = from + with.size();
}

void moveTo(TextEdit& edit, std::size_t to, bool extend) {
    edit.active = to;
    if (!extend) edit.anchor = to;
}

}  // namespace

// "a\tb\nc" gives "ab". The cast matters where char is signed: the bytes of non-ASCII characters
// would be negative there and be dropped as control characters.
std::string singleLine(std::string_view text) {
    std::string line;
    for (char c : text) {
        if (c == '\n' || c == '\r') break;
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
        line.push_back(c);
    }
    return line;
}

EditOutcome applyKey(TextEdit& edit, const KeyPress& key, const std::function<std::optional<std::string>()>& pasted) {
    // An offset past the end, as when the text was made shorter meanwhile, would make substr or
    // replace throw.
    edit.anchor = std::min(edit.anchor, edit.text.size());
    edit.active = std::min(edit.active, edit.text.size());
    if (key.edit) {
        switch (*key.edit) {
        case EditCommand::selectAll:
            edit.anchor = 0;
            edit.active = edit.text.size();
            return {true, {}};
        // Without a selection the views around the field may copy.
        case EditCommand::copy:
            if (!edit.hasSelection()) return {false, {}};
            return {true, edit.selected()};
        case EditCommand::cut: {
            if (!edit.hasSelection()) return {false, {}};
            // The selected text is copied out before the next line removes it.
            EditOutcome outcome{true, edit.selected()};
            replaceSelection(edit, "");
            return outcome;
        }
        case EditCommand::paste:
        case EditCommand::pasteAsPlainText:
            if (auto text = pasted ? pasted() : std::nullopt) replaceSelection(edit, singleLine(*text));
            return {true, {}};
        case EditCommand::undo:
        case EditCommand::redo: return {false, {}};
        }
    }
    switch (key.key) {
    case Key::left:
        if (key.control || key.alt) return {false, {}};
        // A selection collapses to its start; else the caret goes back a character.
        moveTo(edit, edit.hasSelection() && !key.shift ? edit.start() : before(edit.text, edit.active), key.shift);
        return {true, {}};
    case Key::right:
        if (key.control || key.alt) return {false, {}};
        moveTo(edit, edit.hasSelection() && !key.shift ? edit.end() : after(edit.text, edit.active), key.shift);
        return {true, {}};
    case Key::home: moveTo(edit, 0, key.shift); return {true, {}};
    case Key::end: moveTo(edit, edit.text.size(), key.shift); return {true, {}};
    case Key::backspace:
        // Selects the character before the caret so that one replacement serves both cases. At the
        // start of the text the selection stays empty and nothing changes, but the key still
        // counts as handled.
        if (!edit.hasSelection()) edit.anchor = before(edit.text, edit.active);
        replaceSelection(edit, "");
        return {true, {}};
    case Key::deleteForward:
        if (!edit.hasSelection()) edit.anchor = after(edit.text, edit.active);
        replaceSelection(edit, "");
        return {true, {}};
    case Key::tab:
    case Key::enter:
    case Key::escape:
    case Key::up:
    case Key::down: return {false, {}};
    case Key::space:
    case Key::other: break;
    }
    if (key.control || key.alt) return {false, {}};
    const std::string typed = singleLine(key.key == Key::space && key.text.empty() ? " " : key.text);
    // A key that gives no printable text leaves the selection alone.
    if (typed.empty()) return {false, {}};
    replaceSelection(edit, typed);
    return {true, {}};
}

}  // namespace platform::ui
