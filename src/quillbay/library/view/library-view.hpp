#pragma once
// The library window: the screen the model shows (the notes screen with its header and
// count line, search field, inbox banner, notes area in its state and Voice Memos footer;
// the run log; the open note) with the model's toast over it. It draws no padding, size or
// ground of its own: its host gives them.

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/ui/pasteboard.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/library/model/library-model.hpp"

namespace quillbay {

struct LibraryView {
    Library* library;  // observed
    // The user clicked into the search field: the host lets its window take the keyboard.
    std::function<void()> onWantsTyping;
    std::filesystem::path storeRoot = QuillStore::resolve().root;
    // Where Allow and the desktop actions go; the desktop's by default.
    std::function<bool(const std::string&)> openAddress;
    // Where the log's lines are copied to; none: the general pasteboard.
    std::shared_ptr<platform::ui::Pasteboard> pasteboard;
    // What the note screen reaches; none: the live store, desktop and queues.
    std::shared_ptr<const NoteDetail::Effects> noteEffects;

    // Resolves the store root; counts the construction for the performance harness.
    LibraryView(Library* library, std::function<void()> onWantsTyping);

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value

private:
    platform::ui::View screens(platform::ui::ViewContext& context) const;
};

}  // namespace quillbay
