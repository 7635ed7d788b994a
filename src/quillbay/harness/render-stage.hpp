#pragma once
// The picture of one display around the notch panel that every panel shot is drawn on:
// a near-black bezel, the display with rounded top corners (screen content, menu bar and
// housing), and the real island view hosted at the panel window's frame; on the ramp a
// pink outline of the window. A stage is a view value: it measures nothing and touches no
// window, file or setting.

#include <memory>
#include <optional>

#include "platform/ui/geometry.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/harness/render-shot.hpp"

namespace quillbay::harness {

struct Stage {
    Shot shot;
    Backdrop backdrop = Backdrop::light;
    platform::ui::Rect window;  // display coordinates
    platform::ui::Size canvas;
    double originX = 0;  // the display x on the canvas's left edge
    platform::ui::Rect screenFrame;
    std::optional<platform::ui::Rect> dudidRect;
    double bezel = 16;  // from the canvas's top edge to the display's

    // Where a rectangle of display coordinates lands on the canvas (y down).
    platform::ui::Rect onCanvas(const platform::ui::Rect& displayRect) const;
    platform::ui::View view() const;
};

// The settings pane's effects for the shot: they act on nothing (a volatile defaults
// domain, home "/home/you", version "0.4.2", the shot's update feed, an install that links
// nothing) and read the shot's posed update facts and its settings' state.
std::shared_ptr<const settings::SettingsEffects> settingsEffectsOf(const Shot& shot);

// The settings pane of the shot over its library and session, with those effects and the
// shot's Ask-AI pose:
// in the panel's scrolling row stack, as the panel shows it from its top, or with every
// section laid out at full length for a sheet. Not offscreen, it is laid out as the live pane
// is (its text fields live, its sections as long as they are).
platform::ui::View settingsPane(const Shot& shot, bool fullLength, bool offscreen = true);
platform::ui::View settingsPane(const Shot& shot, std::shared_ptr<const settings::SettingsEffects> effects, bool fullLength,
                                bool offscreen = true);

// The island as the live panel hosts it, from the shot's posed models, its menu and
// callbacks doing nothing. Offscreen, it is drawn as a render draws it; not offscreen, it
// has the live panel's structure (scroll views, text fields), which the keyboard walks.
platform::ui::View posedIsland(const Shot& shot, bool offscreen = true);

// The colour of the ramp's outline of the panel window.
inline constexpr platform::ui::Color proofOutline = platform::ui::Color::srgb(1.0, 0.0, 0.6, 0.9);

// Whether the shot draws the recording halo: collapsed, and glowing, or recording with the
// glow-while-recording setting outside stealth.
bool glows(const Shot& shot);
// The halo's rectangle in display coordinates: the collapsed body grown by 60 points to
// the sides and downwards (on all four sides without a housing).
platform::ui::Rect glowRect(const Shot& shot);

}  // namespace quillbay::harness
