// The keyboard through Xlib: XTest for synthetic keys, a keyboard grab to see whether
// another client holds it, and xkbcommon for what the keys of the current layout type.

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <mutex>
#include <vector>

#include "platform/input/keyboard.hpp"
#include "platform/input/detail/x11-input-connection.hpp"
#include "platform/x11/x11-connection.hpp"

namespace platform::input {
namespace {

// One code point, and not a control character.
bool isOneCharacter(const char* utf8, int length) {
    if (length <= 0) return false;
    const auto lead = static_cast<unsigned char>(utf8[0]);
    // The lead byte tells how long the sequence must be: "é" is C3 A9, and C3 lies below E0, so
    // two bytes are expected and two are there. A longer string holds more than one character and
    // is refused.
    const int expected = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return length == expected && lead >= 0x20 && lead != 0x7F;
}

// What each key of the keymap types in the group with Control held. Control picks no
// level of its own in the usual key types, so these are the plain characters.
std::map<std::uint32_t, std::string> controlCharacters(xkb_keymap* keymap, xkb_layout_index_t group) {
    std::map<std::uint32_t, std::string> layout;
    xkb_state* state = xkb_state_new(keymap);
    if (!state) return layout;
    const xkb_mod_index_t control = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
    // A keymap without Control leaves the mask at 0; shifting by the invalid index would be
    // undefined.
    const xkb_mod_mask_t mask = control == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t(1) << control;
    // Control is set as held down and the group as the locked one, with no other modifier. The
    // state is a fresh one, so keys the user holds at this moment don't change the answer.
    xkb_state_update_mask(state, mask, 0, 0, 0, 0, group);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
        // The symbol, not xkb_state_key_get_utf8: that one turns Control-V into U+0016.
        const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state, code);
        if (keysym == XKB_KEY_NoSymbol) continue;
        char utf8[8] = {};
        const int written = xkb_keysym_to_utf8(keysym, utf8, sizeof utf8);  // counts the terminator
        // For "a" written is 2 and the length 1. A symbol without a character gives 0, and one too
        // long for the buffer a negative number; both end as a length below 1 and are refused.
        if (isOneCharacter(utf8, written - 1)) layout[code] = utf8;
    }
    xkb_state_unref(state);
    return layout;
}

// What a modifier key held by the user is for the chord.
enum class HeldKey { other, shift, control, released };

// Shift and Control are told apart because a chord may want them; the other modifiers here are
// used by no chord and get released. Caps Lock and Num Lock fall under other and stay as they are.
HeldKey heldKeyOf(KeySym keysym) {
    switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R:
        return HeldKey::shift;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
        return HeldKey::released;
    case XK_Control_L:
    case XK_Control_R:
        return HeldKey::control;
    default:
        return HeldKey::other;
    }
}

