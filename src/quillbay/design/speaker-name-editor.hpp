#pragma once
// The small form in which the user types or picks a name for one speaker, shown by the
// note's transcript and by the live panel's speaker card. It only collects the name: the
// text goes to the host untrimmed and unchecked, and the host closes the editor.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/view.hpp"

namespace quillbay {

// Which name editor a transcript block has open.
struct SpeakerEditing {
    enum class Kind { rename, newSpeaker };
    Kind kind = Kind::newSpeaker;
    int number = 0;  // of the speaker renamed

    static SpeakerEditing rename(int speaker) { return {Kind::rename, speaker}; }
    static SpeakerEditing newSpeaker() { return {Kind::newSpeaker, 0}; }
    bool operator==(const SpeakerEditing& other) const {
        return kind == other.kind && (kind == Kind::newSpeaker || number == other.number);
    }
};

struct SpeakerNameEditor {
    static constexpr double width = 240;
    static constexpr std::size_t shownSuggestions = 6;

    std::string heading;  // also the field's accessibility label
    std::string placeholder;
    std::string initial;  // the field's text each time the editor is shown
    std::vector<std::string> suggestions;  // offered in this order, the first six
    bool canClear = false;
    std::function<void(const std::string&)> onSave;
    std::function<void()> onClear;
    std::shared_ptr<platform::ui::Pasteboard> pasteboard;  // for the field; none: the general one

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
