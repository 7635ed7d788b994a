#pragma once
// The rectangles of the notch panel: the window's fixed frame (the largest open body with
// a margin, limited to a share of the screen, plus room for the springs' overshoot), the
// target body of the current state with its height by tab and phase, grown by measured
// text, the rectangle the body is drawn in now, and whether the closed chrome shows the
// recording tab. The static ones serve the harnesses too. Screen coordinates (y up).

#include <optional>
#include <string>

#include "platform/ui/geometry.hpp"
#include "quillbay/design/dudid-geometry.hpp"
#include "quillbay/panel/model/panel-motion.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/recording/model/session.hpp"
#include "updates/panel-notice.hpp"

namespace quillbay {

struct PanelFrames {
    // The open body is at least this wide (before the housing's margin); the window is
    // built for an open body this tall.
    static constexpr double minimumOpenWidth = 470;
    static constexpr double largestOpenHeight = 498;

    static platform::ui::Rect windowFrame(const DudidGeometry& geometry, Motion::Preset preset);
    // At most 70 % of the screen's height (720 points) and 90 % of its width (900), keeping
    // the top edge and the horizontal centre.
    static platform::ui::Rect clamped(const platform::ui::Rect& rect, const platform::ui::Rect& screen);
    // The height a caption takes in the system font of pointSize, wrapped at words.
    static double captionHeight(const std::string& text, double width, std::optional<int> maximumLines, double pointSize);
    // The height an update notice adds to the open recorder tab.
    static double noticeHeight(const updates::PanelNotice& notice, double contentWidth);

    // What the remaining rectangles read of the window controller's state.
    struct State {
        DudidGeometry geometry;
        Presentation::Mode mode = Presentation::Mode::recorder;
        bool expanded = false;
        bool transcriptExpanded = false;
        platform::ui::Size bodySize;
        double bodyOffsetX = 0;
        Session::Phase::Kind phase = Session::Phase::Kind::idle;
        std::optional<std::string> warningLine;
        std::optional<std::string> systemAudioCaveat;  // the caption under it
        bool stealthMode = false;
        bool dudidVisible = true;
        platform::ui::Rect panelFrame;
        bool updateFeedConfigured = false;
    };

    // The target body, open (expanded) or closed.
    static platform::ui::Rect bodyRect(const State& state, bool expanded, const updates::PanelNotice& notice,
                                       bool firstRunHint);
    // The body on screen now, without its outer margin; empty before the first frame update.
    static platform::ui::Rect drawnBodyRect(const State& state);
    // Whether the closed chrome shows the recording tab beside the housing (a hidden notch
    // shows none).
    static bool showsCollapsedTab(const State& state);
};

}  // namespace quillbay
