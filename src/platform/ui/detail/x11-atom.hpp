#pragma once
// An X atom by its name, interned on the given connection, a window's property, the events a
// connection hears of a window, a screen's root window and its XEmbed system tray.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace platform::ui::detail {

// XCB_ATOM_NONE where the server gave no answer.
xcb_atom_t internedAtom(xcb_connection_t* connection, std::string_view name);
// The same in two halves, so that the question goes out with others and one wait takes
// their answers.
xcb_intern_atom_cookie_t askAtom(xcb_connection_t* connection, std::string_view name);
xcb_atom_t internedAtom(xcb_connection_t* connection, xcb_intern_atom_cookie_t asked);

// A window's property as the server answers it, freed with the answer; none where the window
// is gone (its error taken here, not left for Qt to report).
using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;
PropertyReply windowProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                             std::uint32_t words);

// Adds events to those this connection hears of a window (one mask per client and window,
// which Qt's own requests share); asks the server once, and changes nothing when they are
// there already. Which of them were not there before.
std::uint32_t listenTo(xcb_connection_t* connection, xcb_window_t window, std::uint32_t events);
// The same in two halves: the window's events asked, then added to from the answer.
xcb_get_window_attributes_cookie_t askListening(xcb_connection_t* connection, xcb_window_t window);
std::uint32_t listenTo(xcb_connection_t* connection, xcb_window_t window, xcb_get_window_attributes_cookie_t asked,
                       std::uint32_t events);

// Takes those events off again (only those a listenTo added, lest Qt's go too).
void stopListeningTo(xcb_connection_t* connection, xcb_window_t window, std::uint32_t events);

// The root window of the connection's screen numbered so (Xlib's DefaultScreen for the one
// the display was opened on, which need not be the first); none past the last.
xcb_window_t rootOf(xcb_connection_t* connection, int screen);

// The XEmbed system tray of the screen numbered so: the owner of _NET_SYSTEM_TRAY_S<screen>,
// none without one.
xcb_window_t systemTrayOwner(xcb_connection_t* connection, int screen);

// The foreground colour that tray asks its icons to draw in (the first three of the twelve
// cardinals of its _NET_SYSTEM_TRAY_COLORS, each 0 to 65535), as 0xRRGGBB; none without a
// tray or the property.
std::optional<unsigned> systemTrayForeground(xcb_connection_t* connection, int screen);

// The application's own X connection and the screen Qt opened its display on, however it
// was named to Qt; none where no application holds an X display. The connection lasts as
// long as the process.
struct ApplicationX11 {
    xcb_connection_t* connection;
    int screen;
};
std::optional<ApplicationX11> applicationX11();

}  // namespace platform::ui::detail
