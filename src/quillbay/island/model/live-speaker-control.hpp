#pragma once
// What the island does with the live transcript's speaker links and with the answers of the
// speaker card: a link of the recording running now opens the card for its line (and reads
// the other notes' speaker names for suggestions, off the main thread), a step of the card
// is stored in the presentation, a name or a move goes to the session and closes the card,
// and leaving a typing step gives the keyboard back. One per island; main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/state.hpp"
#include "quillbay/panel/model/live-speaker-menu.hpp"
#include "transcription/live-panel.hpp"
#include "transcription/live-speaker-overrides.hpp"

namespace platform {
class MainQueue;
}

namespace quillbay {

class Presentation;
class SessionModel;

// What the control reaches outside itself; each left empty is the live one.
struct LiveSpeakerControlEffects {
    platform::MainQueue* mainQueue = nullptr;  // where the scan's result lands
    std::function<std::filesystem::path()> storeRoot;  // QuillStore::resolve()'s root
    // Runs the scan somewhere else: a detached thread of low priority.
    std::function<void(std::function<void()>)> runInBackground;
    std::function<void()> endTyping;  // PanelActions::endTyping
    std::function<void(bool)> escapeOwnedByField;  // PanelEscape::shared().setOwnedByField
};

class LiveSpeakerControl : public platform::ui::ObservableObject {
public:
    using Names = std::map<std::int64_t, std::string>;
    using Effects = LiveSpeakerControlEffects;
    enum class LinkResult { handled, systemAction };

    LiveSpeakerControl(std::shared_ptr<SessionModel> session, std::shared_ptr<Presentation> presentation, Effects effects = {});

    // A click on a link of the transcript's window of runs.
    LinkResult openSpeakerLink(std::string_view url, const std::vector<transcription::LivePanelRun>& runs);
    // Opens the card for the line while a recording runs; another line's card is replaced.
    void openSpeakerMenu(const transcription::LiveBlock& block);
    // The card's step (none closes it); leaving a typing step gives the keyboard back.
    void step(std::optional<LiveSpeakerEditing> next);
    void name(std::int64_t recording, const std::string& slot, const std::string& name);
    void move(std::int64_t recording, const transcription::LiveBlock& block, const transcription::LiveSpeakerOverrides::Target& target);
    void finishSpeakerEdit();
    // The card shown at a step claims Escape for its text field while typing; the card
    // going away (its recording ended) gives up a claim it made.
    void cardShown(bool typing);
    void cardGone();

    // The step to draw: none unless the edit gate is open for the menu's recording.
    std::optional<LiveSpeakerEditing> shownEditing() const;
    // The recording's names, then the other notes' (newest first), each once.
    std::vector<std::string> suggestions(const LiveSpeakerMenu& menu) const;
    // The other notes' speaker names, newest note first, as the last finished scan found them.
    const std::vector<Names>& otherSpeakers() const { return otherSpeakers_; }

private:
    void scanStore();

    std::weak_ptr<SessionModel> session_;
    std::weak_ptr<Presentation> presentation_;
    Effects effects_;
    std::vector<Names> otherSpeakers_;
    bool claimsEscape_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillbay
