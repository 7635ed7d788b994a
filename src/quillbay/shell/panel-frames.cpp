/*
 * Works out the panel's rectangles from values passed in, keeping no state between calls.
 * windowFrame depends on the geometry and motion preset alone, so it stays the same while tabs and
 * phases change. bodyRect picks a height for the tab and phase and adds what captionHeight and
 * noticeHeight measure. drawnBodyRect instead starts from the body size and panel frame recorded
 * in State, so it can differ from the target that bodyRect gives.
 */
#include "quillbay/shell/panel-frames.hpp"

#include <algorithm>
#include <cmath>

#include "platform/ui/text-metrics.hpp"
#include "quillbay/island/view/recorder-stage.hpp"
#include "quillbay/panel/model/panel-decisions.hpp"

namespace quillbay {

using platform::ui::Rect;
using platform::ui::Size;
using Phase = Session::Phase::Kind;

Rect PanelFrames::windowFrame(const DudidGeometry& geometry, Motion::Preset preset) {
    const Rect largest = geometry.expandedBody(largestOpenHeight, minimumOpenWidth);
    // With y pointing up, lowering y by 34 and adding 34 to the height puts that margin below the
    // body and leaves the top edge in place; the sides get 18 each.
    const Rect padded{largest.x - 18, largest.y - 34, largest.width + 36, largest.height + 34};
    const Rect r = clamped(padded, geometry.screenFrame);
    const Rect& screen = geometry.screenFrame;
    // An empty screen gives nothing to limit the overshoot by, so the padded frame is returned
    // without extra room.
    if (screen.isEmpty()) return r;
    const Size closed = geometry.dudidRect ? geometry.dudidRect->size() : Size{148, 26};
    Motion::Room room = Motion::overshootRoom(closed, largest.size(), preset);
    // The room stays on screen and out of the lowest fifth of it.
    const double below = r.minY() - (screen.minY() + 0.2 * screen.height);
    // On a screen from 0 to 1000, a frame whose bottom is at 450 may grow down by at most 450 -
    // 200 = 250. A frame already inside the lowest fifth gives a negative value, which becomes no
    // room.
    room.bottom = std::min(room.bottom, std::max(below, 0.0));
    // The narrower of the two side gaps limits both sides, so the frame widens evenly and keeps
    // its centre.
    const double beside = std::min(screen.maxX() - r.maxX(), r.minX() - screen.minX());
    room.side = std::min(room.side, std::max(beside, 0.0));
    return {r.minX() - room.side, r.minY() - room.bottom, r.width + 2 * room.side, r.height + room.bottom};
}

Rect PanelFrames::clamped(const Rect& rect, const Rect& screen) {
    if (screen.isEmpty()) return rect;
    // A screen 800 high allows 0.7 * 800 = 560; one 1080 high would allow 756, so the 720 cap
    // applies.
    const double maxH = std::min(0.7 * screen.height, 720.0), maxW = std::min(0.9 * screen.width, 900.0);
    if (rect.height <= maxH && rect.width <= maxW) return rect;
    const double w = std::min(maxW, rect.width), h = std::min(maxH, rect.height);
    return {rect.midX() - w / 2, rect.maxY() - h, w, h};
}

double PanelFrames::captionHeight(const std::string& text, double width, std::optional<int> maximumLines, double pointSize) {
    const platform::ui::Font font = platform::ui::Font::system(pointSize);
    // The height of one line serves twice: as the least height, so empty text still takes a line,
    // and as the unit for maximumLines.
    const double line = std::ceil(platform::ui::measureText("Mg", font, std::nullopt).height);
    const double wrapped = std::ceil(platform::ui::measureText(text, font, std::max(width - 8, 80.0)).height);
    const double full = std::max(line, wrapped);
    return maximumLines ? std::min(line * *maximumLines, full) : full;
}

double PanelFrames::noticeHeight(const updates::PanelNotice& notice, double contentWidth) {
    using Kind = updates::PanelNotice::Kind;
    using Step = updates::UpdateInstallStep::Kind;
    if (notice.kind == Kind::silent) return 0;
    bool underWay = false;
    if (notice.kind == Kind::installing) {
        switch (notice.step.kind) {
        case Step::downloading:
        case Step::idle:
        case Step::verifying:
        case Step::extracting:
        case Step::staging: underWay = true; break;
        default: break;
        }
    }
    // Only an installation in one of the steps listed above takes the small 4-point allowance;
    // every other notice that is not silent takes 28.
    const double above = underWay ? 4 : 28;
    return above + captionHeight(notice.text(), contentWidth, 6, 10) + 24 + 6;
}

Rect PanelFrames::bodyRect(const State& s, bool expanded, const updates::PanelNotice& notice, bool firstRunHint) {
    const DudidGeometry& g = s.geometry;
    if (!expanded) {
        // The closed body is measured as if the notch showed, whatever the switch says.
        const CollapsedChrome chrome = DudidChrome::collapsed(true, g.hasDudid(), s.phase == Phase::recording,
                                                              s.phase == Phase::saving, s.stealthMode);
        return g.collapsedBody(chrome == CollapsedChrome::housingAndTab || chrome == CollapsedChrome::housingAndSavingTab);
    }
    // Only the width matters here, as text must be measured before the height is known; the last
    // line asks again with the real height and the same minimum width.
    const double w0 = g.expandedBody(0, minimumOpenWidth).width;
    double h = 0;
    switch (s.mode) {
    case Presentation::Mode::settings: h = s.updateFeedConfigured ? 490 : 378; break;
    case Presentation::Mode::library:
    // Equal to largestOpenHeight. A taller fixed height in this switch needs that constant raised
    // too, since windowFrame sizes the window from it.
    case Presentation::Mode::vocabulary: h = 498; break;
    case Presentation::Mode::recorder: {
        // For a w0 of 470 the content is 400 wide with a housing and 438 without; the floor of 120
        // keeps the text measurable.
        const double cw = std::max(w0 - (g.hasDudid() ? 70 : 32), 120.0);
        if (s.phase == Phase::idle) {
            // The update notice and first-run hint count only while idle: a silent notice with the
            // hint gives 314 + 0 + 64 = 378.
            h = 314 + noticeHeight(notice, cw - 18) + (firstRunHint ? 64 : 0);
        } else {
            h = 387;
            if (s.warningLine && !s.warningLine->empty()) h += captionHeight(*s.warningLine, cw - 11, 3, 11) + 24;
            if (s.systemAudioCaveat && !s.systemAudioCaveat->empty())
                h += captionHeight(*s.systemAudioCaveat, cw - 4, std::nullopt, 10) + systemAudioCaveatSpacing;
            // An open transcript raises the height to at least 498 instead of adding to it, so the
            // captions above are absorbed until they pass that height.
            if (s.transcriptExpanded && (s.phase == Phase::recording || s.phase == Phase::saving)) h = std::max(h, 498.0);
        }
        break;
    }
    }
    return g.expandedBody(h, minimumOpenWidth);
}

Rect PanelFrames::drawnBodyRect(const State& s) {
    const double bw = s.bodySize.width, bh = s.bodySize.height;
    if (bw <= 0 || bh <= 0) return {};
    // The inset on each side: with d = 22, a body 500 wide centred on 960 gives x = 960 - 250 + 22
    // = 732 and width 456. The 3 taken from the height comes off the bottom, so the top stays on
    // the panel's top edge.
    const double d = s.expanded && s.geometry.hasDudid() ? 22 : 3;
    return {s.panelFrame.midX() + s.bodyOffsetX - bw / 2 + d, s.panelFrame.maxY() - bh + 3, std::max(bw - 2 * d, 0.0),
            std::max(bh - 3, 0.0)};
}

bool PanelFrames::showsCollapsedTab(const State& s) {
    // Passes the real dudidVisible where bodyRect passes true, so the answer here can differ from
    // the closed size measured there.
    const CollapsedChrome chrome = DudidChrome::collapsed(s.dudidVisible, s.geometry.hasDudid(), s.phase == Phase::recording,
                                                          s.phase == Phase::saving, s.stealthMode);
    return chrome == CollapsedChrome::housingAndTab || chrome == CollapsedChrome::housingAndSavingTab;
}

}  // namespace quillbay
