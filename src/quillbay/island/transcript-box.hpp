#pragma once
// The live transcript under the level lane while a recording runs and while it is filed:
// the runs of the window the reading state chooses, then the words the recogniser may still
// change, in a box 53 pt high (as tall as the panel allows while enlarged). Live it is a
// scroll view resting at its end, whose scrolls by hand start and stop reading, with "Live"
// over its corner while reading; offscreen it shows the text from its top when it fits, else
// its last lines.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view.hpp"
#include "transcription/live-panel.hpp"

namespace quillbay {

class Presentation;
class SessionModel;
class TranscriptReading;

// The panel text of the runs, then the volatile words after one blank when both are there.
std::string transcriptText(const std::vector<transcription::LivePanelRun>& runs, const std::string& volatileText);

platform::ui::View LiveTranscriptBox(std::shared_ptr<SessionModel> session, std::shared_ptr<Presentation> presentation,
                                     std::shared_ptr<TranscriptReading> reading, std::optional<std::string> waitingFor);

struct TranscriptBoxLook {
    static constexpr double height = 53;
    static constexpr double lineSpacing = 3;
    static constexpr double fade = 14;  // the top fade over an overflowing text
};

}  // namespace quillbay
