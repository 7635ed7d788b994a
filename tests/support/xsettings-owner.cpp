/*
 * Encodes integer settings as XSETTINGS bytes and serves them from a window of its own on an X
 * display. The constructor connects, creates the window, publishes the first settings, takes the
 * selection and then announces it. Later calls of publish replace the property under a higher
 * serial. xcb only queues requests, so settle waits for a reply wherever the server must have
 * caught up.
 */
#include "support/xsettings-owner.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

xcb_atom_t atomNamed(xcb_connection_t* connection, const std::string& name) {
    // The reply is allocated with malloc, hence the free as deleter. The 0 asks the server to
    // create the atom if it doesn't exist yet.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.c_str()), nullptr), &std::free);
    if (!reply) throw std::runtime_error("no atom " + name);
    return reply->atom;
}

void append(std::string& bytes, std::uint32_t value, int width, bool mostSignificantFirst) {
    for (int i = 0; i < width; ++i) {
        // For 0x0102 in two bytes the shifts are 8 then 0 (01 02) with the most significant first,
        // otherwise 0 then 8 (02 01).
        const int shift = 8 * (mostSignificantFirst ? width - 1 - i : i);
        bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

}  // namespace

std::string xsettingsBytes(const std::map<std::string, std::int32_t>& integers, std::uint32_t serial, bool mostSignificantFirst) {
    std::string bytes(1, mostSignificantFirst ? 1 : 0);
    bytes.append(3, '\0');
    append(bytes, serial, 4, mostSignificantFirst);
    append(bytes, static_cast<std::uint32_t>(integers.size()), 4, mostSignificantFirst);
    for (const auto& [name, value] : integers) {
        bytes.push_back(0);  // an integer
        bytes.push_back(0);
        append(bytes, static_cast<std::uint32_t>(name.size()), 2, mostSignificantFirst);
        bytes += name;
        // Pads the name to a multiple of four: 7 characters get (4 - 3) % 4 = 1 zero byte, and 8
        // get 4 % 4 = 0 rather than four.
        bytes.append((4 - name.size() % 4) % 4, '\0');
        // Every setting carries the serial of the whole property, so each counts as changed at
        // every publish.
        append(bytes, serial, 4, mostSignificantFirst);  // when it last changed
        append(bytes, static_cast<std::uint32_t>(value), 4, mostSignificantFirst);
    }
    return bytes;
}

XSettingsOwner::XSettingsOwner(const std::string& display, std::map<std::string, std::int32_t> integers) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) {
        // xcb_connect returns an object even when it fails, and that must be released too.
        xcb_disconnect(connection_);
        throw std::runtime_error("no X connection to " + display);
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    property_ = atomNamed(connection_, "_XSETTINGS_SETTINGS");
    // The property is filled before the selection is taken, so a client that finds the owner can
    // read settings at once.
    publish(std::move(integers));
    const xcb_atom_t selection = atomNamed(connection_, "_XSETTINGS_S0");
    xcb_set_selection_owner(connection_, window_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t manager{};
    manager.response_type = XCB_CLIENT_MESSAGE;
    manager.format = 32;
    manager.window = screen->root;
    manager.type = atomNamed(connection_, "MANAGER");
    manager.data.data32[0] = XCB_CURRENT_TIME;
    manager.data.data32[1] = selection;
    manager.data.data32[2] = window_;
    // Reaches the clients that selected structure events on the root window, which is how they
    // learn of a new manager.
    xcb_send_event(connection_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
    settle();
}

XSettingsOwner::~XSettingsOwner() {
    // The window goes, and with it the selection, before the object does.
    xcb_destroy_window(connection_, window_);
    // Waits until the server has destroyed the window before the connection closes.
    settle();
    xcb_disconnect(connection_);
}

void XSettingsOwner::publish(std::map<std::string, std::int32_t> integers) {
    // The serial is raised first, so the first publish carries 1. The property's format is 8 bits,
    // which the server never byte-swaps, so readers rely on the order named in the first byte.
    const std::string bytes = xsettingsBytes(integers, ++serial_, false);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, property_, property_, 8, static_cast<std::uint32_t>(bytes.size()),
                        bytes.data());
    settle();
}

// A round trip: every request before it has been carried out when its answer comes.
void XSettingsOwner::settle() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

}  // namespace testsupport
