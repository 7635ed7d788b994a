#include "platform/ui/reduce-motion.hpp"

#include <xcb/xcb.h>

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <gio/gio.h>

#include "platform/host/shared-libraries.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/detail/x11-atom.hpp"
#include "platform/ui/hooks.hpp"
// After the others (Xlib's macros).
#include <X11/Xlib.h>

namespace platform::ui {

namespace {

std::optional<bool>& posedValue() {
    static std::optional<bool> posed;
    return posed;
}

// GIO is opened when the switch is first read (once a window animates, after the tray
// item): linked, it and the four libraries it brings were loaded and relocated at every start.
#define QUILLBAY_GIO_FUNCTIONS(X)                                                                               \
    X(g_settings_schema_source_get_default) X(g_settings_schema_source_lookup) X(g_settings_schema_has_key) \
    X(g_settings_schema_unref) X(g_settings_new_full) X(g_settings_get_boolean) X(g_signal_connect_data)

QUILLBAY_ENTRY_POINTS(Gio, gioLibrary, "libgio", QUILLBAY_GIO_FUNCTIONS, "libgio-2.0.so.0", "libgobject-2.0.so.0")

// None when GIO cannot be opened, asked once.
const Gio* openedGio() {
    static const Gio* gio = []() -> const Gio* {
        try {
            return &gioLibrary();
        } catch (const std::runtime_error&) {
            return nullptr;
        }
    }();
    return gio;
}

// Whether the application's thread runs GLib's default main context: Qt's GLib event
// dispatcher does there (not with QT_NO_GLIB, nor under another dispatcher).
bool applicationRunsGlibDefaultContext() {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application || QThread::currentThread() != application->thread()) return false;
    const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(application->thread());
    return dispatcher && dispatcher->inherits("QEventDispatcherGlib");
}

// GNOME's switch, when its schema is installed, made into a settings object once. Its
// notice of a change comes on the main context the object was made under; where that is
// GLib's default one and the application's thread runs it, the answer is kept on that thread
// and asked of GIO again only after the notice. Any other read asks GIO (the settings
// backend sees other processes' writes), so no answer is older than the last notice handled.
class GnomeWatch {
public:
    static GnomeWatch* made(const Gio& gio) {
        GSettingsSchemaSource* source = gio.g_settings_schema_source_get_default();
        if (!source) return nullptr;
        GSettingsSchema* schema = gio.g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
        if (!schema) return nullptr;
        GSettings* settings = nullptr;
        if (gio.g_settings_schema_has_key(schema, "enable-animations")) settings = gio.g_settings_new_full(schema, nullptr, nullptr);
        gio.g_settings_schema_unref(schema);
        return settings ? new GnomeWatch(gio, settings) : nullptr;
    }

    bool animations() {
        if (!heard_ || !applicationRunsGlibDefaultContext()) return read();
        if (stale_.exchange(false)) answer_ = read();
        return answer_;
    }

private:
    GnomeWatch(const Gio& gio, GSettings* settings) : gio_(gio), settings_(settings) {
        GMainContext* context = g_main_context_ref_thread_default();
        heard_ = context == g_main_context_default();
        g_main_context_unref(context);
        // Connected before the key is first read: a backend that keeps values (dconf) tells
        // only of keys read while someone listens.
        if (heard_)
            gio_.g_signal_connect_data(settings_, "changed::enable-animations", G_CALLBACK(&GnomeWatch::changed), this, nullptr,
                                       GConnectFlags{});
    }

    static void changed(GSettings*, const char*, gpointer watch) { static_cast<GnomeWatch*>(watch)->stale_ = true; }

    bool read() const { return gio_.g_settings_get_boolean(settings_, "enable-animations") != FALSE; }

