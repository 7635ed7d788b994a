#pragma once
// The live transcript under the level lane while a recording runs and while it is filed:
// the runs of the window the reading state chooses, each speaker label a pill, then the
// words the recogniser may still change, in a box 53 pt high (as tall as the panel allows while enlarged). Live it is a
// scroll view resting at its end, whose scrolls by hand start and stop reading, with "Live"
// over its corner while reading; offscreen it shows the text from its top when it fits, else
// its last lines.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view.hpp"
#include "quillbay/panel/view/live-panel-text.hpp"
#include "transcription/live-panel.hpp"

namespace quillbay {

class LiveSpeakerControl;
class Presentation;
class SessionModel;
class TranscriptReading;

// The box's text: the window's runs with their speaker pills, linked while recording, then
// the volatile words (after one blank when both are there) on their faint ground.
std::vector<LivePanelTextRun> transcriptText(const std::vector<transcription::LivePanelRun>& window,
                                             const std::map<std::string, std::int64_t>& numbers, const std::string& volatileText,
                                             bool recording);

// A click on a speaker pill goes to speakers (none: the pills take no clicks).
platform::ui::View LiveTranscriptBox(std::shared_ptr<SessionModel> session, std::shared_ptr<Presentation> presentation,
                                     std::shared_ptr<TranscriptReading> reading, std::shared_ptr<LiveSpeakerControl> speakers,
                                     std::optional<std::string> waitingFor);

struct TranscriptBoxLook {
    static constexpr double height = 53;
    static constexpr double lineSpacing = 3;
    static constexpr double fade = 14;  // the top fade over an overflowing text
};

}  // namespace quillbay
