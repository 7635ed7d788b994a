#pragma once
// One row of the notes list: a card that sums a note up (origin plate, title, date,
// preview, facts and chips, the AI-folder mark) and opens it when pressed. Deleting takes
// two steps: the trash button, the menu's "Delete…" or the accessibility action arm the
// row, which then asks what will be removed; only its Delete button deletes. The row
// changes no model state itself: every effect goes through its callbacks.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/pasteboard.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/store/library-timeline.hpp"

namespace quillbay {

struct NoteRow {
    // The desktop's answers are ignored.
    struct Effects {
        std::function<bool(const std::filesystem::path&)> reveal, openFile;
        std::shared_ptr<platform::ui::Pasteboard> pasteboard;
        static Effects live();
    };

    LibraryRowModel row;
    bool selected = false;
    // The label of the stage of a speaker-labelling job running on this note ("Transcribing").
    std::optional<std::string> labellingStage;
    bool inAIFolder = false;
    std::filesystem::path storeRoot;
    std::function<void(const std::string&)> onOpen, onDelete, onAskAI;
    std::function<void(const std::string&, bool)> onSetInAIFolder;
    Effects effects = Effects::live();

    // What the confirmation asks, from whether the note has a video and an AI copy.
    static std::string confirmation(bool hasVideo, bool inAIFolder);
    // The preview line's text and whether it is the pending fallback.
    static std::string previewText(const LibraryRowModel& row);
    // The row's accessibility identifier: "library.note-row.<id>".
    static std::string identifier(const std::string& noteID);
    // The menu's items, in order, dividers as empty titles.
    std::vector<platform::ui::MenuItem> menu(const std::function<void()>& arm) const;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
};

}  // namespace quillbay