// The window manager's active window (_NET_ACTIVE_WINDOW); None without one.
Window activeWindow(Display* display, Window root) {
    // True asks for the atom only if it exists already: None means no client on this server has
    // ever named it, so there is nothing to read.
    const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (property == None) return None;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window window = None;
    // Reads one 32-bit item. Xlib hands format 32 data over as an array of longs, also where a
    // long has 64 bits, which is why it can be read as a Window below.
    if (XGetWindowProperty(display, root, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data && type == XA_WINDOW && format == 32 && count == 1) {
        window = *reinterpret_cast<Window*>(data);
    }
    if (data) XFree(data);
    return window;
}

// Calls that use connection_ take lock_ and share that one Xlib connection, opened at the first
// need. controlLayout takes no lock, as it opens an xcb connection of its own and closes it before
// returning.
class X11Keyboard final : public Keyboard {
public:
    explicit X11Keyboard(std::optional<std::string> display) : displayName_(std::move(display)) {}

    std::map<std::uint32_t, std::string> controlLayout() override {
        int screen = 0;
        xcb_connection_t* xcb = xcb_connect(displayName_ ? displayName_->c_str() : nullptr, &screen);
        std::map<std::uint32_t, std::string> layout;
        // xcb_connect reports failure through the connection's error state, not a null pointer,
        // and a failed connection must still be disconnected, as happens below.
        if (xcb && !xcb_connection_has_error(xcb) &&
            xkb_x11_setup_xkb_extension(xcb, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                        XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
            const std::int32_t device = xkb_x11_get_core_keyboard_device_id(xcb);
            xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
            // Each step yields null when the one before failed, so the layout stays empty and only
            // what was made is released.
            xkb_keymap* keymap =
                device < 0 || !context ? nullptr
                                       : xkb_x11_keymap_new_from_device(context, xcb, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
            xkb_state* state = keymap ? xkb_x11_state_new_from_device(keymap, xcb, device) : nullptr;
            // The device's state is used just for the group in effect now; controlCharacters makes
            // its own state for the modifiers.
            if (state) layout = controlCharacters(keymap, xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
            if (state) xkb_state_unref(state);
            if (keymap) xkb_keymap_unref(keymap);
            if (context) xkb_context_unref(context);
        }
        if (xcb) xcb_disconnect(xcb);
        return layout;
    }

    // With Shift and Alt held, a control chord sends: Shift and Alt up, Control down, key down,
    // key up, Control up, Shift and Alt down. With Control already held, it is neither pressed nor
    // released here, so it stays down for the user.
    void postChord(std::uint32_t keycode, Chord chord) override {
        std::lock_guard guard(lock_);
        X11Connection* connection = this->connection();
        if (!connection) return;
        Display* display = connection->display();
        const bool wantsControl = chord != Chord::shift;
        const bool wantsShift = chord != Chord::control;
        char keys[32] = {};
        XQueryKeymap(display, keys);
        std::vector<KeyCode> released;
        bool controlHeld = false, shiftHeld = false;
        for (int code = 8; code < 256; ++code) {
            // One bit for each key code, the lowest being 8: code 37 is byte 4, bit 5.
            if (!(keys[code / 8] & (1 << (code % 8)))) continue;
            // The symbol of the first group and level, so that a held Shift or another layout does
            // not change which modifier the key counts as.
            const HeldKey held = heldKeyOf(XkbKeycodeToKeysym(display, KeyCode(code), 0, 0));
            // A held modifier the chord uses already gives it that modifier.
            if (held == HeldKey::control && wantsControl) controlHeld = true;
            else if (held == HeldKey::shift && wantsShift) shiftHeld = true;
            else if (held != HeldKey::other) released.push_back(KeyCode(code));
        }
        for (KeyCode code : released) XTestFakeKeyEvent(display, code, False, CurrentTime);
        std::vector<KeyCode> pressed;
        if (wantsControl && !controlHeld) pressed.push_back(XKeysymToKeycode(display, XK_Control_L));
        if (wantsShift && !shiftHeld) pressed.push_back(XKeysymToKeycode(display, XK_Shift_L));
        // XKeysymToKeycode gives 0 when no key has the symbol; there is nothing to press then, and
        // the chord goes on without that modifier.
        std::erase(pressed, KeyCode(0));
        for (KeyCode code : pressed) XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, keycode, True, CurrentTime);
        XTestFakeKeyEvent(display, keycode, False, CurrentTime);
        for (auto code = pressed.rbegin(); code != pressed.rend(); ++code) XTestFakeKeyEvent(display, *code, False, CurrentTime);
        for (KeyCode code : released) XTestFakeKeyEvent(display, code, True, CurrentTime);
        // The events above may still wait in Xlib's buffer; this sends them and waits until the
        // server has handled them, so that any error is in before it is cleared.
        XSync(display, False);
        X11Connection::clearProtocolError();
    }

    std::uint32_t keyCodeOf(std::uint32_t keysym) override {
        std::lock_guard guard(lock_);
        X11Connection* connection = this->connection();
        // 0 also when no connection can be opened.
        return connection ? XKeysymToKeycode(connection->display(), KeySym(keysym)) : 0;
    }

    std::vector<std::string> focusedWindowClass() override {
        std::lock_guard guard(lock_);
        X11Connection* connection = this->connection();
        if (!connection) return {};
        Display* display = connection->display();
        const Window root = connection->root();
        Window window = activeWindow(display, root);
        if (window == None) {
            int revert = 0;
            // Reached only without an active window from the window manager. The answer may be
            // None, PointerRoot or the root itself, none of which names a client's window.
            XGetInputFocus(display, &window, &revert);
            // Focus following the pointer: the keys go to the top-level window under it.
            if (window == None || window == PointerRoot || window == root) {
                Window rootReturn = None, child = None;
                int rootX = 0, rootY = 0, x = 0, y = 0;
                unsigned int mask = 0;
                XQueryPointer(display, root, &rootReturn, &child, &rootX, &rootY, &x, &y, &mask);
                // None when the pointer is over the bare root: the loop below then does not run
                // and the answer is empty.
                window = child;
            }
        }
        std::vector<std::string> names;
        // The focus may be a widget's own window: the first of it and its ancestors with a class.
        for (int depth = 0; window != None && window != root && depth < 32 && names.empty(); ++depth) {
            XClassHint hint{};
            if (XGetClassHint(display, window, &hint)) {
                // A missing half becomes an empty string, so a found class always gives two
                // entries, instance first.
                names = {hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
                break;
            }
            Window rootReturn = None, parent = None;
            Window* children = nullptr;
            unsigned int count = 0;
            // Fails when the window has gone meanwhile; the walk ends with no names.
            if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) break;
            if (children) XFree(children);
            window = parent;
        }
        XSync(display, False);
        X11Connection::clearProtocolError();
        return names;
    }

    // Finds out by trying: a grab that succeeds shows that no other client had one, and is given
    // back at once. Other refusals, and having no connection, count as not grabbed.
    bool grabbedElsewhere() override {
        std::lock_guard guard(lock_);
        X11Connection* connection = this->connection();
        if (!connection) return false;
        Display* display = connection->display();
        const int status = XGrabKeyboard(display, connection->root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (status == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
        X11Connection::clearProtocolError();
        // Frozen: another client's grab holds the keyboard still.
        return status == AlreadyGrabbed || status == GrabFrozen;
    }

    // Opens the connection if need be, then asks whether the server has the XTest extension that
    // postChord sends its keys through.
    bool available() override {
        std::lock_guard guard(lock_);
        X11Connection* connection = this->connection();
        int event = 0, error = 0, major = 0, minor = 0;
        return connection && XTestQueryExtension(connection->display(), &event, &error, &major, &minor);
    }

private:
    // The connection, opened again when it was lost. Caller holds lock_.
    X11Connection* connection() {
        // The pointer handed out is good only while the caller holds lock_, since a later call may
        // drop a broken connection. When opening fails it is null, and the next call tries again.
        if (connection_ && connection_->broken()) connection_.reset();
        if (!connection_) connection_ = detail::openInputConnection(displayName_);
        return connection_.get();
    }

    std::optional<std::string> displayName_;
    std::mutex lock_;
    std::unique_ptr<X11Connection> connection_;
};

}  // namespace

std::shared_ptr<Keyboard> Keyboard::live(std::optional<std::string> display) {
    return std::make_shared<X11Keyboard>(std::move(display));
}

// Compiles the layout from the installed xkb data, without asking an X server, and reads it
// through the same controlCharacters as the live keyboard, so both answers have the same form.
std::map<std::uint32_t, std::string> controlLayoutOf(const std::string& layout, const std::string& variant) {
    std::map<std::uint32_t, std::string> characters;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return characters;
    // A layout that does not exist is an empty answer, not a complaint on standard error.
    xkb_context_set_log_level(context, XKB_LOG_LEVEL_CRITICAL);
    const xkb_rule_names names{"evdev", "pc105", layout.c_str(), variant.c_str(), nullptr};
    if (xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
        // Group 0 is the first group. The map owns its strings, so the keymap and context can be
        // released before it is returned.
        characters = controlCharacters(keymap, 0);
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return characters;
}

}  // namespace platform::input
