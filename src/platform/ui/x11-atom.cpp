#include "platform/ui/detail/x11-atom.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace platform::ui::detail {

xcb_atom_t internedAtom(xcb_connection_t* connection, std::string_view name) {
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace platform::ui::detail
