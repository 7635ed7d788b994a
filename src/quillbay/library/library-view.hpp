#pragma once
// The library window's notes screen: the header with the count line, the search field,
// the inbox banner, the notes area in its state (an error, loading, the dated list of
// rows, no matches, no notes) and the Voice Memos footer, with the model's toast over it.
// It draws no padding, size or ground of its own: its host gives them.

#include <filesystem>
#include <functional>

#include "platform/ui/view.hpp"
#include "quillbay/library/library-model.hpp"

namespace quillbay {

struct LibraryView {
    Library* library = nullptr;  // observed
    // The user clicked into the search field: the host lets its window take the keyboard.
    std::function<void()> onWantsTyping;
    std::filesystem::path storeRoot = QuillStore::resolve().root;
    // Where Allow and the desktop actions go; the desktop's by default.
    std::function<bool(const std::string&)> openAddress;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
};

}  // namespace quillbay
