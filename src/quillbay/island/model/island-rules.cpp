/*
 * Holds the panel's small decisions as functions of their arguments: texts, corner radii, the
 * content's look, and what the record control does in a given phase. They change no state, so the
 * same input gives the same answer. Where a midflight value is passed, it wins over the resting
 * state, so a transition under way is drawn from its own numbers.
 */
#include "quillbay/island/model/island-rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillbay {

using platform::ui::CornerStyle;
using platform::ui::Path;
using platform::ui::Rect;
using platform::ui::Shape;

std::string clockString(double seconds) {
    // Callers pass finite values; a stray NaN or infinity still reads as 0:00.
    const double whole = std::isfinite(seconds) ? std::floor(std::max(seconds, 0.0)) : 0;
    // The cap keeps the conversion within long long, where a larger double would be undefined
    // behaviour. Minutes are not carried into hours: 75.9 gives "1:15" and 3600 gives "60:00".
    const long long total = static_cast<long long>(std::min(whole, 9.0e15));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

ContentLook contentLook(bool contentShown, bool reduceMotion, Motion::Preset preset, const std::optional<Midflight>& midflight) {
    if (midflight) return {midflight->contentScale, midflight->contentOffsetY, midflight->contentOpacity};
    if (contentShown) return {1, 0, 1};
    // Under reduce motion hidden content keeps its full size and place, so only its opacity
    // changes on the way in.
    if (reduceMotion) return {1, 0, 0};
    const Motion::Content start = Motion::Content::of(preset);
    return {start.scale, start.offsetY, 0};
}

double openness(const Presentation& presentation, const std::optional<Midflight>& midflight) {
    if (midflight) return midflight->openness;
    return presentation.expanded() ? 1 : 0;
}

// Runs from 6 closed to 19 open, and the bottom radius from 14 to 24; halfway they are 12.5 and
// 19. Neither clamps, so an openness outside 0 to 1 carries on along the same line.
double topCornerRadius(double openness) { return 6 + 13 * openness; }
double bottomCornerRadius(double openness) { return 14 + 10 * openness; }

const std::vector<PanelTab>& panelTabs() {
    using Mode = Presentation::Mode;
    static const std::vector<PanelTab> tabs{{Mode::recorder, "Record", "mic"},
                                            {Mode::library, "Library", "books.vertical"},
                                            {Mode::vocabulary, "Personalize", "character.book.closed"},
                                            {Mode::settings, "Settings", "gearshape"}};
    return tabs;
}

std::string tabHint(Presentation::Mode mode, const std::optional<StatusDocument>& document) {
    // A store that could not be read has no count to tell: its 0 is not the user's notes.
    if (mode != Presentation::Mode::recorder || !document || document->store.error) return {};
    return std::to_string(document->store.noteCount) + (document->store.noteCount == 1 ? " note" : " notes");
}

// False without a document, and blockers that are not blocking do not count.
bool needsAttention(const std::optional<StatusDocument>& document) {
    return document && std::any_of(document->blockers.begin(), document->blockers.end(),
                                   [](const Blocker& blocker) { return blocker.isBlocking(); });
}

std::optional<std::string> firstRunHint(PanelHold::Phase phase, bool seen) {
    if (phase == PanelHold::Phase::idle && !seen) return "Hover the notch any time. Press record to start.";
    return std::nullopt;
}

RecordToggle recordToggle(PanelHold::Phase phase, bool recordBlocked) {
    switch (phase) {
    // The block is not consulted here, so a recording already running can still be stopped when
    // starting one is blocked.
    case PanelHold::Phase::recording: return RecordToggle::stop;
    case PanelHold::Phase::requesting:
    case PanelHold::Phase::saving: return RecordToggle::nothing;
    case PanelHold::Phase::idle:
    case PanelHold::Phase::saved:
    case PanelHold::Phase::failed: return recordBlocked ? RecordToggle::nothing : RecordToggle::start;
    }
    return RecordToggle::nothing;
}

bool dismissesFailure(PanelHold::Phase phase) {
    // True in idle, saved and failed, the same three phases in which recordToggle may start a
    // recording.
    return phase != PanelHold::Phase::requesting && phase != PanelHold::Phase::recording && phase != PanelHold::Phase::saving;
}

}  // namespace quillbay
