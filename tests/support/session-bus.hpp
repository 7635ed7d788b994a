#pragma once
// A private D-Bus session bus (dbus-daemon), started and stopped by a test. Services it
// activates on demand (the accessibility bus launcher, for one) end with it.

#include <memory>
#include <string>

#include "support/server-process.hpp"
#include "support/support.hpp"

namespace testsupport {

class SessionBus {
public:
    // Throws when the daemon does not start.
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    void stop();

private:
    TemporaryFolder folder_;
    std::unique_ptr<ServerProcess> daemon_;
    std::string address_;
};

// The connections on the bus at address, as the bus itself lists them (its unique names,
// the asking dbus-send's own among them). Throws when the bus does not answer.
int connectionsOnBus(const std::string& address);
// How many connections the bus at address has accepted so far, the asking dbus-send's
// own the last: the number in its newest unique name (":1.n"), which the bus counts up.
int connectionsAcceptedByBus(const std::string& address);

}  // namespace testsupport
