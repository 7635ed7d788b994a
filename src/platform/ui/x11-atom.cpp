/*
 * Asks an X server, over XCB, for atoms, window properties, event masks, root windows and the
 * system tray's owner and text colour. The askAtom and askListening halves only send a request;
 * the overload that takes their cookie waits for the reply, so a caller can send several requests
 * before its first wait. The plain overloads do both in one call. Replies are allocated by XCB
 * with malloc, hence the unique_ptr with std::free around each. A request that fails gives a none
 * value, zero or a null reply.
 */
#include "platform/ui/detail/x11-atom.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace platform::ui::detail {

xcb_atom_t internedAtom(xcb_connection_t* connection, std::string_view name) {
    return internedAtom(connection, askAtom(connection, name));
}

// The zero is only_if_exists: the server creates an atom it does not know yet, so a missing name
// is no failure. The length travels with the name, so the view need not end in a NUL.
xcb_intern_atom_cookie_t askAtom(xcb_connection_t* connection, std::string_view name) {
    return xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
}

// Blocks until the reply is there and uses the cookie up: each cookie is good for one call.
xcb_atom_t internedAtom(xcb_connection_t* connection, xcb_intern_atom_cookie_t asked) {
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(connection, asked, nullptr),
                                                                               &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The words argument limits the read in units of 32 bits, from the start of the property, which
// stays on the window. A null reply means the request failed, for instance because the window is
// gone. An absent property or one of another type still gives a reply, so callers must check its
// type, format and length.
PropertyReply windowProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                             std::uint32_t words) {
    xcb_generic_error_t* error = nullptr;
    PropertyReply reply(xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, words), &error),
                        &std::free);
    std::free(error);
    return reply;
}

namespace {

// Setting the event mask replaces all of this client's earlier choice on the window, so the
// present mask is read first and altered. Returns just the bits that were not set before, which is
// what a caller may later take away again.
std::uint32_t changeListening(xcb_connection_t* connection, xcb_window_t window, xcb_get_window_attributes_cookie_t asked,
                              std::uint32_t added, std::uint32_t removed) {
    const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(connection, asked, nullptr), &std::free);
    if (!attributes) return 0;
    // With 0101 set and 0110 added the mask becomes 0111 and the result is 0010.
    const std::uint32_t mask = (attributes->your_event_mask | added) & ~removed;
    if (mask == attributes->your_event_mask) return 0;
    // A window gone meanwhile answers with an error, dropped here: its DestroyNotify, or
    // the read after it, says it is gone.
    xcb_discard_reply(connection, xcb_change_window_attributes_checked(connection, window, XCB_CW_EVENT_MASK, &mask).sequence);
    return added & ~attributes->your_event_mask;
}

}  // namespace

std::uint32_t listenTo(xcb_connection_t* connection, xcb_window_t window, std::uint32_t events) {
    return listenTo(connection, window, askListening(connection, window), events);
}

xcb_get_window_attributes_cookie_t askListening(xcb_connection_t* connection, xcb_window_t window) {
    return xcb_get_window_attributes(connection, window);
}

std::uint32_t listenTo(xcb_connection_t* connection, xcb_window_t window, xcb_get_window_attributes_cookie_t asked,
                       std::uint32_t events) {
    return changeListening(connection, window, asked, events, 0);
}

// Given what listenTo returned, this leaves alone the events that were already listened to before
// it. Zero costs no round trip.
void stopListeningTo(xcb_connection_t* connection, xcb_window_t window, std::uint32_t events) {
    if (events) changeListening(connection, window, askListening(connection, window), 0, events);
}

// Walks the setup data received on connecting, so it asks the server nothing. A screen number past
// the last one gives XCB_WINDOW_NONE.
xcb_window_t rootOf(xcb_connection_t* connection, int screen) {
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen && roots.rem; ++i) xcb_screen_next(&roots);
    return roots.rem ? roots.data->root : xcb_window_t{XCB_WINDOW_NONE};
}

xcb_window_t systemTrayOwner(xcb_connection_t* connection, int screen) {
    const xcb_atom_t selection = internedAtom(connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
    if (selection == XCB_ATOM_NONE) return XCB_WINDOW_NONE;
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr), &std::free);
    return owner ? owner->owner : xcb_window_t{XCB_WINDOW_NONE};
}

std::optional<unsigned> systemTrayForeground(xcb_connection_t* connection, int screen) {
    // Both names asked at once: one wait for the two.
    const std::string selectionName = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    constexpr std::string_view colorsName = "_NET_SYSTEM_TRAY_COLORS";
    const auto selectionAsked = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(selectionName.size()), selectionName.data());
    const auto colorsAsked = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(colorsName.size()), colorsName.data());
    using AtomReply = std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)>;
    // Both replies are taken before either is checked, so no early return leaves one uncollected.
    const AtomReply selection(xcb_intern_atom_reply(connection, selectionAsked, nullptr), &std::free);
    const AtomReply colors(xcb_intern_atom_reply(connection, colorsAsked, nullptr), &std::free);
    if (!selection || !colors) return std::nullopt;
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection->atom), nullptr), &std::free);
    if (!owner || owner->owner == XCB_WINDOW_NONE) return std::nullopt;
    const PropertyReply property = windowProperty(connection, owner->owner, colors->atom, XCB_ATOM_CARDINAL, 12);
    // The three values below are read straight from the reply's memory, so it must hold at least
    // 12 bytes of 32-bit items.
    if (!property || property->type != XCB_ATOM_CARDINAL || property->format != 32 ||
        xcb_get_property_value_length(property.get()) < 3 * 4)
        return std::nullopt;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
    // Each channel is 16 bits wide and its high byte is kept: 0xffff, 0x8080, 0x0000 gives
    // 0xff8000.
    return unsigned(((values[0] >> 8) & 0xff) << 16 | ((values[1] >> 8) & 0xff) << 8 | ((values[2] >> 8) & 0xff));
}

}  // namespace platform::ui::detail
