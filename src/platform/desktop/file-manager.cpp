/*
 * Turns paths into file URIs and asks the file manager to show them, over a session bus connection
 * opened for that one call. The message is put together piece by piece, as the number of URIs is
 * known only at run time.
 */
#include "platform/desktop/file-manager.hpp"

#include <systemd/sd-bus.h>

#include "platform/bus/session-bus-connection.hpp"
#include "platform/text/percent-encoding.hpp"

namespace platform {
namespace {

constexpr const char* service = "org.freedesktop.FileManager1";
constexpr const char* object = "/org/freedesktop/FileManager1";
constexpr const char* interface = "org.freedesktop.FileManager1";
// Long enough for the bus to start a file manager that is not running yet.
constexpr std::uint64_t replyTimeoutMicroseconds = 5'000'000;

}  // namespace

std::string fileUri(const std::filesystem::path& path) {
    return "file://" + percentEncoded(std::filesystem::absolute(path).string(), "-._~/");
}

bool showItemsInFileManager(const std::vector<std::string>& uris) {
    SessionBusConnection connection;
    sd_bus* bus = connection.bus();
    if (!bus) return false;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    // Each later step runs only while status is not negative, so the first failure skips to the
    // unrefs, which accept null, and comes out as false.
    int status = sd_bus_message_new_method_call(bus, &call, service, object, interface, "ShowItems");
    if (status >= 0) status = sd_bus_message_open_container(call, 'a', "s");
    for (const std::string& uri : uris) {
        if (status >= 0) status = sd_bus_message_append_basic(call, 's', uri.c_str());
    }
    if (status >= 0) status = sd_bus_message_close_container(call);
    // No startup notification id: the file manager raises its window itself.
    if (status >= 0) status = sd_bus_message_append(call, "s", "");
    if (status >= 0) status = sd_bus_call(bus, call, replyTimeoutMicroseconds, nullptr, &reply);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return status >= 0;
}

}  // namespace platform
