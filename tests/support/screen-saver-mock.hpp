#pragma once
// A private session bus with a mock org.freedesktop.ScreenSaver (python3-dbusmock),
// started and stopped by a test; see screen_saver_mock.py beside this file.

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

class ScreenSaverMock {
public:
    // Waits until the service answers; throws when it does not.
    ScreenSaverMock();
    ~ScreenSaverMock();
    ScreenSaverMock(const ScreenSaverMock&) = delete;
    ScreenSaverMock& operator=(const ScreenSaverMock&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    // The methods called so far, with their arguments as text.
    std::vector<std::pair<std::string, std::vector<std::string>>> calls();
    // Inhibit fails from now on with the D-Bus error name.
    void refuse(const std::string& errorName);

private:
    std::string command(const std::string& line);
    std::string readLine();

    pid_t process_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::string address_;
};

}  // namespace testsupport
