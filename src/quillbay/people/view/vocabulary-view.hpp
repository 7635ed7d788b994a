#pragma once
// The notch panel's Personalize screen: the store's vocabulary (words, and spellings
// replaced with the right word) with add, replace and remove, the people section below
// it, and in their place the page of a person opened there.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/view.hpp"
#include "tarnwick/vocabulary/vocabulary-edit.hpp"

namespace quillbay {

class Library;
class VocabularyEditor;

struct VocabularyView {
    static constexpr std::string_view emptyText = "Add names and jargon your transcripts get wrong.";
    static constexpr std::string_view infoText =
        "Replacements apply to the live transcript, dictation and the enhanced transcript; plain words are matched against the "
        "audio in dictation and the enhanced transcript. Changes apply from your next recording or dictation.";

    std::function<void()> onWantsTyping;
    bool isShowing = false;
    Library* library = nullptr;
    // The panel's request to show one person's page, and how the view clears it.
    std::optional<std::string> pendingPersonID;
    std::function<void(std::optional<std::string>)> setPendingPersonID;
    std::function<void(const std::string& noteID)> onOpenNote;
    // The editor to use; none: the view makes one over the library store's vocabulary.md.
    std::shared_ptr<VocabularyEditor> editor;
    // The home folder the file's path is shown from, as "~"; none: $HOME.
    std::optional<std::string> home = std::nullopt;

    // The file's path for display, the home folder written as "~".
    static std::string displayPath(const std::string& path, const std::string& home);

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
