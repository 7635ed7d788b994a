// The accessibility bus through libatspi. libatspi is not thread-safe, so one thread of
// our own owns it: its GLib main context carries the bus connection and the focus events,
// and every query is run there while the caller waits (a bounded time; an answer that
// comes later is dropped). The focused element is the last one that reported taking the
// focus and still holds it, as of every event that has reached us when asked; an application
// whose focus changed before we listened is searched instead.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/host/shared-libraries.hpp"
#include "platform/input/accessibility.hpp"
#include "platform/input/detail/x11-input-connection.hpp"
#include "platform/x11/x11-connection.hpp"

namespace platform::input {
namespace {

// libatspi, with the libgobject and libffi it brings, is opened by the accessibility bus's own
// thread once dictation sets it up, which comes after the tray item, instead of being loaded
// with the program before main.
#define QUILLBAY_ATSPI_FUNCTIONS(X) \
    X(atspi_accessible_get_child_at_index) X(atspi_accessible_get_child_count) \
    X(atspi_accessible_get_component_iface) X(atspi_accessible_get_process_id) \
    X(atspi_accessible_get_role) X(atspi_accessible_get_state_set) X(atspi_accessible_get_text_iface) \
    X(atspi_component_get_extents) X(atspi_event_get_type) X(atspi_event_listener_deregister) \
    X(atspi_event_listener_new) X(atspi_event_listener_register) X(atspi_get_a11y_bus) X(atspi_get_desktop) X(atspi_init) \
    X(atspi_role_get_name) X(atspi_set_main_context) X(atspi_set_timeout) X(atspi_state_set_contains) \
    X(atspi_text_get_caret_offset) X(atspi_text_get_character_extents) X(g_boxed_free) X(g_object_ref) \
    X(g_object_unref)
QUILLBAY_ENTRY_POINTS(Atspi, atspiLibrary, "AT-SPI", QUILLBAY_ATSPI_FUNCTIONS, "libatspi.so.0", "libgobject-2.0.so.0")
// (GLib's g_object_ref is also a macro: its calls name the function in brackets.)

// Whether libatspi could be opened; it cannot only on a system without it, where the bus
// is as absent as it is without its services.
bool atspiLoaded() {
    try {
        atspiLibrary();
        return true;
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return false;
    }
}

constexpr int messageTimeoutMilliseconds = 200;
// How long a caller waits for a query, and how far a search for the focus may go.
constexpr auto queryWait = std::chrono::seconds(3);
constexpr int searchNodes = 400;
constexpr auto searchTime = std::chrono::milliseconds(300);
// How often a start waiting for the default context's holder looks again.
constexpr auto startCheck = std::chrono::milliseconds(20);
// How many moves of the focus one answer follows, and how many turns of the bus's context
// it takes for the events that have arrived.
constexpr int focusLooks = 3;
constexpr int arrivalTurns = 64;

template <class T>
void unref(T* object) {
    if (object) atspiLibrary().g_object_unref(object);
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    AtspiStateSet* states = atspiLibrary().atspi_accessible_get_state_set(accessible);
    const bool has = states && atspiLibrary().atspi_state_set_contains(states, state);
    unref(states);
    return has;
}

std::optional<ui::Rect> rectOf(AtspiRect* rect) {
    if (!rect) return std::nullopt;
    ui::Rect result(rect->x, rect->y, rect->width, rect->height);
    g_free(rect);
    return result;
}

// libatspi's start: atspi_init, which puts libatspi's bus connection on GLib's default main
// context, and its move to the bus thread's context, taken once by whichever thread holds the
// default context then.
struct StartStep {
    explicit StartStep(GMainContext* busContext) : context(busContext) {}

    // With the lock held.
    void take() {
        if (started || abandoned) return;
        // 0: connected; 1: already connected by someone else in this process.
        started = atspiLibrary().atspi_init() <= 1;
        if (*started) atspiLibrary().atspi_set_main_context(context);
        done.notify_all();
    }

