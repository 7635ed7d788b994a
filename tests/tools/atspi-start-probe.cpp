// Starts the live accessibility layer while its main thread runs GLib's default main context,
// as Qt's does, and says which thread handled a message that reached libatspi's bus connection
// as libatspi started: "main" or "other" ("unseen" when libatspi added no filter to it, "lost"
// when the message was not handled in time). It sends the message from libatspi's adding of
// its filter (which this program takes in place of libdbus's, then calls), just after libatspi
// put the connection on a main context, and gives the main thread its chance to handle it.
// With "held", the main thread holds the default context without running it, as Qt's does
// between its turns, and asks whether the bus is reachable: "reachable" or "unreachable".

#include <dbus/dbus.h>
#include <dlfcn.h>
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/input/accessibility.hpp"

namespace {

constexpr const char* probeInterface = "com.tarnwick.quillbay.StartProbe";
constexpr const char* probeMember = "WhileStarting";

std::thread::id mainThread;
std::mutex lock;
std::condition_variable changed;
bool seen = false;
std::optional<bool> handledOnMain;

DBusHandlerResult recordHandling(DBusConnection*, DBusMessage* message, void*) {
    if (!dbus_message_is_method_call(message, probeInterface, probeMember)) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    {
        std::lock_guard guard(lock);
        handledOnMain = std::this_thread::get_id() == mainThread;
    }
    changed.notify_all();
    return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace

extern "C" dbus_bool_t dbus_connection_add_filter(DBusConnection* connection, DBusHandleMessageFunction function, void* data,
                                                  DBusFreeFunction freeData) {
    using Add = dbus_bool_t (*)(DBusConnection*, DBusHandleMessageFunction, void*, DBusFreeFunction);
    static const auto libdbusAdd = reinterpret_cast<Add>(dlsym(RTLD_NEXT, "dbus_connection_add_filter"));
    bool first = false;
    {
        std::lock_guard guard(lock);
        first = !seen;
        seen = true;
    }
    if (first) {
        libdbusAdd(connection, &recordHandling, nullptr, nullptr);
        // To this connection itself, through the bus.
        DBusMessage* call = dbus_message_new_method_call(dbus_bus_get_unique_name(connection), "/", probeInterface, probeMember);
        dbus_message_set_no_reply(call, TRUE);
        dbus_connection_send(connection, call, nullptr);
        dbus_connection_flush(connection);
        dbus_message_unref(call);
        if (std::this_thread::get_id() != mainThread) {
            std::unique_lock guard(lock);
            changed.wait_for(guard, std::chrono::seconds(2), [] { return handledOnMain.has_value(); });
        }
    }
    return libdbusAdd(connection, function, data, freeData);
}

int main(int argc, char** argv) {
    mainThread = std::this_thread::get_id();
    if (argc > 1 && std::string_view(argv[1]) == "held") {
        g_main_context_acquire(nullptr);
        auto accessibility = platform::input::Accessibility::live();
        bool reachable = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!reachable && std::chrono::steady_clock::now() < deadline) reachable = accessibility->reachable();
        std::cout << (reachable ? "reachable" : "unreachable") << std::endl;
        return 0;
    }
    // Wakes the main thread's waits now and then, as a running application's events do.
    g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    auto accessibility = platform::input::Accessibility::live();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            std::lock_guard guard(lock);
            if (handledOnMain) break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        g_main_context_iteration(nullptr, TRUE);
    }
    std::lock_guard guard(lock);
    std::cout << (!seen ? "unseen" : !handledOnMain ? "lost" : *handledOnMain ? "main" : "other") << std::endl;
    return 0;
}
