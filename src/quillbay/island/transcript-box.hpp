#pragma once
// The live transcript under the level lane while a recording runs and while it is filed:
// the settled runs followed by the words the recogniser may still change, in a box 53 pt
// high (as tall as the panel allows while enlarged for reading).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view.hpp"
#include "transcription/live-panel.hpp"

namespace quillbay {

class Presentation;
class SessionModel;

// The panel text of the runs, then the volatile words after one blank when both are there.
std::string transcriptText(const std::vector<transcription::LivePanelRun>& runs, const std::string& volatileText);

struct TranscriptBox {
    std::string text;  // empty: the waiting text, if any
    std::optional<std::string> waitingFor;
    bool expanded = false;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const TranscriptBox&) const = default;
    static constexpr double height = 53;
    static constexpr double lineSpacing = 3;
};

platform::ui::View LiveTranscriptBox(std::shared_ptr<SessionModel> session, std::shared_ptr<Presentation> presentation,
                                     std::optional<std::string> waitingFor);

}  // namespace quillbay
