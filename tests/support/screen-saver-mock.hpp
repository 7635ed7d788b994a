#pragma once
// A private session bus with a mock org.freedesktop.ScreenSaver, started and stopped by a
// test.

#include <string>
#include <utility>
#include <vector>

#include "support/service-mock.hpp"

namespace testsupport {

class ScreenSaverMock {
public:
    // Waits until the service answers; throws when it does not.
    ScreenSaverMock();

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return service_.address(); }
    // The methods called so far, with their arguments as text.
    std::vector<std::pair<std::string, std::vector<std::string>>> calls() { return service_.calls(); }
    // Inhibit fails from now on with the D-Bus error name.
    void refuse(const std::string& errorName);

private:
    ServiceMock service_;
};

}  // namespace testsupport
