#pragma once
// The note screen drawn from its model: the top bar, the head with the title renamed in
// place, the voice banner, the player, the screen-recording card, the summary card, the
// transcript, the enhanced-transcript card and the actions row.

#include <functional>

#include "platform/ui/view.hpp"
#include "quillbay/note/model/note-detail.hpp"
#include "quillbay/note/model/note-video.hpp"

namespace quillbay {

struct NoteDetailView {
    NoteDetail* model = nullptr;  // observed; outlives the view

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const NoteDetailView&) const = default;
};

// The card of a note's screen recording: its poster (or a tile), its facts and buttons.
struct NoteVideoCard {
    NoteVideoState state;
    std::function<void()> onOpen, onReveal, onOpenFolder;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
