#pragma once
// The connection to the session's bus that the process's questions to the desktop (the
// tray's host, the portal, the file manager, the accessibility bus) share: each connection
// of its own would cost a handshake with the bus. Signal watches and inhibitors keep their
// own. Opened on first use, and again
// when the session's bus address changes or the connection has closed.

#include <cstdint>
#include <mutex>

struct sd_bus;
struct sd_bus_message;

namespace platform {

// Holds the connection for one question. A question asked while another thread (or this
// one, in a question of its own) holds it gets a connection of its own for its length, so
// that no question waits on another's reply (the accessibility bus may take seconds to
// start). Null when no bus answers.
class SessionBusConnection {
public:
    SessionBusConnection();
    ~SessionBusConnection();
    SessionBusConnection(const SessionBusConnection&) = delete;
    SessionBusConnection& operator=(const SessionBusConnection&) = delete;

    sd_bus* bus() const { return bus_; }

private:
    std::unique_lock<std::mutex> hold_;
    sd_bus* bus_ = nullptr;
    bool own_ = false;  // opened for this question alone, closed with it
};

// Calls method(first, second) and gives its reply, which the caller unrefs, or null when
// the call could not be made, answered with an error or had no answer within the timeout. A service that does not run is started for it only when
// startsService.
sd_bus_message* callWithTwoStrings(sd_bus* bus, const char* service, const char* path, const char* interface, const char* method,
                                   const char* first, const char* second, std::uint64_t timeoutMicroseconds, bool startsService);

}  // namespace platform
