#pragma once
// The desktop's Reduce Motion setting, followed as it changes: on the main thread a change
// applies to the first motion after that thread has handled the display's notice of it. The
// desktop's animation switch (off meaning reduce) as its settings daemon publishes it on the
// X display (XSETTINGS Gtk/EnableAnimations, which GNOME's, Cinnamon's and MATE's daemons
// mirror from their settings; asked of the server again only once the display says it
// changed), else GNOME's own setting (org.gnome.desktop.interface enable-animations) where it
// exists (on the main thread under Qt's GLib dispatcher, asked of GIO again only once the
// settings say it changed; elsewhere at every read), else the environment variable
// QUILLBAY_REDUCE_MOTION ("1", "true" or "yes"), else off. A harness or test may pose a value
// instead.

#include <optional>
#include <string_view>

namespace platform::ui {

bool reduceMotion();
// Poses the setting (none: the desktop's again).
void poseReduceMotion(std::optional<bool> posed);

// The rule itself: the desktop's animation switch when it has one, else the variable's text.
bool reduceMotionFrom(std::optional<bool> desktopAnimations, const char* variable);

// Gtk/EnableAnimations in the bytes of an XSETTINGS manager's _XSETTINGS_SETTINGS
// property; none where it is not published or the bytes end before it.
std::optional<bool> enableAnimationsInXSettings(std::string_view bytes);

}  // namespace platform::ui
