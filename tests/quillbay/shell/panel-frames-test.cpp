/*
 * Pins the sizes and places PanelFrames computes for the window, the open and closed body,
 * captions and notices. The tests build a DudidGeometry from a made-up screen, fill a State where
 * one is needed and compare with numbers worked out by hand. y grows upwards, so maxY() is the top
 * edge, which stays put while windows and bodies grow downwards. The window is sized for the
 * largest body, whatever the tab or phase.
 */
#include "quillbay/shell/panel-frames.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace quillbay {
namespace {

using platform::ui::Rect;
using Phase = Session::Phase::Kind;

// A screen at the origin with a 24-point menu bar and, when housingWidth is given, a
// housing of that width centred at the top.
DudidGeometry geometryOf(double width, double height, std::optional<double> housingWidth = std::nullopt) {
    platform::ui::Screen s;
    s.name = "Screen";
    s.frame = {0, 0, width, height};
    s.visibleFrame = {0, 0, width, height - 24};
    if (housingWidth) {
        // Also the width of the strip on either side: a screen of 1440 with a housing of 200 gives
        // x = 620, so the strips cover 0 to 620 and 820 to 1440 and leave the housing between
        // them.
        const double x = (width - *housingWidth) / 2;
        s.safeAreaTop = 32;
        s.auxiliaryTopLeftArea = Rect{0, height - 32, x, 32};
        s.auxiliaryTopRightArea = Rect{x + *housingWidth, height - 32, x, 32};
    }
    return DudidGeometry::of(s);
}

TEST(PanelFrames, TheWindowIsTheLargestBodyWithItsMarginAndTheOvershootRoom) {
    const DudidGeometry g = geometryOf(1440, 900, 200);
    const Rect largest = g.expandedBody(498, 470);
    EXPECT_EQ(largest.size(), (platform::ui::Size{508, 498}));
    // 18 points on both sides and 34 below, none above: 508 + 36 = 544 and 498 + 34 = 532.
    const Rect padded{largest.x - 18, largest.y - 34, 544, 532};
    EXPECT_EQ(PanelFrames::clamped(padded, g.screenFrame), padded);  // within 630 tall and 900 wide
    const auto room = Motion::overshootRoom({200, 32}, {508, 498}, Motion::Preset::bouncy);
    const Rect frame = PanelFrames::windowFrame(g, Motion::Preset::bouncy);
    // The overshoot room is added left, right and below only, so the window's top stays on the
    // screen's edge.
    EXPECT_EQ(frame, (Rect{padded.x - room.side, padded.y - room.bottom, 544 + 2 * room.side, 532 + room.bottom}));
    EXPECT_EQ(frame.maxY(), 900);
}

TEST(PanelFrames, ASmallScreenClampsTheWindowKeepingItsTopAndCentre) {
    const DudidGeometry g = geometryOf(1280, 720);
    const Rect largest = g.expandedBody(498, 470);
    // Without a housing the body is 470 wide instead of 508, hence 470 + 36 = 506.
    const Rect padded{largest.x - 18, largest.y - 34, 506, 532};
    const Rect clamped = PanelFrames::clamped(padded, g.screenFrame);
    EXPECT_NEAR(clamped.x, 640 - 253, 1e-9);
    EXPECT_NEAR(clamped.maxY(), padded.maxY(), 1e-9);
    EXPECT_NEAR(clamped.width, 506, 1e-9);
    // The height limit is 0.7 of the screen: 720 gives 504, less than the padded 532. The lower
    // edge moves up, since maxY() is kept.
    EXPECT_NEAR(clamped.height, 504, 1e-9);
    // An empty screen rectangle means no clamping. In the next check 2000 is cut to 900 around the
    // unchanged centre 1000, so x becomes 550.
    EXPECT_EQ(PanelFrames::clamped(padded, Rect{}), padded);
    EXPECT_EQ(PanelFrames::clamped(Rect{0, 0, 2000, 100}, Rect{0, 0, 1920, 1080}), (Rect{550, 0, 900, 100}));
    // The room below never reaches into the lowest fifth of the screen.
    const Rect frame = PanelFrames::windowFrame(g, Motion::Preset::bouncy);
    EXPECT_LE(frame.minY(), clamped.minY());
    EXPECT_GE(frame.minY(), 0.2 * 720);
    EXPECT_NEAR(frame.maxY(), clamped.maxY(), 1e-9);
    EXPECT_LE(frame.width, 1280);
}

TEST(PanelFrames, TheOvershootRoomStaysOnTheScreen) {
    // A narrow screen: the padded body nearly fills it, so the side room shrinks to what is left.
    const DudidGeometry g = geometryOf(560, 900, 100);
    const Rect frame = PanelFrames::windowFrame(g, Motion::Preset::bouncy);
    EXPECT_GE(frame.minX(), 0);
    EXPECT_LE(frame.maxX(), 560);
    EXPECT_GE(frame.minY(), 0.2 * 900);
}

TEST(PanelFrames, CaptionsAreWholeLinesAndAtMostTheirLimit) {
    const double line = PanelFrames::captionHeight("Mg", 300, std::nullopt, 11);
    EXPECT_GT(line, 10);
    EXPECT_EQ(line, std::ceil(line));
    EXPECT_EQ(PanelFrames::captionHeight("", 300, 3, 11), line);
    const std::string long_ = "The microphone has been silent for a while; check that the right input is chosen "
                              "and that nothing mutes it, then speak again to see the meter move.";
    const double full = PanelFrames::captionHeight(long_, 120, std::nullopt, 11);
    // The text has to need more than three lines, or the limit tested next would change nothing.
    EXPECT_GT(full, 3 * line);
    EXPECT_EQ(PanelFrames::captionHeight(long_, 120, 3, 11), 3 * line);
    // Narrow widths wrap at no less than 80 points.
    EXPECT_EQ(PanelFrames::captionHeight(long_, 10, std::nullopt, 11), PanelFrames::captionHeight(long_, 88, std::nullopt, 11));
}

TEST(PanelFrames, NoticesAddTheirTextAndMargins) {
    using updates::PanelNotice;
    using updates::UpdateInstallStep;
    EXPECT_EQ(PanelFrames::noticeHeight(PanelNotice::silent(), 380), 0);
    const PanelNotice downloading = PanelNotice::installing(UpdateInstallStep::downloading(0.4));
    EXPECT_EQ(PanelFrames::noticeHeight(downloading, 380),
              PanelFrames::captionHeight(downloading.text(), 380, 6, 10) + 34);
    const PanelNotice refused = PanelNotice::installing(UpdateInstallStep::refused({}));
    EXPECT_EQ(PanelFrames::noticeHeight(refused, 380), PanelFrames::captionHeight(refused.text(), 380, 6, 10) + 58);
    const PanelNotice whatsNew = PanelNotice::whatsNew("2.1", std::nullopt);
    EXPECT_EQ(PanelFrames::noticeHeight(whatsNew, 380), PanelFrames::captionHeight(whatsNew.text(), 380, 6, 10) + 58);
}

TEST(PanelFrames, TheOpenBodysHeightFollowsTheTabAndThePhase) {
    PanelFrames::State s;
    s.geometry = geometryOf(1440, 900, 200);
    const auto silent = updates::PanelNotice::silent();
    // Reads s by reference, so each assignment below shows in the next call. The fields carry over
    // from step to step unless set again.
    auto height = [&](bool hint = false) { return PanelFrames::bodyRect(s, true, silent, hint).height; };
    EXPECT_EQ(height(), 314);
    EXPECT_EQ(height(true), 378);
    s.phase = Phase::recording;
    EXPECT_EQ(height(), 387);
    s.transcriptExpanded = true;
    EXPECT_EQ(height(), 498);
    s.phase = Phase::saved;
    EXPECT_EQ(height(), 387);  // enlarged only while recording or saving
    s.phase = Phase::saving;
    s.transcriptExpanded = false;
    s.warningLine = "No sound reaches the microphone.";
    // The body is 508 wide, so the content is 438 and the warning wraps at 427; the lower limit of
    // 120 does not come into play.
    const double cw = std::max(508.0 - 70, 120.0);
    EXPECT_EQ(height(), 387 + PanelFrames::captionHeight(*s.warningLine, cw - 11, 3, 11) + 24);
    s.warningLine = "";
    EXPECT_EQ(height(), 387);
    // The phase is still saving, yet settings has a height of its own: 378, and 112 more with an
    // update feed.
    s.mode = Presentation::Mode::settings;
    EXPECT_EQ(height(), 378);
    s.updateFeedConfigured = true;
    EXPECT_EQ(height(), 490);
    s.mode = Presentation::Mode::library;
    EXPECT_EQ(height(), 498);
    EXPECT_EQ(PanelFrames::bodyRect(s, true, silent, false).width, 508);
}

TEST(PanelFrames, TheClosedBodyIgnoresTheNotchSwitchButTheTabDoesNot) {
    PanelFrames::State s;
    s.geometry = geometryOf(1440, 900, 200);
    s.phase = Phase::recording;
    s.dudidVisible = false;
    const auto silent = updates::PanelNotice::silent();
    EXPECT_EQ(PanelFrames::bodyRect(s, false, silent, false), s.geometry.collapsedBody(true));
    EXPECT_FALSE(PanelFrames::showsCollapsedTab(s));
    s.dudidVisible = true;
    EXPECT_TRUE(PanelFrames::showsCollapsedTab(s));
    s.stealthMode = true;
    EXPECT_FALSE(PanelFrames::showsCollapsedTab(s));
    // In stealth the closed body shrinks to the bare housing, even while recording. dudidRect can
    // be dereferenced because this geometry was given a housing.
    EXPECT_EQ(PanelFrames::bodyRect(s, false, silent, false), *s.geometry.dudidRect);
    s.stealthMode = false;
    s.phase = Phase::saving;
    EXPECT_TRUE(PanelFrames::showsCollapsedTab(s));
    s.phase = Phase::idle;
    EXPECT_FALSE(PanelFrames::showsCollapsedTab(s));
}

TEST(PanelFrames, TheDrawnBodyIsTheBodyWithoutItsMargin) {
    PanelFrames::State s;
    s.geometry = geometryOf(1440, 900, 200);
    s.panelFrame = {400, 300, 640, 600};
    EXPECT_EQ(PanelFrames::drawnBodyRect(s), Rect{});  // before the first frame update
    s.bodySize = {508, 314};
    s.bodyOffsetX = 10;
    s.expanded = true;
    // The panel's centre is 400 + 320 = 720 and its top 900. With the offset of 10, half the
    // body's width of 254 and a side margin of 22, x is 498; y is 589 and the width 464. Closed,
    // the width loses only 6 in all.
    EXPECT_EQ(PanelFrames::drawnBodyRect(s), (Rect{720 + 10 - 254 + 22, 900 - 314 + 3, 508 - 44, 311}));
    s.expanded = false;
    EXPECT_EQ(PanelFrames::drawnBodyRect(s).width, 502);
}

}  // namespace
}  // namespace quillbay
