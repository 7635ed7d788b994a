#pragma once
// The view the notch panel hosts. This one is the least of it: the body's outline drawn at
// every frame of a running transition (the notch shape on a screen with a housing, the
// capsule without), the tab's name while the panel is open, the hover report and the drop
// target. The recorder, library, vocabulary and settings screens take its place as they land.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/view.hpp"
#include "quillbay/island/presentation.hpp"

namespace quillbay {

class SessionModel;

struct IslandCallbacks {
    std::function<void(bool hovering)> onHover;  // the pointer entered or left the body
    std::function<void(bool open)> onLibrary;
    std::function<void(Presentation::Mode mode)> onTab;
    std::function<void()> onWantsTyping;  // a text field wants the keyboard
    std::function<void(std::vector<std::filesystem::path> files)> onDropFiles;
};

// The tab's name as the panel shows it: "Recorder", "Library", "Vocabulary", "Settings".
const char* tabTitle(Presentation::Mode mode);

// now is the clock the presentation's transitions are timed on (none: the host's).
platform::ui::View IslandView(std::shared_ptr<Presentation> presentation, std::shared_ptr<SessionModel> session,
                              IslandCallbacks callbacks, std::function<double()> now = {});

}  // namespace quillbay