    GMainContext* context;
    std::mutex lock;
    std::condition_variable done;
    std::optional<bool> started;
    bool abandoned = false;
};

// The thread that owns libatspi.
class Bus {
public:
    Bus() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        worker_ = std::thread([this] { work(); });
        // Only until the thread owns the context, so that no call runs on this one; joining
        // the accessibility bus may start its services, and goes on without the caller.
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return owned_; });
    }

    ~Bus() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        run<bool>([this] {
            g_main_loop_quit(loop_);
            return true;
        });
        worker_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Runs work on the bus thread; none when it did not answer in time.
    template <class T>
    std::optional<T> run(std::function<T()> work) {
        struct Call {
            std::function<T()> work;
            std::mutex lock;
            std::condition_variable done;
            std::optional<T> result;
        };
        auto call = std::make_shared<Call>();
        call->work = std::move(work);
        auto* held = new std::shared_ptr<Call>(call);
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto& call = *static_cast<std::shared_ptr<Call>*>(data);
                T result = call->work();
                std::lock_guard guard(call->lock);
                call->result = std::move(result);
                call->done.notify_all();
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
        // A caller on the thread that holds the default context would keep the start from
        // being taken there while it waits: it takes it itself.
        const bool holdsDefault = g_main_context_is_owner(g_main_context_default());
        if (holdsDefault) startHere();
        const auto deadline = std::chrono::steady_clock::now() + queryWait;
        std::unique_lock guard(call->lock);
        while (!call->result && std::chrono::steady_clock::now() < deadline) {
            call->done.wait_until(guard, holdsDefault ? std::min(deadline, std::chrono::steady_clock::now() + startCheck) : deadline);
            if (holdsDefault && !call->result) {
                guard.unlock();
                startHere();
                guard.lock();
            }
        }
        return call->result;
    }

    // On the bus thread only.
    bool initialised() const { return initialised_; }

    // The tracked element, referenced, while it holds the focus. One that no longer does has
    // moved it, and its application sent the events that say where before it answered: they
    // have reached us, so they are taken now and the element they name is asked in turn.
    AtspiAccessible* focused() {
        takeArrivedEvents();
        for (int look = 0; look < focusLooks && focused_; ++look) {
            auto* asked = static_cast<AtspiAccessible*>((atspiLibrary().g_object_ref)(focused_));
            if (hasState(asked, ATSPI_STATE_FOCUSED)) return asked;
            takeArrivedEvents();
            const bool moved = focused_ != asked;
            unref(asked);
            if (!moved) break;
        }
        return nullptr;
    }

    void release(AtspiAccessible* accessible) {
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                atspiLibrary().g_object_unref(data);
                return G_SOURCE_REMOVE;
            },
            accessible, nullptr);
    }

