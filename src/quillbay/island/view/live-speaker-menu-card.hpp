#pragma once
// The small card over the live transcript that edits one line's speaker: the first step
// offers naming the speaker and, for a settled line, moving the line; the moving step lists
// the recording's speakers and a new one; the two typing steps are the name editor. It holds
// no state: the step is its host's, and every choice goes back through the callbacks.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view.hpp"
#include "quillbay/panel/model/live-speaker-menu.hpp"
#include "transcription/live-speaker-overrides.hpp"

namespace quillbay {

struct LiveSpeakerMenuCard {
    LiveSpeakerEditing editing;
    std::vector<std::string> suggestions;
    std::function<void(std::optional<LiveSpeakerEditing>)> onStep;  // none closes the card
    std::function<void(const std::string& slot, const std::string& name)> onName;
    std::function<void(const transcription::LiveBlock& block, const transcription::LiveSpeakerOverrides::Target& target)> onMove;
    std::function<void()> onWantsTyping;  // before a typing step
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }

    static constexpr double width = 240;
    static constexpr double listHeight = 200;  // the speaker list scrolls past this
    static constexpr std::size_t editorSuggestions = 3;
};

}  // namespace quillbay