    const Gio& gio_;
    GSettings* settings_;  // kept for the process's life, as its signal's target is
    bool heard_ = false;  // whether its notices come on GLib's default main context
    std::atomic<bool> stale_{true};
    bool answer_ = true;  // the last read on the application's thread
};

std::optional<bool> gnomeAnimations() {
    const Gio* gio = openedGio();
    if (!gio) return std::nullopt;
    static GnomeWatch* watch = GnomeWatch::made(*gio);
    if (!watch) return std::nullopt;
    return watch->animations();
}

// An answer from the X server, freed with it.
template <typename Reply>
std::unique_ptr<Reply, decltype(&std::free)> owned(Reply* reply) {
    return {reply, &std::free};
}

// The window of the settings manager that owns the selection, none without one.
xcb_window_t managerOf(xcb_connection_t* connection, xcb_atom_t selection) {
    const auto owner = owned(xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
    return owner ? owner->owner : xcb_window_t{XCB_WINDOW_NONE};
}

// The switch in the manager window's settings property.
std::optional<bool> publishedAnimations(xcb_connection_t* connection, xcb_window_t manager, xcb_atom_t property) {
    // A manager window gone meanwhile: no settings.
    const auto settings = detail::windowProperty(connection, manager, property, XCB_GET_PROPERTY_TYPE_ANY, 1 << 20);
    if (!settings || settings->format != 8) return std::nullopt;
    return enableAnimationsInXSettings(std::string_view(static_cast<const char*>(xcb_get_property_value(settings.get())),
                                                        static_cast<std::size_t>(xcb_get_property_value_length(settings.get()))));
}

// The switch as the desktop's settings daemon on X (GNOME's, Cinnamon's, MATE's) publishes it
// for GTK to read: read from there, it needs neither GIO nor dconf in the process. A read asks
// the server (two round trips, each waiting for every request before it, a frame's pictures
// among them) only after the display said something changed: the manager's property or the
// manager itself (gone, or a new one announced to the root window); otherwise the last answer
// holds. Those notices come with the application's events, so a change applies to the first
// motion after they have been handled.
class XSettingsWatch : public QAbstractNativeEventFilter {
public:
    XSettingsWatch(xcb_connection_t* connection, int screen)
        : connection_(connection),
          root_(detail::rootOf(connection, screen)),
          selection_(detail::internedAtom(connection, "_XSETTINGS_S" + std::to_string(screen))),
          property_(detail::internedAtom(connection, "_XSETTINGS_SETTINGS")),
          manager_(detail::internedAtom(connection, "MANAGER")) {
        // A new manager announces itself to the root window's structure listeners; Qt listens
        // there already, for the tray's, and keeps what it asked for.
        if (root_ != XCB_WINDOW_NONE) listen(root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        qGuiApp->installNativeEventFilter(this);
    }

    std::optional<bool> animations() {
        if (stale_) {
            stale_ = false;
            answer_ = read();
        }
        return answer_;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
            case XCB_PROPERTY_NOTIFY: {
                const auto* changed = static_cast<const xcb_property_notify_event_t*>(message);
                if (changed->window == owner_ && changed->atom == property_) stale_ = true;
                break;
            }
            case XCB_DESTROY_NOTIFY:
                if (static_cast<const xcb_destroy_notify_event_t*>(message)->window == owner_) stale_ = true;
                break;
            case XCB_CLIENT_MESSAGE: {
                const auto* client = static_cast<const xcb_client_message_event_t*>(message);
                if (client->window == root_ && client->type == manager_ && client->format == 32 && client->data.data32[1] == selection_)
                    stale_ = true;
                break;
            }
            default: break;
        }
        // Qt reads them too.
        return false;
    }

private:
    void listen(xcb_window_t window, std::uint32_t events) { detail::listenTo(connection_, window, events); }

    std::optional<bool> read() {
        if (selection_ == XCB_ATOM_NONE || property_ == XCB_ATOM_NONE) return std::nullopt;
        owner_ = managerOf(connection_, selection_);
        if (owner_ == XCB_WINDOW_NONE) return std::nullopt;
        // Listened to before the property is read, so that no change falls between the two.
        listen(owner_, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        return publishedAnimations(connection_, owner_, property_);
    }

    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_atom_t selection_, property_, manager_;
    xcb_window_t owner_ = XCB_WINDOW_NONE;  // the manager window last read
    bool stale_ = true;
    std::optional<bool> answer_;
};

std::optional<bool> xsettingsAnimations() {
    const auto x11 = detail::applicationX11();
    if (!x11) return std::nullopt;
    xcb_connection_t* connection = x11->connection;
    const int screen = x11->screen;
    // The watch hears of changes with the events the application's thread handles; another
    // thread asks the server.
    if (QThread::currentThread() != qGuiApp->thread()) {
        const xcb_atom_t selection = detail::internedAtom(connection, "_XSETTINGS_S" + std::to_string(screen));
        const xcb_window_t manager = selection == XCB_ATOM_NONE ? xcb_window_t{XCB_WINDOW_NONE} : managerOf(connection, selection);
        if (manager == XCB_WINDOW_NONE) return std::nullopt;
        return publishedAnimations(connection, manager, detail::internedAtom(connection, "_XSETTINGS_SETTINGS"));
    }
    static XSettingsWatch* watch = new XSettingsWatch(connection, screen);
    return watch->animations();
}

}  // namespace

std::optional<bool> enableAnimationsInXSettings(std::string_view bytes) {
    // Byte order, three unused, serial, count; then each setting: type, one unused, name
    // length, the name padded to four, last change serial, and the value (an integer: four
    // bytes; a string: length and bytes padded to four; a colour: four 16-bit channels).
    if (bytes.size() < 12) return std::nullopt;
    const bool mostFirst = bytes[0] != 0;
    std::size_t at = 0;
    const auto fits = [&](std::size_t count) { return at <= bytes.size() && count <= bytes.size() - at; };
    const auto number = [&](std::size_t width) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const auto byte = static_cast<std::uint8_t>(bytes[at + (mostFirst ? i : width - 1 - i)]);
            value = (value << 8) | byte;
        }
        at += width;
        return value;
    };
    const auto padded = [](std::size_t count) { return (count + 3) / 4 * 4; };
    at = 8;
    const std::uint32_t count = number(4);
    for (std::uint32_t setting = 0; setting < count; ++setting) {
        if (!fits(4)) return std::nullopt;
        const auto type = static_cast<std::uint8_t>(bytes[at]);
        at += 2;
        const std::size_t nameLength = number(2);
        if (!fits(padded(nameLength) + 4)) return std::nullopt;
        const std::string_view name = bytes.substr(at, nameLength);
        at += padded(nameLength) + 4;
        switch (type) {
            case 0: {
                if (!fits(4)) return std::nullopt;
                const auto value = static_cast<std::int32_t>(number(4));
                if (name == "Gtk/EnableAnimations") return value != 0;
                break;
            }
            case 1: {
                if (!fits(4)) return std::nullopt;
                const std::size_t length = number(4);
                if (!fits(padded(length))) return std::nullopt;
                at += padded(length);
                break;
            }
            case 2:
                if (!fits(8)) return std::nullopt;
                at += 8;
                break;
            default: return std::nullopt;  // a type this reader does not know: nothing after it can be found
        }
    }
    return std::nullopt;
}

bool reduceMotionFrom(std::optional<bool> desktopAnimations, const char* variable) {
    if (desktopAnimations) return !*desktopAnimations;
    if (!variable) return false;
    return std::strcmp(variable, "1") == 0 || std::strcmp(variable, "true") == 0 || std::strcmp(variable, "yes") == 0;
}

bool reduceMotion() {
    return detail::reduceMotionThroughHook([] {
        if (posedValue()) return *posedValue();
        std::optional<bool> animations = xsettingsAnimations();
        if (!animations) animations = gnomeAnimations();
        return reduceMotionFrom(animations, std::getenv("QUILLBAY_REDUCE_MOTION"));
    });
}

void poseReduceMotion(std::optional<bool> posed) { posedValue() = posed; }

}  // namespace platform::ui