private:
    void work() {
        g_main_context_push_thread_default(context_);
        {
            std::lock_guard guard(lock_);
            owned_ = true;
        }
        changed_.notify_all();
        initialised_ = atspiLoaded() && start();
        if (initialised_) {
            atspiLibrary().atspi_set_timeout(messageTimeoutMilliseconds, messageTimeoutMilliseconds);
            listener_ = atspiLibrary().atspi_event_listener_new(&Bus::onFocus, this, nullptr);
            if (listener_) atspiLibrary().atspi_event_listener_register(listener_, "object:state-changed:focused", nullptr);
        }
        g_main_loop_run(loop_);
        if (listener_) {
            atspiLibrary().atspi_event_listener_deregister(listener_, "object:state-changed:focused", nullptr);
            atspiLibrary().g_object_unref(listener_);
        }
        unref(focused_);
        g_main_context_pop_thread_default(context_);
    }

    // libatspi puts its bus connection on GLib's default main context (atspi_init) before it
    // can be moved to ours: until then the thread that runs the default one (Qt's) would handle
    // the connection's messages beside this one, and the move frees what that thread's sends
    // wake the context through. So the two are one step, taken while the default context is
    // held: by the thread that holds it, or here when none does. Connecting first, here, keeps
    // that thread from waiting for the bus's services to start.
    bool start() {
        atspiLibrary().atspi_get_a11y_bus();
        auto step = std::make_shared<StartStep>(context_);
        GMainContext* defaultContext = g_main_context_default();
        auto takenHere = [&] {
            if (!g_main_context_acquire(defaultContext)) return false;
            step->take();
            g_main_context_release(defaultContext);
            return true;
        };
        {
            std::lock_guard guard(step->lock);
            if (takenHere()) return *step->started;
        }
        {
            std::lock_guard guard(lock_);
            starting_ = step;
        }
        g_main_context_invoke_full(
            defaultContext, G_PRIORITY_HIGH,
            [](gpointer data) -> gboolean {
                StartStep& step = **static_cast<std::shared_ptr<StartStep>*>(data);
                std::lock_guard guard(step.lock);
                step.take();
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<StartStep>(step), [](gpointer data) { delete static_cast<std::shared_ptr<StartStep>*>(data); });
        // As long as that thread is busy, unless the bus is closed meanwhile.
        std::unique_lock guard(step->lock);
        while (!step->started) {
            step->done.wait_for(guard, startCheck);
            if (step->started || takenHere()) break;
            std::lock_guard stopping(lock_);
            if (stopping_) step->abandoned = true;
            if (step->abandoned) break;
        }
        std::lock_guard started(lock_);
        starting_.reset();
        return step->started.value_or(false);
    }

    // Takes the start waiting for the default context, on the thread that holds it.
    void startHere() {
        std::shared_ptr<StartStep> step;
        {
            std::lock_guard guard(lock_);
            if (stopping_) return;
            step = starting_;
        }
        if (!step) return;
        std::lock_guard guard(step->lock);
        step->take();
    }

    // Runs onFocus now for the events that have reached us: libatspi reads them, and hands
    // them on, from sources of this context (those its own calls read while waiting too),
    // which would otherwise run only after the running query. Other callers' waiting queries
    // may run in here as well; each is whole by itself.
    void takeArrivedEvents() {
        for (int turn = 0; turn < arrivalTurns && g_main_context_iteration(context_, FALSE); ++turn) {
        }
    }

    static void onFocus(AtspiEvent* event, void* data) {
        auto* bus = static_cast<Bus*>(data);
        // One that loses the focus is kept: asking it is what brings the event of the one
        // that takes it, which its application sends next.
        if (event->detail1) {
            unref(bus->focused_);
            bus->focused_ = event->source ? static_cast<AtspiAccessible*>((atspiLibrary().g_object_ref)(event->source)) : nullptr;
        }
        atspiLibrary().g_boxed_free(atspiLibrary().atspi_event_get_type(), event);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread worker_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool owned_ = false;  // the worker owns the context
    bool stopping_ = false;  // the bus is being closed
    std::shared_ptr<StartStep> starting_;  // while the start waits for the default context's holder
    bool initialised_ = false;
    AtspiEventListener* listener_ = nullptr;
    AtspiAccessible* focused_ = nullptr;  // ours, on the bus thread
};

class AtspiElement final : public AccessibleElement {
public:
    // Takes a reference of the accessible, made on the bus thread.
    AtspiElement(std::shared_ptr<Bus> bus, AtspiAccessible* accessible) : bus_(std::move(bus)), accessible_(accessible) {}
    ~AtspiElement() override { bus_->release(accessible_); }

    std::optional<ui::Rect> caretRect() override {
        return bus_->run<std::optional<ui::Rect>>([this]() -> std::optional<ui::Rect> {
            AtspiText* text = atspiLibrary().atspi_accessible_get_text_iface(accessible_);
            if (!text) return std::nullopt;
            std::optional<ui::Rect> caret;
            GError* error = nullptr;
            const gint offset = atspiLibrary().atspi_text_get_caret_offset(text, &error);
            if (!error && offset >= 0) {
                caret = rectOf(atspiLibrary().atspi_text_get_character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN, &error));
                g_clear_error(&error);
                // Past the last character there is none: the caret stands at the end of the one before.
                if ((!caret || caret->height <= 0) && offset > 0) {
                    caret = rectOf(atspiLibrary().atspi_text_get_character_extents(text, offset - 1, ATSPI_COORD_TYPE_SCREEN, &error));
                    if (caret) *caret = ui::Rect(caret->maxX(), caret->y, 0, caret->height);
                }
            }
            g_clear_error(&error);
            unref(text);
            if (caret && caret->height > 0) return caret;
            return std::nullopt;
        }).value_or(std::nullopt);
    }

    std::optional<ui::Rect> frame() override {
        return bus_->run<std::optional<ui::Rect>>([this]() -> std::optional<ui::Rect> {
            AtspiComponent* component = atspiLibrary().atspi_accessible_get_component_iface(accessible_);
            if (!component) return std::nullopt;
            GError* error = nullptr;
            auto frame = rectOf(atspiLibrary().atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error));
            g_clear_error(&error);
            unref(component);
            if (frame && frame->width > 0) return frame;
            return std::nullopt;
        }).value_or(std::nullopt);
    }

    std::optional<std::string> role() override {
        return bus_->run<std::optional<std::string>>([this]() -> std::optional<std::string> {
            GError* error = nullptr;
            const AtspiRole role = atspiLibrary().atspi_accessible_get_role(accessible_, &error);
            if (error) {
                g_clear_error(&error);
                return std::nullopt;
            }
            gchar* name = atspiLibrary().atspi_role_get_name(role);
            if (!name) return std::nullopt;
            std::string result = name;
            g_free(name);
            return result;
        }).value_or(std::nullopt);
    }

private:
    std::shared_ptr<Bus> bus_;
    AtspiAccessible* accessible_;
};

