#pragma once
// The island view's small rules, free of any window: the elapsed-time text, the content's
// look while it is hidden, the outline of the area that takes the pointer, the tab bar's
// hint and attention mark, the first-use hint and what the panel menu's record item does.

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/path.hpp"
#include "quillbay/panel/model/panel-hold.hpp"
#include "quillbay/panel/model/panel-motion.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/store/status-document.hpp"

namespace quillbay {

// Whole minutes (never wrapped into hours), a colon and two-digit seconds; a negative
// time reads 0:00 and the fraction is dropped.
std::string clockString(double seconds);

// How the panel content is scaled, moved and faded.
struct ContentLook {
    double scale = 1;
    double offsetY = 0;  // points; negative is upward
    double opacity = 1;
    bool operator==(const ContentLook&) const = default;
};
// The open or close motion stopped at one moment: what a frame of it shows in place of
// what expanded, contentShown, surfaceShown and the motion preset give.
struct Midflight {
    double openness = 0;  // 0 the closed outline, 1 the open one
    double surfaceOpacity = 0;
    double contentOpacity = 0;
    double contentScale = 1;
    double contentOffsetY = 0;
    double chromeOpacity = 0;  // the capsule and the recording tab
    bool operator==(const Midflight&) const = default;
};

// A midflight moment wins; shown content is plain; hidden content takes the preset's
// starting scale and offset, or none with reduce motion.
ContentLook contentLook(bool contentShown, bool reduceMotion, Motion::Preset preset, const std::optional<Midflight>& midflight);

// 0 closed, 1 open, or the midflight moment's.
double openness(const Presentation& presentation, const std::optional<Midflight>& midflight);
// The notch outline's corners at an openness: 6 to 19 at the top, 14 to 24 at the bottom.
double topCornerRadius(double openness);
double bottomCornerRadius(double openness);

// The four tabs of the open panel, in order.
const std::vector<PanelTab>& panelTabs();
// On the recorder tab with a status document of a store that could be read: the store's
// note count and " notes" (" note" for one).
std::string tabHint(Presentation::Mode mode, const std::optional<StatusDocument>& document);
// A blocker of the severity "blocking" exactly.
bool needsAttention(const std::optional<StatusDocument>& document);
// While the session is idle and the hint was never seen.
std::optional<std::string> firstRunHint(PanelHold::Phase phase, bool seen);

// "Start / stop recording" of the panel's menu: stop while recording, nothing while the
// session asks or saves, else start only when nothing blocks a recording (start() itself
// checks neither).
enum class RecordToggle { start, stop, nothing };
RecordToggle recordToggle(PanelHold::Phase phase, bool recordBlocked);
// The failure card's Dismiss goes back to idle unless a new recording began meanwhile.
bool dismissesFailure(PanelHold::Phase phase);

}  // namespace quillbay
