#pragma once
// An X atom by its name, interned on the given connection, the events a connection hears of
// a window, and a screen's root window.

#include <xcb/xcb.h>

#include <cstdint>
#include <string_view>

namespace platform::ui::detail {

// XCB_ATOM_NONE where the server gave no answer.
xcb_atom_t internedAtom(xcb_connection_t* connection, std::string_view name);

// Adds events to those this connection hears of a window (one mask per client and window,
// which Qt's own requests share); asks the server once, and changes nothing when they are
// there already. Which of them were not there before.
std::uint32_t listenTo(xcb_connection_t* connection, xcb_window_t window, std::uint32_t events);

// Takes those events off again (only those a listenTo added, lest Qt's go too).
void stopListeningTo(xcb_connection_t* connection, xcb_window_t window, std::uint32_t events);

// The root window of the connection's screen numbered so (Xlib's DefaultScreen for the one
// the display was opened on, which need not be the first); none past the last.
xcb_window_t rootOf(xcb_connection_t* connection, int screen);

}  // namespace platform::ui::detail
