// Reads Reduce Motion from GNOME's setting through a settings backend that counts what it is
// asked: the backend named by QUILLBAY_PROBE_BACKEND ("memory" or "keyfile"), given to GIO as
// "counting". Driven line by line:
//   reducemotion        whether Reduce Motion is on, read now: "1" or "0"
//   reads N             reads it N times: how many reads of the backend those made
//   threadreads N       the same on a thread of its own: "<last read> <backend reads>"
//   set true|false      writes the switch through this process's own settings object
//   quit
// Between commands it runs the application's events.

#include <poll.h>
#include <unistd.h>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ui/application.hpp"
#include "platform/ui/reduce-motion.hpp"

namespace {

std::atomic<long> backendReads{0};
GVariant* (*parentRead)(GSettingsBackend*, const gchar*, const GVariantType*, gboolean) = nullptr;

GVariant* countedRead(GSettingsBackend* backend, const gchar* key, const GVariantType* type, gboolean defaultValue) {
    ++backendReads;
    return parentRead(backend, key, type, defaultValue);
}

// The named backend's own type, found through an object of it (which also registers the
// backends' extension point).
GType backendType(const std::string& name) {
    GSettingsBackend* backend = nullptr;
    if (name == "memory") backend = g_memory_settings_backend_new();
    if (name == "keyfile") {
        const std::string file = (std::filesystem::temp_directory_path() / ("reduce-motion-probe-" + std::to_string(::getpid()))).string();
        backend = g_keyfile_settings_backend_new(file.c_str(), "/", nullptr);
    }
    if (!backend) {
        std::cerr << "no backend " << name << std::endl;
        std::exit(2);
    }
    const GType type = G_OBJECT_TYPE(backend);
    g_object_unref(backend);
    return type;
}

// A subtype of it whose reads are counted, made GIO's default backend.
void countReadsOf(const std::string& name) {
    const GType parent = backendType(name);
    GTypeQuery query;
    g_type_query(parent, &query);
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(query.class_size);
    info.instance_size = static_cast<guint16>(query.instance_size);
    info.class_init = [](gpointer type, gpointer) {
        auto* backend = G_SETTINGS_BACKEND_CLASS(type);
        parentRead = backend->read;
        backend->read = countedRead;
    };
    const GType counting = g_type_register_static(parent, "ProbeCountingSettingsBackend", &info, GTypeFlags{});
    g_io_extension_point_implement(G_SETTINGS_BACKEND_EXTENSION_POINT_NAME, counting, "counting", 1000);
    ::setenv("GSETTINGS_BACKEND", "counting", 1);
}

bool readLine(std::string& line) {
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 10) > 0) return static_cast<bool>(std::getline(std::cin, line));
        platform::ui::processEvents(10);
    }
}

}  // namespace

int main() {
    const char* backend = std::getenv("QUILLBAY_PROBE_BACKEND");
    countReadsOf(backend ? backend : "memory");
    platform::ui::ensureApplication();
    GSettings* own = nullptr;
    std::string line;
    while (readLine(line)) {
        std::istringstream words(line);
        std::string command, argument;
        words >> command >> argument;
        if (command == "quit") break;
        if (command == "reducemotion") {
            std::cout << (platform::ui::reduceMotion() ? 1 : 0) << std::endl;
        } else if (command == "reads") {
            const long before = backendReads;
            for (int i = std::stoi(argument); i > 0; --i) platform::ui::reduceMotion();
            std::cout << backendReads - before << std::endl;
        } else if (command == "threadreads") {
            const long before = backendReads;
            bool last = false;
            std::thread([&] {
                for (int i = std::stoi(argument); i > 0; --i) last = platform::ui::reduceMotion();
            }).join();
            std::cout << (last ? 1 : 0) << ' ' << backendReads - before << std::endl;
        } else if (command == "set") {
            if (!own) own = g_settings_new("org.gnome.desktop.interface");
            g_settings_set_boolean(own, "enable-animations", argument == "true");
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "unknown command " << command << std::endl;
        }
    }
    return 0;
}
