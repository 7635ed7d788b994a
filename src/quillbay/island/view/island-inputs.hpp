#pragma once
// What the island view is fed: the models it reads, the screens of its tabs, the intents it
// calls back with and the panel menu's actions. The shell holds these without the view.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/island/model/island-rules.hpp"
#include "quillbay/island/view/recorder-stage.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/store/status-document.hpp"
#include "updates/panel-notice.hpp"

namespace platform {
class UserDefaults;
}

namespace quillbay {

class SessionModel;
class SpeakerLabeller;

struct IslandCallbacks {
    std::function<void(bool hovering)> onHover;  // the pointer entered or left the hit area
    std::function<void(bool open)> onLibrary;  // true opens on the library tab, false closes
    std::function<void(Presentation::Mode mode)> onTab;
    std::function<void()> onWantsTyping;  // a text field wants the keyboard
    std::function<void(std::vector<std::filesystem::path> files)> onDropFiles;
};

// The screens of the library, vocabulary and settings tabs (none: an empty layer).
struct IslandScreens {
    std::function<platform::ui::View()> library;
    std::function<platform::ui::View()> vocabulary;
    std::function<platform::ui::View()> settings;
};

// What the island reads of the library and asks of it; the shell ties these to the library.
struct IslandLibrary {
    // Whose changes redraw the tab bar, and the status document it reads (none: no document).
    std::shared_ptr<platform::ui::ObservableObject> changes;
    std::function<std::optional<StatusDocument>()> document;
    // Checks the models again, as the settings pane comes into view.
    std::function<void()> checkModels;
    // Shows a note in the library's window (none: nothing to open).
    std::function<void(const std::string& noteID)> openNote;
};

// What the island reads besides its callbacks.
struct IslandModels {
    std::shared_ptr<Presentation> presentation;
    std::shared_ptr<SessionModel> session;
    IslandLibrary library;
    // The speaker labeller whose running job the saved card names (none: never).
    std::shared_ptr<SpeakerLabeller> labeller;
    // The clock the presentation's transitions are timed on (none: the host's).
    std::function<double()> now;
    IslandScreens screens;
    // Whether the screen may be recorded; Linux asks no permission for it.
    bool screenRecordingGranted = true;
    // The idle stage's update line (none: silent) and where the first-run hint is marked
    // seen (none: the standard defaults).
    UpdateLine updateLine;
    std::shared_ptr<platform::UserDefaults> defaults;
    // The Ask-AI pill and hint of the saved card.
    AskAISlot askAI;
    // A frame of the open or close motion, drawn still (none: the motion runs).
    std::optional<Midflight> midflight;
    // Where the island's trace lines go (none: the process's trace file).
    std::function<void(const std::function<std::string()>& message)> trace;
};

// What the panel menu's last three items do: reveal the store's folder, open the
// walk-through from its start (the shell gives it) and ask the application to quit.
struct IslandMenuActions {
    std::function<void()> revealStore;
    std::function<void()> welcomeTour;
    std::function<void()> quit;
    // The running application's reveal and quit; no walk-through.
    static IslandMenuActions live();
};

}  // namespace quillbay
