#pragma once
// An X atom by its name, interned on the given connection.

#include <xcb/xcb.h>

#include <string_view>

namespace platform::ui::detail {

// XCB_ATOM_NONE where the server gave no answer.
xcb_atom_t internedAtom(xcb_connection_t* connection, std::string_view name);

}  // namespace platform::ui::detail