// The first focused element below root, depth first, within the search's bounds.
AtspiAccessible* searchFocused(AtspiAccessible* root) {
    const auto deadline = std::chrono::steady_clock::now() + searchTime;
    std::vector<AtspiAccessible*> pending{static_cast<AtspiAccessible*>((atspiLibrary().g_object_ref)(root))};
    AtspiAccessible* found = nullptr;
    int visited = 0;
    while (!pending.empty() && !found && visited < searchNodes && std::chrono::steady_clock::now() < deadline) {
        AtspiAccessible* node = pending.back();
        pending.pop_back();
        ++visited;
        if (node != root && hasState(node, ATSPI_STATE_FOCUSED)) {
            found = node;
            break;
        }
        GError* error = nullptr;
        const gint count = atspiLibrary().atspi_accessible_get_child_count(node, &error);
        for (gint i = error ? 0 : count - 1; i >= 0; --i)
            if (AtspiAccessible* child = atspiLibrary().atspi_accessible_get_child_at_index(node, i, nullptr)) pending.push_back(child);
        g_clear_error(&error);
        unref(node);
    }
    for (AtspiAccessible* node : pending) unref(node);
    return found;
}

class AtspiAccessibility final : public Accessibility {
public:
    bool reachable() override {
        auto bus = bus_;
        return bus->run<bool>([bus]() {
            if (!bus->initialised()) return false;
            AtspiAccessible* desktop = atspiLibrary().atspi_get_desktop(0);
            if (!desktop) return false;
            GError* error = nullptr;
            atspiLibrary().atspi_accessible_get_child_count(desktop, &error);
            const bool answered = !error;
            g_clear_error(&error);
            unref(desktop);
            return answered;
        }).value_or(false);
    }

    std::shared_ptr<AccessibleElement> focusedElement() override {
        auto bus = bus_;
        AtspiAccessible* focused = bus->run<AtspiAccessible*>([bus] { return bus->focused(); }).value_or(nullptr);
        return element(focused);
    }

    std::shared_ptr<AccessibleElement> focusedElement(int processId) override {
        auto bus = bus_;
        AtspiAccessible* focused = bus->run<AtspiAccessible*>([bus, processId]() -> AtspiAccessible* {
            if (!bus->initialised()) return nullptr;
            AtspiAccessible* desktop = atspiLibrary().atspi_get_desktop(0);
            if (!desktop) return nullptr;
            AtspiAccessible* found = nullptr;
            GError* error = nullptr;
            const gint count = atspiLibrary().atspi_accessible_get_child_count(desktop, &error);
            g_clear_error(&error);
            for (gint i = 0; i < count && !found; ++i) {
                AtspiAccessible* application = atspiLibrary().atspi_accessible_get_child_at_index(desktop, i, nullptr);
                if (!application) continue;
                const guint pid = atspiLibrary().atspi_accessible_get_process_id(application, &error);
                if (!error && pid == static_cast<guint>(processId)) found = searchFocused(application);
                g_clear_error(&error);
                unref(application);
            }
            unref(desktop);
            return found;
        }).value_or(nullptr);
        return element(focused);
    }

    std::optional<int> frontmostProcess() override {
        std::lock_guard guard(displayLock_);
        if (display_ && display_->broken()) display_.reset();
        if (!display_) display_ = detail::openInputConnection(std::nullopt);
        if (!display_) return std::nullopt;
        Display* x = display_->display();
        auto windowProperty = [x](Window window, const char* name, Atom type) -> std::optional<unsigned long> {
            Atom actualType = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            const Atom property = XInternAtom(x, name, False);
            std::optional<unsigned long> value;
            if (XGetWindowProperty(x, window, property, 0, 1, False, type, &actualType, &format, &items, &after, &data) ==
                    Success &&
                data && actualType == type && format == 32 && items == 1)
                value = *reinterpret_cast<unsigned long*>(data);
            if (data) XFree(data);
            return value;
        };
        X11Connection::clearProtocolError();
        auto active = windowProperty(display_->root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        std::optional<unsigned long> pid;
        if (active && *active != None) pid = windowProperty(Window(*active), "_NET_WM_PID", XA_CARDINAL);
        X11Connection::clearProtocolError();
        if (!pid || *pid == 0) return std::nullopt;
        return static_cast<int>(*pid);
    }

private:
    std::shared_ptr<AccessibleElement> element(AtspiAccessible* accessible) {
        if (!accessible) return nullptr;
        return std::make_shared<AtspiElement>(bus_, accessible);
    }

    std::shared_ptr<Bus> bus_ = std::make_shared<Bus>();
    std::mutex displayLock_;
    std::unique_ptr<X11Connection> display_;
};

}  // namespace

std::shared_ptr<Accessibility> Accessibility::live() {
    static const auto shared = std::make_shared<AtspiAccessibility>();
    return shared;
}

}  // namespace platform::input
