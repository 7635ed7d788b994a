#include "support/session-bus.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace testsupport {

SessionBus::SessionBus() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ServerProcess::Options options;
    // The daemon writes its address to descriptor 3 once it accepts clients.
    options.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                    "--address=unix:dir=" + folder_.path().string()};
    options.descriptors = {{3, ready[1]}};
    // Services it starts keep their sockets here (the accessibility bus would otherwise
    // take one fixed path in the home folder, shared by every test).
    options.environment = {{"XDG_RUNTIME_DIR", folder_.path().string()}};
    // And the settings they change stay with the bus: the accessibility bus would otherwise
    // keep ScreenReaderEnabled in the user's own settings, on for every later test.
    options.environment["GSETTINGS_BACKEND"] = "memory";
    options.log = folder_ / "dbus.log";
    try {
        daemon_ = std::make_unique<ServerProcess>(options);
    } catch (...) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw;
    }
    ::close(ready[1]);
    std::string address;
    while (address.find('\n') == std::string::npos) {
        auto part = readWithin(ready[0], 30);
        if (!part) break;
        address += *part;
    }
    ::close(ready[0]);
    if (address.find('\n') == std::string::npos) {
        std::string log = daemon_->log();
        daemon_.reset();
        throw std::runtime_error("dbus-daemon did not start: " + log);
    }
    address_ = address.substr(0, address.find('\n'));
}

SessionBus::~SessionBus() { stop(); }

void SessionBus::stop() { daemon_.reset(); }

namespace {

// The bus's unique names, as ListNames gives them.
std::vector<std::string> uniqueNamesOnBus(const std::string& address) {
    const auto listed = runCommand({"env", "DBUS_SESSION_BUS_ADDRESS=" + address, "dbus-send", "--session", "--print-reply",
                                    "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"});
    if (listed.status != 0) throw std::runtime_error("the bus did not list its names: " + listed.error);
    std::istringstream lines(listed.output);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        const auto start = line.find("string \":");
        if (start != std::string::npos) names.push_back(line.substr(start + 8, line.rfind('"') - start - 8));
    }
    return names;
}

}  // namespace

int connectionsOnBus(const std::string& address) { return int(uniqueNamesOnBus(address).size()); }

int connectionsAcceptedByBus(const std::string& address) {
    int newest = 0;
    for (const std::string& name : uniqueNamesOnBus(address)) newest = std::max(newest, std::stoi(name.substr(name.find('.') + 1)));
    return newest;
}

}  // namespace testsupport
