#pragma once
// The observable presentation model of the notch panel: whether it is open, the screen's
// housing, the tab, the stealth and notch switches, the live speaker card's step, whether
// the surface and the content show, the body at rest and the running body transition. The
// notch window controller writes it and the island view reads it, on the main thread.
// Every setter but the transition's is equality-gated (observers hear of real changes
// only); a transition write always notifies.

#include <optional>
#include <string>

#include "platform/ui/geometry.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/panel/model/live-speaker-menu.hpp"
#include "quillbay/panel/model/panel-decisions.hpp"
#include "quillbay/panel/model/panel-motion.hpp"

namespace quillbay {

class Presentation : public platform::ui::ObservableObject {
public:
    // The panel's screens, in tab order.
    enum class Mode { recorder, library, vocabulary, settings };
    // The body outline at one moment (also the shape of a transition's rates).
    using Silhouette = quillbay::Silhouette;
    bool expanded() const { return expanded_; }
    void setExpanded(bool value) { assign(expanded_, value); }
    bool hasDudid() const { return hasDudid_; }
    void setHasDudid(bool value) { assign(hasDudid_, value); }
    double dudidHeight() const { return dudidHeight_; }
    void setDudidHeight(double value) { assign(dudidHeight_, value); }
    double dudidHalfWidth() const { return dudidHalfWidth_; }
    void setDudidHalfWidth(double value) { assign(dudidHalfWidth_, value); }
    Mode mode() const { return mode_; }
    void setMode(Mode value) { assign(mode_, value); }
    // The person the vocabulary tab is asked to open.
    const std::optional<std::string>& pendingPersonID() const { return pendingPersonID_; }
    void setPendingPersonID(std::optional<std::string> value) { assign(pendingPersonID_, std::move(value)); }
    bool stealth() const { return stealth_; }
    void setStealth(bool value) { assign(stealth_, value); }
    bool dudidVisible() const { return dudidVisible_; }
    void setDudidVisible(bool value) { assign(dudidVisible_, value); }
    // The live transcript is enlarged for reading.
    bool transcriptExpanded() const { return transcriptExpanded_; }
    void setTranscriptExpanded(bool value) { assign(transcriptExpanded_, value); }
    // The speaker card's step; none: no card.
    const std::optional<LiveSpeakerEditing>& liveSpeakerEditing() const { return liveSpeakerEditing_; }
    void setLiveSpeakerEditing(std::optional<LiveSpeakerEditing> value) { assign(liveSpeakerEditing_, std::move(value)); }
    bool contentShown() const { return contentShown_; }
    void setContentShown(bool value) { assign(contentShown_, value); }
    bool surfaceShown() const { return surfaceShown_; }
    void setSurfaceShown(bool value) { assign(surfaceShown_, value); }
    // What expanded was when the controller last applied the panel frame.
    bool wasExpanded() const { return wasExpanded_; }
    void setWasExpanded(bool value) { assign(wasExpanded_, value); }
    // The body at rest for the current state, and its centre's offset from the window's.
    platform::ui::Size bodySize() const { return bodySize_; }
    void setBodySize(platform::ui::Size value) { assign(bodySize_, value); }
    double bodyOffsetX() const { return bodyOffsetX_; }
    void setBodyOffsetX(double value) { assign(bodyOffsetX_, value); }
    const std::optional<Motion::Transition>& transition() const { return transition_; }
    void setTransition(std::optional<Motion::Transition> value) {
        transition_ = std::move(value);
        notifyChanged();
    }
    // The size the content is laid out at; a component of 0 or less is the content's own.
    platform::ui::Size contentSize() const { return contentSize_; }
    void setContentSize(platform::ui::Size value) { assign(contentSize_, value); }

    // The outline drawn at a moment of the panel's clock: the body at rest without a
    // transition, the transition's sample while it is younger than its duration, else its
    // target.
    Silhouette silhouette(double at) const;
    // Which collapsed chrome to draw for the session's phase.
    CollapsedChrome collapsedChrome(bool recording, bool saving) const {
        return DudidChrome::collapsed(dudidVisible_, hasDudid_, recording, saving, stealth_);
    }

private:
    bool expanded_ = false;
    bool hasDudid_ = false;
    double dudidHeight_ = 0;
    double dudidHalfWidth_ = 0;
    Mode mode_ = Mode::recorder;
    std::optional<std::string> pendingPersonID_;
    bool stealth_ = false;
    bool dudidVisible_ = true;
    bool transcriptExpanded_ = false;
    std::optional<LiveSpeakerEditing> liveSpeakerEditing_;
    bool contentShown_ = false;
    bool surfaceShown_ = false;
    bool wasExpanded_ = false;
    platform::ui::Size bodySize_;
    double bodyOffsetX_ = 0;
    std::optional<Motion::Transition> transition_;
    platform::ui::Size contentSize_;
};

// One tab of the open panel's tab bar: the screen it selects, its title (also its identity
// in the row) and its symbol.
struct PanelTab {
    Presentation::Mode mode = Presentation::Mode::recorder;
    std::string title;
    std::string symbol;  // a symbol name
    bool operator==(const PanelTab&) const = default;
};

}  // namespace quillbay
